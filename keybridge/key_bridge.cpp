// Key-event bridge: the launcher's OpenKey/CloseKey natives and the reader
// thread that turns input records into output(int) calls.
#include "keybridge_int.h"

#include <keybridge/keybridge.h>
#include <stb/debug_log.h>
#include <stb/io.h>
#include <stb/jni_scope.h>
#include <stb/platform.h>
#include <stb/unique_fd.h>
#include <stb/wakeup.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

extern "C" {
STB_EXPORT int32_t fd_kbd = -1;
STB_EXPORT JavaVM* g_VM = nullptr;
STB_EXPORT pthread_t disp_id{};
}

namespace keybridge {

namespace {

// The reader's stop channel: CloseKey signals it, the reader polls it together
// with the device. It is opened before the thread starts and closed after it
// was joined, so neither side needs a lock. A process-wide global: closed by
// stop_reader, never by a destructor.
stb::WakeupFd g_stop;
bool g_started = false;
// Bumped by every stop request. A reader also leaves once its session is
// over, which is what ends it when CloseKey (or OpenKey) is called from
// output on the reader thread itself, where it cannot be joined.
std::atomic<unsigned> g_session{0};
unsigned g_reader_session = 0;  // the session of the reader being started

}  // namespace

void read_keys(Deliver deliver, void* context) {
  KeyFilter filter;
  const int wake = g_stop.fd();
  const unsigned session = g_reader_session;
  for (;;) {
    if (g_session.load() != session) return;
    const int fd = fd_kbd;
    if (fd < 0) return;
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
    if (stb::poll_for(fds, 2, -1) < 0) return;
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;

    Record record;
    const ssize_t got = stb::retry_eintr([&] { return ::read(fd, &record, kRecordSize); });
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;  // the device is gone: every further read would fail at once
    }
    if (got == 0) return;
    if (static_cast<std::size_t>(got) != kRecordSize) continue;  // not a whole record: dropped

    const int code = filter.feed(record);
    if (code >= 0) deliver(context, code);
    if (KeyFilter::is_press(record)) {
      stb::debug_log(kLogModule, "keyboardinput", 143, "t.code= %d\n", record.code);
    }
  }
}

int start_reader(void* (*routine)(void*), void* arg) {
  if (const int err = g_stop.open(); err != 0) return err;
  g_reader_session = g_session.load();
  const int rc = ::pthread_create(&disp_id, nullptr, routine, arg);
  if (rc != 0) {
    g_stop.close();
    return rc;
  }
  g_started = true;
  return 0;
}

bool reader_started() { return g_started; }

void stop_reader() {
  if (!g_started) return;
  g_session.fetch_add(1);
  g_stop.signal();
  if (::pthread_equal(::pthread_self(), disp_id)) {
    // Called from output: the reader ends as soon as output returns.
    ::pthread_detach(disp_id);
  } else {
    ::pthread_join(disp_id, nullptr);
  }
  g_started = false;
  g_stop.close();
}

namespace {

struct JavaTarget {
  JNIEnv* env;
  jobject target;
  jmethodID output;
};

void deliver_to_java(void* context, int code) {
  auto* t = static_cast<JavaTarget*>(context);
  t->env->CallVoidMethod(t->target, t->output, static_cast<jint>(code));
  // An exception left pending would make every later JNI call of this thread
  // undefined; the launcher gets its trace on stderr and the next key.
  if (t->env->ExceptionCheck()) {
    t->env->ExceptionDescribe();
    t->env->ExceptionClear();
  }
}

// Reads keys for `target` on an attached thread until the reader is stopped.
void serve(JNIEnv* env, jobject target) {
  if (target == nullptr) return;
  jmethodID output;
  {
    // Released before the loop: the reader's thread lives as long as the session.
    const stb::jni::LocalRef<jclass> cls(env, env->GetObjectClass(target));
    if (!cls) return;
    output = env->GetMethodID(cls.get(), "output", "(I)V");
  }
  if (output == nullptr) {
    env->ExceptionClear();  // NoSuchMethodError: nobody on this thread to see it
    return;
  }
  JavaTarget sink{env, target, output};
  read_keys(&deliver_to_java, &sink);
}

}  // namespace

}  // namespace keybridge

extern "C" STB_EXPORT void* keyboardinput(void* arg) {
  auto target = static_cast<jobject>(arg);
  JavaVM* vm = g_VM;
  if (vm == nullptr) return nullptr;
  JNIEnv* env = nullptr;
  bool attached_here = false;
  const jint got = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
  if (got == JNI_EDETACHED) {
    if (stb::jni::attach_current_thread(vm, &env) != 0) return nullptr;
    attached_here = true;
  } else if (got != JNI_OK) {
    return nullptr;
  }
  keybridge::serve(env, target);
  if (target != nullptr) env->DeleteGlobalRef(target);
  if (attached_here) vm->DetachCurrentThread();
  return nullptr;
}

namespace keybridge {

int open_device() {
  // A second OpenKey replaces the first session: two readers would split the
  // device's records between them, and the first could never be joined.
  if (reader_started() || fd_kbd >= 0) Java_com_example_tavlaucher_KeyJni_myKeyJni_CloseKey(nullptr, nullptr);
  fd_kbd = stb::box_open(kDevicePath, O_RDWR | O_CLOEXEC);
  stb::debug_log(kLogModule, "Java_com_example_tavlaucher_KeyJni_myKeyJni_OpenKey", 177,
                 " kbd_Open()-> fd_kbd = %d /n", fd_kbd);
  return fd_kbd < 1 ? -1 : 0;
}

}  // namespace keybridge

extern "C" STB_EXPORT jint Java_com_example_tavlaucher_KeyJni_myKeyJni_OpenKey(JNIEnv* env, jobject,
                                                                                jobject target) {
  if (keybridge::open_device() != 0) return -1;
  env->GetJavaVM(&g_VM);
  jobject ref = env->NewGlobalRef(target);
  const int rc = keybridge::start_reader(&keyboardinput, ref);
  if (rc != 0 && ref != nullptr) env->DeleteGlobalRef(ref);
  return rc;
}

extern "C" STB_EXPORT jint Java_com_example_tavlaucher_KeyJni_myKeyJni_CloseKey(JNIEnv*, jobject) {
  keybridge::stop_reader();
  // Forgotten with the close, so a second CloseKey cannot close a descriptor
  // that was reused meanwhile.
  return stb::close_once(fd_kbd);
}
