// Host stand-in for libsst. Entries are kept in the box file
// "/data/sst/entries", one "name=value" line each, the value with '\\', '\n',
// '\r' and NUL escaped. Names listed one per line in "/data/sst/fail_write"
// refuse writes, so tests can make a store fail.
#include <stb/platform.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#define SST_EXPORT __attribute__((visibility("default")))

namespace {

constexpr char kDir[] = "/data/sst";
constexpr char kEntries[] = "/data/sst/entries";
constexpr char kFailWrite[] = "/data/sst/fail_write";

using Entries = std::vector<std::pair<std::string, std::string>>;

std::string escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == '0' ? '\0' : c;
  }
  return out;
}

bool read_lines(const char* box_file, std::vector<std::string>& lines) {
  FILE* f = stb::box_fopen(box_file, "r");
  if (f == nullptr) return false;
  std::string line;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  std::fclose(f);
  return true;
}

Entries load() {
  Entries entries;
  std::vector<std::string> lines;
  read_lines(kEntries, lines);
  for (const std::string& line : lines) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    entries.emplace_back(line.substr(0, eq), unescape(line.substr(eq + 1)));
  }
  return entries;
}

bool save(const Entries& entries) {
  const std::string dir = stb::BoxPath(kDir).c_str();
  // The box root may be fresh: make /data and /data/sst under it.
  ::mkdir(stb::BoxPath("/data").c_str(), 0755);
  ::mkdir(dir.c_str(), 0700);
  const std::string final_path = stb::BoxPath(kEntries).c_str();
  const std::string temp_path = final_path + ".new";
  FILE* f = std::fopen(temp_path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = true;
  for (const auto& [name, value] : entries) {
    if (std::fprintf(f, "%s=%s\n", name.c_str(), escape(value).c_str()) < 0) ok = false;
  }
  if (std::fflush(f) != 0) ok = false;
  if (std::fclose(f) != 0) ok = false;
  // A store is replaced whole, never left half written.
  if (!ok || std::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    std::remove(temp_path.c_str());
    return false;
  }
  return true;
}

bool valid_name(const char* name) {
  return name != nullptr && *name != '\0' && std::strpbrk(name, "=\n\r") == nullptr;
}

bool write_refused(const char* name) {
  std::vector<std::string> lines;
  if (!read_lines(kFailWrite, lines)) return false;
  for (const std::string& line : lines) {
    if (line == name) return true;
  }
  return false;
}

}  // namespace

extern "C" SST_EXPORT int private_data_read(const char* name, char* buf, int size, int* len) {
  if (!valid_name(name) || buf == nullptr || size <= 0) return -1;
  for (const auto& [key, value] : load()) {
    if (key != name) continue;
    const std::size_t n = std::min(value.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buf, value.data(), n);
    buf[n] = '\0';
    if (len != nullptr) *len = static_cast<int>(n);
    return 0;
  }
  return -1;
}

extern "C" SST_EXPORT int private_data_write(const char* name, const char* value, int len) {
  if (!valid_name(name) || value == nullptr || len < 0) return -1;
  if (write_refused(name)) return -1;
  Entries entries = load();
  std::string text(value, static_cast<std::size_t>(len));
  bool replaced = false;
  for (auto& entry : entries) {
    if (entry.first == name) {
      entry.second = text;
      replaced = true;
    }
  }
  if (!replaced) entries.emplace_back(name, text);
  return save(entries) ? 0 : -1;
}
