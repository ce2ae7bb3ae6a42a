// Heap faults around thread creation, for the suites whose calls start a
// thread. The sanitizer runtimes set each new thread up with allocations of
// their own (pthread_getattr_np) and stop the process when one fails; those
// are not the library's allocations. This pthread_create, defined in the test
// program and so found before the runtime's and the C library's, counts a
// thread creation as one allocation: when that is the one to fail, the
// creation fails as the C library's does without memory (EAGAIN); otherwise
// the thread is created and set up with the heap faults held back, and they
// are armed again for the rest of the call.
//
// Include it in exactly one source file of a test program.
#pragma once

#include <stb/testing/faults.h>

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

#include <cerrno>

namespace stb::testing::thread_start {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

inline CreateFn real_create() {
  static const auto real = reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

// Only the test's thread arms, and only it makes the calls that create threads.
inline unsigned g_nth = 0;     // the allocation to fail, 1 = the first after arm(); 0: none
inline unsigned g_before = 0;  // allocations counted before the fault count last restarted

// Fails the nth allocation from now on, a thread creation counting as one.
inline void arm(unsigned nth) {
  (void)real_create();  // resolved before any allocation can fail
  g_nth = nth;
  g_before = 0;
  fail_call(Call::alloc, nth, ENOMEM, 1);
}
// Allocations since arm().
inline unsigned allocations() { return g_before + calls_of(Call::alloc); }
inline void disarm() {
  g_nth = 0;
  reset_faults();
}

struct Start {
  void* (*routine)(void*);
  void* arg;
  sem_t begun;
};

inline void* trampoline(void* p) {
  auto* s = static_cast<Start*>(p);
  void* (*routine)(void*) = s->routine;
  void* arg = s->arg;
  ::sem_post(&s->begun);  // `s` is gone from here on
  return routine(arg);
}

// Creates the thread and returns once it runs, so the runtime's set-up of
// the thread is over. A thread of a stand-in, created before arm(), would
// otherwise make those allocations later, inside an armed call, and take
// the fault meant for the library.
inline int create_started(CreateFn real, pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                          void* arg) {
  Start start{routine, arg, {}};
  ::sem_init(&start.begun, 0, 0);
  const int rc = real(thread, attr, &trampoline, &start);
  if (rc == 0) {
    while (::sem_wait(&start.begun) != 0 && errno == EINTR) {
    }
  }
  ::sem_destroy(&start.begun);
  return rc;
}

}  // namespace stb::testing::thread_start

// Default visibility: shared libraries of the program must find it too.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                  void* (*routine)(void*), void* arg) {
  using namespace stb::testing::thread_start;
  const CreateFn real = real_create();
  if (real == nullptr) return ENOSYS;
  if (g_nth == 0) return create_started(real, thread, attr, routine, arg);
  const unsigned done = allocations() + 1;  // this creation included
  stb::testing::reset_faults();
  g_before = done;
  if (done == g_nth) {
    g_nth = 0;  // the one fault of this arming
    return EAGAIN;
  }
  const int rc = create_started(real, thread, attr, routine, arg);
  if (g_nth > g_before) stb::testing::fail_call(stb::testing::Call::alloc, g_nth - g_before, ENOMEM, 1);
  return rc;
}
