// The panel application's natives: open and close the panel, display frames,
// the two driver requests, and the globals the panel's native code shares.
#include <frontpanel/frontpanel.h>
#include "frontpanel_int.h"

#include <stb/io.h>
#include <stb/jni_scope.h>
#include <stb/platform.h>
#include <stb/unique_fd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" {
int32_t fd650_fd = -1;
int32_t fd_kbd = -1;
pthread_t disp_id{};
int32_t vType = 0;
int32_t count = 0;
uint16_t key_value = 0;

const uint8_t BCD_decode_tab[22][2] = {
    {'0', 0x3F}, {'1', 0x06}, {'2', 0x5B}, {'3', 0x4F}, {'4', 0x66}, {'5', 0x6D},
    {'6', 0x7D}, {'7', 0x07}, {'8', 0x7F}, {'9', 0x6F}, {'a', 0x77}, {'A', 0x77},
    {'b', 0x7C}, {'B', 0x7C}, {'c', 0x58}, {'C', 0x39}, {'d', 0x5E}, {'D', 0x5E},
    {'e', 0x79}, {'E', 0x79}, {'f', 0x71}, {'F', 0x71},
};
}

namespace {

using frontpanel::kLite;

// The argument both driver requests carry.
constexpr unsigned long kRequestArgument = 2;
constexpr unsigned int kSleepRequest = 1;

}  // namespace

extern "C" {

jint Java_com_example_jni_TestJNI_Open(JNIEnv*, jclass) {
  // A second Open replaces the first: one reader, no stray descriptors.
  frontpanel::stop_reader();
  stb::close_once(fd650_fd);

  fd650_fd = stb::box_open(frontpanel::kPanelDevice, O_RDWR | O_CLOEXEC);
  const int open_error = errno;
  FP_LOG(" TestJNI_Open()-> fd650_fd = %d /n", fd650_fd);
  if (fd650_fd < 0) {
    FP_LOG(" open fd650_fd error: %s\n", std::strerror(open_error));
    (void)open_error;
    return -1;
  }

  // The full build keeps the input device open across Colse; reopening
  // replaces that descriptor instead of leaking it.
  stb::close_once(fd_kbd);
  fd_kbd = stb::box_open(frontpanel::kInputDevice, O_RDWR | O_CLOEXEC);
  FP_LOG(" TestJNI_Open()-> fd_kbd = %d /n", fd_kbd);
  if (fd_kbd <= 0) {
    FP_LOG("Can not open keyboard input file\n");
    return -1;
  }

  const int err = frontpanel::start_reader();
  if (err != 0) {
    FP_LOG("Create disp_id thread error\n");
    return err;
  }
  return 1;
}

jint Java_com_example_jni_TestJNI_Colse(JNIEnv*, jclass) {
  frontpanel::stop_reader();
  int r = stb::close_once(fd650_fd);
  if constexpr (kLite) r = stb::close_once(fd_kbd);
  return r;
}

jint Java_com_example_jni_TestJNI_Write(JNIEnv* env, jclass, jcharArray text) {
  if (text == nullptr) return 0;
  const jsize n = env->GetArrayLength(text);
  stb::jni::CharElements chars(env, text);
  if (chars.get() == nullptr) return 0;

  const auto frame = frontpanel::make_frame(chars.get(), n > 0 ? static_cast<std::size_t>(n) : 0);
  const ssize_t written = stb::retry_eintr([&] { return ::write(fd650_fd, frame.data(), frame.size()); });
  if constexpr (!kLite) {
    if (written >= 1) {
      std::fputs("\nupdate system time ok\r\n", stdout);
      std::fflush(stdout);
    }
  }
  (void)written;
  return 1;
}

jint Java_com_example_jni_TestJNI_Time(JNIEnv*, jclass, jint, jint request) {
  // The request number is the driver's 32-bit value, never sign-extended.
  return ::ioctl(fd650_fd, static_cast<unsigned int>(request), kRequestArgument);
}

jint Java_com_example_jni_TestJNI_Sleep(JNIEnv*, jclass) {
  return ::ioctl(fd650_fd, kSleepRequest, kRequestArgument);
}

jint Java_com_example_jni_TestJNI_Read(JNIEnv*, jclass) {
  FP_LOG(" Java_com_example_jni_TestJNI_Read/n");
  return 1;
}

jstring Java_com_example_jni_TestJNI_AddStr(JNIEnv* env, jclass) {
  return env->NewStringUTF("HelloWorld from JNI !");
}

void Java_com_example_jni_TestJNI_setCurrentStatus(JNIEnv*, jclass, jint status) {
  // The reader reads it at its next "_" report; atomic so that it sees a whole value.
  __atomic_store_n(&vType, status, __ATOMIC_RELAXED);
}

}  // extern "C"
