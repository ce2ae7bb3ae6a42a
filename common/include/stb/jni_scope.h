// Scoped JNI resources: a local reference deleted, and array elements or
// string characters released, when the scope ends, whatever path leaves it;
// and the thread attach call that the two jni.h of our builds spell apart.
#pragma once

#include <jni.h>

#include <type_traits>

namespace stb::jni {

// A local reference, so that a long loop does not pile up references.
template <typename T = jobject>
class LocalRef {
 public:
  LocalRef(JNIEnv* env, T obj) : env_(env), obj_(obj) {}
  ~LocalRef() {
    if (obj_ != nullptr) env_->DeleteLocalRef(obj_);
  }
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;
  T get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  JNIEnv* env_;
  T obj_;
};

// The elements of a Java primitive array, released in `mode` (0: copied back
// and freed; JNI_ABORT: freed, changes dropped) when the owner goes. A null
// array gives null elements.
template <typename Array, typename Element, Element* (JNIEnv::*Get)(Array, jboolean*),
          void (JNIEnv::*Release)(Array, Element*, jint)>
class ArrayElements {
 public:
  ArrayElements(JNIEnv* env, Array array, jint mode = 0)
      : env_(env), array_(array), mode_(mode), data_(array != nullptr ? (env->*Get)(array, nullptr) : nullptr) {}
  ~ArrayElements() {
    if (data_ != nullptr) (env_->*Release)(array_, data_, mode_);
  }
  ArrayElements(const ArrayElements&) = delete;
  ArrayElements& operator=(const ArrayElements&) = delete;
  Element* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  JNIEnv* env_;
  Array array_;
  jint mode_;
  Element* data_;
};

using ByteElements = ArrayElements<jbyteArray, jbyte, &JNIEnv::GetByteArrayElements, &JNIEnv::ReleaseByteArrayElements>;
using CharElements = ArrayElements<jcharArray, jchar, &JNIEnv::GetCharArrayElements, &JNIEnv::ReleaseCharArrayElements>;

// The modified UTF-8 characters of a Java string.
class StringChars {
 public:
  StringChars(JNIEnv* env, jstring text)
      : env_(env), text_(text), chars_(text != nullptr ? env->GetStringUTFChars(text, nullptr) : nullptr) {}
  ~StringChars() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(text_, chars_);
  }
  StringChars(const StringChars&) = delete;
  StringChars& operator=(const StringChars&) = delete;
  const char* get() const { return chars_; }
  explicit operator bool() const { return chars_ != nullptr; }

 private:
  JNIEnv* env_;
  jstring text_;
  const char* chars_;
};

namespace detail {

// The environment parameter of an AttachCurrentThread member: void** in the
// JDK's jni.h (the PC and ARM Linux builds), JNIEnv** in the NDK's (the box).
template <typename Member>
struct AttachEnvParam;
template <typename Vm, typename Env, typename Args>
struct AttachEnvParam<jint (Vm::*)(Env, Args)> {
  using type = Env;
};

}  // namespace detail

// Attaches the calling thread to `vm` with no attach arguments and stores its
// environment in `*env`: one spelling for both headers, so the box's branch
// is the one every build compiles.
template <typename Vm>
jint attach_current_thread(Vm* vm, JNIEnv** env) {
  using Env = typename detail::AttachEnvParam<decltype(&Vm::AttachCurrentThread)>::type;
  static_assert(std::is_same_v<Env, JNIEnv**> || std::is_same_v<Env, void**>,
                "AttachCurrentThread takes the environment as JNIEnv** or void**");
  return vm->AttachCurrentThread(reinterpret_cast<Env>(env), nullptr);
}

}  // namespace stb::jni
