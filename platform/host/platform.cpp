// Host side of the platform layer: the box's fixed paths live under the
// sandbox root STB_ROOT, its properties in <STB_ROOT>/system/build.prop.
#include <stb/platform.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace stb {

std::string box_path(const char* path) {
  if (path == nullptr) return std::string();
  const char* root = std::getenv("STB_ROOT");
  if (root == nullptr || *root == '\0') return path;
  std::string full(root);
  while (!full.empty() && full.back() == '/') full.pop_back();
  if (*path != '/') full.push_back('/');
  full += path;
  return full;
}

int box_open(const char* path, int flags, mode_t mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  const std::string full = box_path(path);
  int fd;
  do {
    fd = ::open(full.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FILE* box_fopen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EFAULT;
    return nullptr;
  }
  return std::fopen(box_path(path).c_str(), mode);
}

int property_get(const char* name, char* value) {
  if (value == nullptr) return 0;
  value[0] = '\0';
  if (name == nullptr || *name == '\0') return 0;
  FILE* f = box_fopen("/system/build.prop", "r");
  if (f == nullptr) return 0;
  const size_t name_len = std::strlen(name);
  char line[512];
  int len = 0;
  // The last definition wins, as when the property service reads its files.
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (line[0] == '#' || std::strncmp(line, name, name_len) != 0 || line[name_len] != '=') continue;
    const char* v = line + name_len + 1;
    size_t n = std::strcspn(v, "\r\n");
    if (n >= kPropertyValueMax) n = kPropertyValueMax - 1;
    std::memcpy(value, v, n);
    value[n] = '\0';
    len = static_cast<int>(n);
  }
  std::fclose(f);
  return len;
}

}  // namespace stb
