// What the subsystems need of the box beyond POSIX: its fixed paths and its
// system properties. Host builds place the box's paths under the sandbox
// directory named by STB_ROOT (unset: the paths as they stand) and read
// properties from <STB_ROOT>/system/build.prop ("name=value" lines); the
// Android build uses the paths as they are and the real property service.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdio>
#include <sys/types.h>

namespace stb {

// The path under which this build finds the box's fixed path `path` (an
// absolute path such as "/dev/input/event0"), built in a fixed buffer so
// that no caller depends on the heap. c_str() is null when `path` is null
// or the result does not fit (errno EFAULT or ENAMETOOLONG).
class BoxPath {
 public:
  explicit BoxPath(const char* path);
  const char* c_str() const { return ok_ ? buf_ : nullptr; }
  explicit operator bool() const { return ok_; }

 private:
  char buf_[PATH_MAX];
  bool ok_ = false;
};

// open(2) and fopen(3) of a fixed path of the box, through box_path.
// EINTR is retried by box_open.
int box_open(const char* path, int flags, mode_t mode = 0);
FILE* box_fopen(const char* path, const char* mode);

// Longest property value plus its terminator, as on the box.
inline constexpr std::size_t kPropertyValueMax = 92;

// Copies the value of property `name` into `value` (kPropertyValueMax bytes)
// and returns its length; an unset property gives "" and 0.
int property_get(const char* name, char* value);

}  // namespace stb
