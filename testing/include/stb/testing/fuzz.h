// Support of the fuzz targets: a scratch box root for the fuzzing process,
// box files written into it, and the check that stops a run when something
// that must hold does not (libFuzzer keeps the input that did it).
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define FUZZ_CHECK(cond, ...)                                              \
  do {                                                                     \
    if (!(cond)) {                                                         \
      std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                   \
      std::fputc('\n', stderr);                                            \
      std::abort();                                                        \
    }                                                                      \
  } while (0)

namespace stb::fuzz {

namespace detail {
inline std::string& root_path() {
  static std::string root;
  return root;
}
inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
inline void remove_root() {
  if (!root_path().empty()) ::nftw(root_path().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
}  // namespace detail

// A fresh directory that STB_ROOT names for the rest of the process (each
// of libFuzzer's worker processes makes its own); removed at exit.
inline const std::string& scratch_root() {
  std::string& root = detail::root_path();
  if (root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/stb-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "cannot make a scratch root");
    root = pattern;
    ::setenv("STB_ROOT", root.c_str(), 1);
    std::atexit(detail::remove_root);
  }
  return root;
}

// Writes `n` bytes as the box file `box_path` (e.g. "/data/x"), making its
// folders; replaces what was there.
inline void write_box_file(const char* box_path, const uint8_t* data, size_t n) {
  std::string path = scratch_root() + box_path;
  for (size_t i = scratch_root().size() + 1; i < path.size(); ++i) {
    if (path[i] == '/') {
      path[i] = '\0';
      ::mkdir(path.c_str(), 0755);
      path[i] = '/';
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FUZZ_CHECK(fd >= 0, "cannot write %s", path.c_str());
  size_t done = 0;
  while (done < n) {
    const ssize_t put = ::write(fd, data + done, n - done);
    FUZZ_CHECK(put > 0, "cannot write %s", path.c_str());
    done += static_cast<size_t>(put);
  }
  ::close(fd);
}

// Removes the box file `box_path` if it exists.
inline void remove_box_file(const char* box_path) { ::unlink((scratch_root() + box_path).c_str()); }

}  // namespace stb::fuzz
