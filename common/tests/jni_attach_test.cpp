// The thread attach call against both spellings of JavaVM::AttachCurrentThread:
// the JDK's jni.h (void**), which every build here compiles with, and the
// NDK's (JNIEnv**), which only the box's build sees. Both shapes are declared
// below, so a helper that fits one only fails here rather than on the box.
#include <stb/jni_scope.h>

#include <gtest/gtest.h>

#include <type_traits>

namespace {

struct FakeAttach {
  void* env_slot = nullptr;
  void* args = reinterpret_cast<void*>(1);  // the helper must pass none
  jint result = JNI_OK;
  JNIEnv* attached = reinterpret_cast<JNIEnv*>(0x1234);
};

// The JDK's shape: jint AttachCurrentThread(void** penv, void* args).
struct JdkShapedVm : FakeAttach {
  jint AttachCurrentThread(void** penv, void* attach_args) {
    env_slot = penv;
    args = attach_args;
    *penv = attached;
    return result;
  }
};

// The NDK's shape: jint AttachCurrentThread(JNIEnv** p_env, void* thr_args).
struct NdkShapedVm : FakeAttach {
  jint AttachCurrentThread(JNIEnv** p_env, void* thr_args) {
    env_slot = p_env;
    args = thr_args;
    *p_env = attached;
    return result;
  }
};

template <typename Vm>
using EnvParam = typename stb::jni::detail::AttachEnvParam<decltype(&Vm::AttachCurrentThread)>::type;
static_assert(std::is_same_v<EnvParam<JdkShapedVm>, void**>);
static_assert(std::is_same_v<EnvParam<NdkShapedVm>, JNIEnv**>);
static_assert(std::is_same_v<decltype(stb::jni::attach_current_thread(std::declval<JdkShapedVm*>(), nullptr)), jint>);
static_assert(std::is_same_v<decltype(stb::jni::attach_current_thread(std::declval<NdkShapedVm*>(), nullptr)), jint>);
// And the jni.h of this build.
static_assert(std::is_same_v<decltype(stb::jni::attach_current_thread(std::declval<JavaVM*>(), nullptr)), jint>);

template <typename Vm>
void expect_attach_fills_callers_slot() {
  Vm vm;
  JNIEnv* env = nullptr;
  EXPECT_EQ(stb::jni::attach_current_thread(&vm, &env), JNI_OK);
  EXPECT_EQ(vm.env_slot, static_cast<void*>(&env));
  EXPECT_EQ(vm.args, nullptr);
  EXPECT_EQ(env, vm.attached);

  vm.result = JNI_ERR;
  EXPECT_EQ(stb::jni::attach_current_thread(&vm, &env), JNI_ERR);
}

TEST(jni_attach, JdkShape) { expect_attach_fills_callers_slot<JdkShapedVm>(); }
TEST(jni_attach, NdkShape) { expect_attach_fills_callers_slot<NdkShapedVm>(); }

}  // namespace
