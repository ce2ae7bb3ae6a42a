// Android side of the platform layer: the box's paths as they stand and the
// real property service.
#include <stb/platform.h>

#include <stb/io.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/system_properties.h>
#include <unistd.h>

namespace stb {

BoxPath::BoxPath(const char* path) {
  buf_[0] = '\0';
  if (path == nullptr) {
    errno = EFAULT;
    return;
  }
  const size_t len = std::strlen(path);
  if (len >= sizeof buf_) {
    errno = ENAMETOOLONG;
    return;
  }
  std::memcpy(buf_, path, len + 1);
  ok_ = true;
}

int box_open(const char* path, int flags, mode_t mode) {
  return retry_eintr([&] { return ::open(path, flags, mode); });
}

FILE* box_fopen(const char* path, const char* mode) { return std::fopen(path, mode); }

int property_get(const char* name, char* value) {
  if (value == nullptr) return 0;
  value[0] = '\0';
  if (name == nullptr) return 0;
  return __system_property_get(name, value);
}

}  // namespace stb
