// Host stand-in for libsst. Entries are kept in the box file
// "/data/sst/entries", one "name=value" line each, the value with '\\', '\n',
// '\r' and NUL escaped. Tests make the store fail the way the box's can by
// listing entry names, one a line, in "/data/sst/fail_write" (writes of them
// are refused) and "/data/sst/fail_read" (reads of them are refused).
//
// It is loaded into the provisioning library's process, so it never lets a
// failed allocation end that process: buffers come from malloc, and a
// failure is an ordinary refusal.
#include <stb/export.h>
#include <stb/platform.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr char kDir[] = "/data/sst";
constexpr char kEntries[] = "/data/sst/entries";
constexpr char kFailWrite[] = "/data/sst/fail_write";
constexpr char kFailRead[] = "/data/sst/fail_read";

// A malloc buffer that grows by doubling; false from every call once an
// allocation has failed.
class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { std::free(data_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  bool append(const char* bytes, std::size_t n) {
    if (!reserve(n)) return false;
    std::memcpy(data_ + len_, bytes, n);
    len_ += n;
    data_[len_] = '\0';
    return true;
  }
  bool append(char c) { return append(&c, 1); }

  const char* data() const { return data_ != nullptr ? data_ : ""; }
  std::size_t size() const { return len_; }

 private:
  // Room for `more` bytes and a terminator.
  bool reserve(std::size_t more) {
    if (failed_) return false;
    if (more >= SIZE_MAX / 2 - len_) return fail();
    if (len_ + more + 1 <= cap_) return true;
    std::size_t cap = cap_ != 0 ? cap_ : 64;
    while (cap < len_ + more + 1) cap *= 2;
    auto* grown = static_cast<char*>(std::realloc(data_, cap));
    if (grown == nullptr) return fail();
    data_ = grown;
    cap_ = cap;
    return true;
  }
  bool fail() {
    failed_ = true;
    return false;
  }

  char* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
  bool failed_ = false;
};

struct File {
  FILE* f;
  ~File() {
    if (f != nullptr) std::fclose(f);
  }
};

// The whole of a box file; an absent file reads as empty. False when it
// exists but cannot be read, or memory runs out.
bool slurp(const char* box_file, Buffer& out) {
  File file{stb::box_fopen(box_file, "re")};
  if (file.f == nullptr) return errno == ENOENT;
  char chunk[512];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file.f)) > 0) {
    if (!out.append(chunk, n)) return false;
  }
  return std::ferror(file.f) == 0;
}

// One line of a text at a time, without its newline.
class Lines {
 public:
  explicit Lines(const Buffer& text) : p_(text.data()), end_(text.data() + text.size()) {}
  bool next(const char** line, std::size_t* len) {
    if (p_ >= end_) return false;
    const auto* nl = static_cast<const char*>(std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_)));
    const char* stop = nl != nullptr ? nl : end_;
    *line = p_;
    *len = static_cast<std::size_t>(stop - p_);
    p_ = nl != nullptr ? nl + 1 : end_;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

bool same(const char* line, std::size_t len, const char* name) {
  return std::strlen(name) == len && std::memcmp(line, name, len) == 0;
}

// Whether `name` is a line of the box file `list`; a list that cannot be
// read refuses everything, as a store that fails would.
bool listed(const char* list, const char* name) {
  Buffer text;
  if (!slurp(list, text)) return true;
  Lines lines(text);
  const char* line;
  std::size_t len;
  while (lines.next(&line, &len)) {
    if (same(line, len, name)) return true;
  }
  return false;
}

// The entry line of `name` ("name=" followed by the escaped value).
bool is_entry_of(const char* line, std::size_t len, const char* name) {
  const std::size_t n = std::strlen(name);
  return len > n && line[n] == '=' && std::memcmp(line, name, n) == 0;
}

bool append_escaped(Buffer& out, const char* value, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    bool ok;
    switch (value[i]) {
      case '\\': ok = out.append("\\\\", 2); break;
      case '\n': ok = out.append("\\n", 2); break;
      case '\r': ok = out.append("\\r", 2); break;
      case '\0': ok = out.append("\\0", 2); break;
      default: ok = out.append(value[i]);
    }
    if (!ok) return false;
  }
  return true;
}

// Unescapes `text` into `buf` (`size` bytes, at most size - 1 of value and
// a terminator); returns the value bytes kept.
std::size_t unescape_into(const char* text, std::size_t len, char* buf, std::size_t size) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < len && n + 1 < size; ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < len) {
      c = text[++i];
      c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == '0' ? '\0' : c;
    }
    buf[n++] = c;
  }
  buf[n] = '\0';
  return n;
}

// Replaces the entries file whole with `content`, never leaving it half
// written.
bool save(const Buffer& content) {
  // The box root may be fresh: make /data and /data/sst under it.
  ::mkdir(stb::BoxPath("/data").c_str(), 0755);
  ::mkdir(stb::BoxPath(kDir).c_str(), 0700);
  const stb::BoxPath final_path(kEntries);
  if (!final_path) return false;
  char temp_path[PATH_MAX];
  if (std::snprintf(temp_path, sizeof temp_path, "%s.new", final_path.c_str()) >= static_cast<int>(sizeof temp_path)) {
    return false;
  }
  FILE* f = std::fopen(temp_path, "we");
  if (f == nullptr) return false;
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  if (std::fflush(f) != 0) ok = false;
  if (std::fclose(f) != 0) ok = false;
  if (!ok || std::rename(temp_path, final_path.c_str()) != 0) {
    std::remove(temp_path);
    return false;
  }
  return true;
}

bool valid_name(const char* name) {
  return name != nullptr && *name != '\0' && std::strpbrk(name, "=\n\r") == nullptr;
}

}  // namespace

extern "C" STB_EXPORT int private_data_read(const char* name, char* buf, int size, int* len) {
  if (!valid_name(name) || buf == nullptr || size <= 0) return -1;
  if (listed(kFailRead, name)) return -1;
  Buffer text;
  if (!slurp(kEntries, text)) return -1;
  Lines lines(text);
  const char* line;
  std::size_t line_len;
  const std::size_t name_len = std::strlen(name);
  while (lines.next(&line, &line_len)) {
    if (!is_entry_of(line, line_len, name)) continue;
    const std::size_t n = unescape_into(line + name_len + 1, line_len - name_len - 1, buf,
                                        static_cast<std::size_t>(size));
    if (len != nullptr) *len = static_cast<int>(n);
    return 0;
  }
  return -1;
}

extern "C" STB_EXPORT int private_data_write(const char* name, const char* value, int len) {
  if (!valid_name(name) || value == nullptr || len < 0) return -1;
  if (listed(kFailWrite, name)) return -1;
  Buffer text;
  if (!slurp(kEntries, text)) return -1;
  // Every other entry as it was, this one replaced in place or added last.
  Buffer out;
  bool placed = false;
  bool ok = true;
  Lines lines(text);
  const char* line;
  std::size_t line_len;
  const std::size_t name_len = std::strlen(name);
  while (lines.next(&line, &line_len)) {
    if (line_len == 0) continue;
    if (is_entry_of(line, line_len, name)) {
      if (placed) continue;
      placed = true;
      ok = ok && out.append(name, name_len) && out.append('=') &&
           append_escaped(out, value, static_cast<std::size_t>(len)) && out.append('\n');
    } else {
      ok = ok && out.append(line, line_len) && out.append('\n');
    }
  }
  if (!placed) {
    ok = ok && out.append(name, name_len) && out.append('=') &&
         append_escaped(out, value, static_cast<std::size_t>(len)) && out.append('\n');
  }
  return ok && save(out) ? 0 : -1;
}
