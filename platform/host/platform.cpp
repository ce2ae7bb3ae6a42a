// Host side of the platform layer: the box's fixed paths live under the
// sandbox root STB_ROOT, its properties in <STB_ROOT>/system/build.prop.
#include <stb/platform.h>

#include <stb/io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace stb {

// Maps the box's fixed paths under the STB_ROOT directory, and opens files and reads properties
// through that mapping. A BoxPath holds the joined path in its own buffer: root "/box/" and path
// "dev/x" give "/box/dev/x", while without a root the path stays as given. A null or overlong path
// leaves the buffer empty and sets errno, and the two open functions pass that on as their own
// failure.
BoxPath::BoxPath(const char* path) {
  buf_[0] = '\0';
  if (path == nullptr) {
    errno = EFAULT;
    return;
  }
  const char* root = std::getenv("STB_ROOT");
  size_t root_len = root != nullptr ? std::strlen(root) : 0;
  while (root_len > 0 && root[root_len - 1] == '/') --root_len;
  const bool slash = root_len > 0 && *path != '/';
  const size_t path_len = std::strlen(path);
  if (root_len + slash + path_len >= sizeof buf_) {
    errno = ENAMETOOLONG;
    return;
  }
  if (root_len > 0) std::memcpy(buf_, root, root_len);
  if (slash) buf_[root_len] = '/';
  std::memcpy(buf_ + root_len + slash, path, path_len + 1);
  ok_ = true;
}

int box_open(const char* path, int flags, mode_t mode) {
  const BoxPath full(path);
  if (!full) return -1;
  return retry_eintr([&] { return ::open(full.c_str(), flags, mode); });
}

FILE* box_fopen(const char* path, const char* mode) {
  const BoxPath full(path);
  if (!full || mode == nullptr) {
    if (mode == nullptr) errno = EFAULT;
    return nullptr;
  }
  return std::fopen(full.c_str(), mode);
}

int property_get(const char* name, char* value) {
  if (value == nullptr) return 0;
  value[0] = '\0';
  if (name == nullptr || *name == '\0') return 0;
  FILE* f = box_fopen("/system/build.prop", "re");
  if (f == nullptr) return 0;
  const size_t name_len = std::strlen(name);
  char line[512];
  int len = 0;
  // The last definition wins, as when the property service reads its files.
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The name must be followed directly by '=', so looking up "ro.a" passes over "ro.ab=1".
    if (line[0] == '#' || std::strncmp(line, name, name_len) != 0 || line[name_len] != '=') continue;
    const char* v = line + name_len + 1;
    size_t n = std::strcspn(v, "\r\n");
    // A longer value is cut to leave room for the terminator, and the returned length is that of
    // the cut value.
    if (n >= kPropertyValueMax) n = kPropertyValueMax - 1;
    std::memcpy(value, v, n);
    value[n] = '\0';
    len = static_cast<int>(n);
  }
  std::fclose(f);
  return len;
}

}  // namespace stb
