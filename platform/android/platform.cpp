// Android side of the platform layer: the box's paths as they stand and the
// real property service.
#include <stb/platform.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/system_properties.h>
#include <unistd.h>

namespace stb {

std::string box_path(const char* path) { return path != nullptr ? std::string(path) : std::string(); }

int box_open(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FILE* box_fopen(const char* path, const char* mode) { return std::fopen(path, mode); }

int property_get(const char* name, char* value) {
  if (value == nullptr) return 0;
  value[0] = '\0';
  if (name == nullptr) return 0;
  return __system_property_get(name, value);
}

}  // namespace stb
