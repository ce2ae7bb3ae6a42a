// What the tests look at in this process: its descriptors and its threads.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace hostdir::testing {

// Entries of a /proc/self directory; -1 when it cannot be read.
inline int proc_entries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Number of open descriptors of this process.
inline int open_fd_count() {
  const int n = proc_entries("/proc/self/fd");
  return n < 0 ? n : n - 1;  // the directory stream itself
}

// Number of threads of this process.
inline int thread_count() { return proc_entries("/proc/self/task"); }

// Number of threads of this process named `name` (the library names its
// threads; sanitizer runtimes add unnamed ones of their own).
inline int threads_named(const char* name) {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char path[300], comm[32] = {};
    std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::read(fd, comm, sizeof comm - 1) > 0) {
      comm[std::strcspn(comm, "\n")] = '\0';
      n += std::strcmp(comm, name) == 0;
    }
    ::close(fd);
  }
  ::closedir(d);
  return n;
}

}  // namespace hostdir::testing
