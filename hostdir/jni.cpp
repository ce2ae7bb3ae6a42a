// The natives of the TV application's CsvcInterface. Nothing is cached:
// every call looks its class and field IDs up again.
#include "hostdir_int.h"

#include <stb/jni_scope.h>
#include <stb/log.h>
#include <jni.h>

#include <cstdlib>
#include <memory>

namespace {

using stb::jni::LocalRef;
using stb::jni::StringChars;

constexpr char kHostsClass[] = "com/example/quorel/data/Hosts";

struct HostsClass {
  jclass cls = nullptr;
  jmethodID init = nullptr;
  jfieldID type = nullptr, protocol = nullptr, port = nullptr, host = nullptr;

  bool lookup(JNIEnv* env) {
    cls = env->FindClass(kHostsClass);
    if (cls == nullptr) return false;
    init = env->GetMethodID(cls, "<init>", "()V");
    if (init == nullptr) return false;
    type = env->GetFieldID(cls, "type", "I");
    if (type == nullptr) return false;
    protocol = env->GetFieldID(cls, "protocol", "I");
    if (protocol == nullptr) return false;
    port = env->GetFieldID(cls, "port", "I");
    if (port == nullptr) return false;
    host = env->GetFieldID(cls, "host", "Ljava/lang/String;");
    return host != nullptr;
  }
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

namespace hostdir {

// Host texts come from bootstrap servers and the store file: whatever their
// bytes, Java gets a valid modified UTF-8 text (a runtime with JNI checks
// aborts the application on anything else). Well-formed one- to three-byte
// sequences stay; every other byte becomes '?'.
void java_text(const char* in, char (&out)[CSVC_HOST_SIZE]) {
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  const size_t n = ::strnlen(in, CSVC_HOST_MAX);
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = i + 1 < n && continuation(p[i + 1]) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const bool shortest = c != 0xE0 || (i + 1 < n && p[i + 1] >= 0xA0);
      len = shortest && i + 2 < n && continuation(p[i + 1]) && continuation(p[i + 2]) ? 3 : 0;
    }
    if (len == 0) {
      out[i++] = '?';
      continue;
    }
    std::memcpy(out + i, p + i, len);
    i += len;
  }
  out[n] = '\0';
}

}  // namespace hostdir

extern "C" {

STB_EXPORT jint JNI_OnLoad(JavaVM*, void*) {
  __android_log_print(ANDROID_LOG_ERROR, "csvc", "JNI_OnLoad\n");
  return JNI_VERSION_1_4;
}

STB_EXPORT jint Java_com_example_quorel_imple_CsvcInterface_ConnectCsvc(JNIEnv*, jobject) {
  return qvcsvc_init();
}

STB_EXPORT jobjectArray Java_com_example_quorel_imple_CsvcInterface_getCsvcHostsArray(JNIEnv* env, jobject,
                                                                                       jint type) {
  HostsClass hosts;
  if (!hosts.lookup(env)) return nullptr;
  LocalRef<jclass> cls_ref(env, hosts.cls);
  HostEntry* raw = nullptr;
  const int32_t n = qvcsvc_get(static_cast<ServiceType>(type), &raw);
  if (n <= 0) return nullptr;
  std::unique_ptr<HostEntry, FreeDeleter> entries(raw);
  jobjectArray array = env->NewObjectArray(n, hosts.cls, nullptr);
  if (array == nullptr) return nullptr;
  for (int32_t i = 0; i < n; ++i) {
    const HostEntry& e = entries.get()[i];
    LocalRef<> obj(env, env->NewObject(hosts.cls, hosts.init));
    if (obj.get() == nullptr) break;
    env->SetIntField(obj.get(), hosts.type, type);
    env->SetIntField(obj.get(), hosts.protocol, e.protocol);
    env->SetIntField(obj.get(), hosts.port, static_cast<jint>(e.port));  // unsigned 16-bit
    char shown[CSVC_HOST_SIZE];
    hostdir::java_text(e.host, shown);
    LocalRef<jstring> text(env, env->NewStringUTF(shown));
    if (text.get() == nullptr) break;
    env->SetObjectField(obj.get(), hosts.host, text.get());
    env->SetObjectArrayElement(array, i, obj.get());
  }
  return array;
}

STB_EXPORT jint Java_com_example_quorel_imple_CsvcInterface_setCsvcHosts(JNIEnv* env, jobject, jobject jhosts) {
  if (jhosts == nullptr) return 0;
  HostsClass hosts;
  if (!hosts.lookup(env)) return 0;
  LocalRef<jclass> cls_ref(env, hosts.cls);
  const jint type = env->GetIntField(jhosts, hosts.type);
  const jint protocol = env->GetIntField(jhosts, hosts.protocol);
  const jint port = env->GetIntField(jhosts, hosts.port);
  LocalRef<jstring> text(env, static_cast<jstring>(env->GetObjectField(jhosts, hosts.host)));
  // A missing host, or one that does not fit the entry, changes nothing.
  if (!text) return 0;
  HostEntry entry{};
  {
    // The characters go back before the save: the entry holds its own copy.
    StringChars chars(env, text.get());
    if (!chars) return 0;
    const size_t len = ::strnlen(chars.get(), CSVC_HOST_SIZE);
    if (len > CSVC_HOST_MAX) return 0;
    std::memcpy(entry.host, chars.get(), len);
  }
  entry.protocol = static_cast<uint8_t>(protocol & 0xFF);
  entry.port = static_cast<uint16_t>(port & 0xFFFF);
  qvcsvc_set_work(static_cast<ServiceType>(type), &entry);
  return 0;
}

STB_EXPORT void Java_com_example_quorel_imple_CsvcInterface_ReleaseCsvc(JNIEnv*, jobject) {}

}  // extern "C"
