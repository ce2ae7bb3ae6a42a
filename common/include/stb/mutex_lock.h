// Holds a POSIX mutex for a scope. The libraries lock plain pthread mutexes:
// std::mutex reports a failed lock by throwing, which they are built without.
#pragma once

#include <pthread.h>

namespace stb {

class MutexLock {
 public:
  explicit MutexLock(pthread_mutex_t& m) : m_(m) { ::pthread_mutex_lock(&m_); }
  ~MutexLock() { ::pthread_mutex_unlock(&m_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  pthread_mutex_t& m_;
};

}  // namespace stb
