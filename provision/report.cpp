// The device information report and its helpers: chip-information lookup,
// white-space trimming and the two MAC address forms.
#include "box_interface.h"
#include "build_values.h"
#include "provision_int.h"

#include <provision/provision.h>
#include <stb/debug_log.h>
#include <stb/export.h>
#include <stb/io.h>
#include <stb/platform.h>
#include <stb/unique_fd.h>

#include <stb/log.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace stb::provision {
namespace {

constexpr char kCpuinfoTag[] = "bexil_cpuinfo";
constexpr int kChipLimit = 60;
constexpr std::size_t kChipBuffer = 64;
// Six digit pairs and five separators make 17 characters; the two sizes below count the
// terminator, 17 + 1 and 12 + 1.
constexpr std::size_t kMacText = 17;
constexpr std::size_t kColonSize = 18;
constexpr std::size_t kPlainSize = 13;
// Source lines that the address-file failure is logged under, per kind group.
constexpr int kMacLineFull = 289;
constexpr int kMacLineShort = 416;

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Appends to the report without ever passing its last byte, which stays the
// terminator.
class ReportWriter {
 public:
  // The buffer must arrive zero-filled: put copies no terminator, so the caller's zeros are what
  // end the text.
  explicit ReportWriter(char* buf) : buf_(buf) {}

  bool put(const char* text) {
    const std::size_t n = std::strlen(text);
    // len_ never exceeds kReportMax, so the subtraction cannot wrap. After 500 bytes, 11 more fit;
    // 12 are refused and nothing of them is written.
    if (n > kReportMax - len_) return false;
    std::memcpy(buf_ + len_, text, n);
    len_ += n;
    return true;
  }

  // A value as a JSON string body: quote, backslash and control characters
  // escaped so the server reads what the box holds.
  bool put_escaped(const char* value) {
    char piece[8];
    for (const char* p = value; *p != '\0'; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\') {
        piece[0] = '\\';
        piece[1] = static_cast<char>(c);
        piece[2] = '\0';
      } else if (c < 0x20) {
        std::snprintf(piece, sizeof piece, "\\u%04x", c);
      } else {
        piece[0] = static_cast<char>(c);
        piece[1] = '\0';
      }
      if (!put(piece)) return false;
    }
    return true;
  }

 private:
  char* buf_;
  std::size_t len_ = 0;
};

// The 12 digits of the Ethernet address, or "" when it cannot be had.
void read_mac(char* plain, uint32_t kind) {
  unique_fd fd(box_open(kMacFile, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (kBuild.logs_mac_open_failure) {
      debug_log("csvc", "getLocalInfo", kind == 2 ? kMacLineShort : kMacLineFull, "open mac failed fd = %d \n",
                fd.get());
    }
    return;
  }
  char text[kColonSize] = {};
  std::size_t got = 0;
  // Short reads are joined until 17 characters are in, so a newline after the address is never
  // read. End of file or an error leaves a shorter text, which format_mac refuses by its length.
  while (got < kMacText) {
    const ssize_t r = retry_eintr([&] { return ::read(fd.get(), text + got, kMacText - got); });
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  text[got] = '\0';
  fd.reset();
  // A wrong length makes format_mac return before it touches plain, so the empty result is set
  // here for every failure.
  if (format_mac(text, plain, 0) != 0) plain[0] = '\0';
}

}  // namespace
}  // namespace stb::provision

using namespace stb::provision;

extern "C" STB_EXPORT int32_t getLocalInfo(char* buf, uint32_t kind) {
  // An unknown kind succeeds before buf is looked at, so the caller finds its buffer as it was.
  if (kind > 2) return 0;
  if (buf == nullptr) return -1;
  const bool is_short = kind == 2;
  ReportWriter out(buf);
  if (!out.put("{")) return -1;
  bool first = true;
  for (const Field& field : kFields) {
    if (is_short && !field.in_short) continue;
    if (!first && !out.put(",")) return -1;
    // Cleared only once a field has passed the filter, so skipped fields leave no stray comma.
    first = false;
    if (!out.put("\"") || !out.put(field.key) || !out.put("\":")) return -1;

    // Fresh zeroed buffers for each field keep one field's value from showing up in the next.
    char value[stb::kPropertyValueMax] = {};
    char chip[kChipBuffer] = {};
    char plain[kPlainSize] = {};
    const char* text = value;
    switch (field.source) {
      case Source::property:
        stb::property_get(field.property, value);
        break;
      case Source::manual:
        // kind is at most 2 here, so this is one digit, '0' to '2'.
        value[0] = static_cast<char>('0' + kind);
        break;
      case Source::platform:
        text = kBuild.platform;
        break;
      case Source::chipset:
        text = kBuild.chipset;
        break;
      case Source::csid:
        // The result needs no check: each failure leaves chip empty, and the test after the switch
        // turns that into -1.
        read_cpuinfo(kBuild.chip_entry, chip, kChipLimit);
        text = chip;
        break;
      case Source::mac:
        read_mac(plain, kind);
        text = plain;
        break;
    }
    // One empty value fails the whole report. The fields before it are already in buf, so only the
    // return value tells a complete document from a partial one.
    if (text[0] == '\0') return -1;
    if (!out.put("\"") || !out.put_escaped(text) || !out.put("\"")) return -1;
  }
  return out.put("}") ? 0 : -1;
}

extern "C" STB_EXPORT int32_t read_cpuinfo(const char* name, char* dest, int32_t limit) {
  if (name == nullptr || dest == nullptr || limit <= 0) return -1;
  if (kBuild.logs_cpuinfo) {
    __android_log_print(ANDROID_LOG_ERROR, kCpuinfoTag, "name=%s, max_sz=%d\n", name, limit);
  }
  FILE* file = stb::box_fopen(kBuild.chip_file, "re");
  if (file == nullptr) return -2;
  // Cleared only after the file has opened: -2 leaves dest untouched, while an absent or too long
  // value leaves it empty and still printable by the log below.
  std::memset(dest, 0, static_cast<std::size_t>(limit));
  int32_t result = 0;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    str_trim(line);
    if (line[0] == '\0' || line[0] == '#') continue;
    char* colon = std::strchr(line, ':');
    if (colon == nullptr) continue;
    *colon = '\0';
    // The zero byte put over the first colon splits the line in two, so later colons stay in the
    // value: "a : b:c" gives name "a" and value "b:c".
    if (std::strcmp(str_trim(line), name) != 0) continue;
    const char* value = str_trim(colon + 1);
    const std::size_t n = std::strlen(value);
    // Strictly less, to leave room for the terminator: a limit of 60 takes 59 characters.
    if (n < static_cast<std::size_t>(limit)) {
      std::memcpy(dest, value, n + 1);
      result = static_cast<int32_t>(n);
    } else {
      result = -3;
    }
    // The first entry with this name decides, even when its value did not fit.
    break;
  }
  if (kBuild.logs_cpuinfo) {
    __android_log_print(ANDROID_LOG_ERROR, kCpuinfoTag, "%s=%s\n", name, dest);
  }
  std::fclose(file);
  return result;
}

extern "C" STB_EXPORT char* str_trim_right(char* text) {
  if (text == nullptr) return nullptr;
  std::size_t n = std::strlen(text);
  while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1])) != 0) text[--n] = '\0';
  return text;
}

extern "C" STB_EXPORT char* str_trim_left(char* text) {
  if (text == nullptr) return nullptr;
  if (std::isspace(static_cast<unsigned char>(text[0])) == 0) return text;
  const std::size_t n = std::strlen(text);
  std::size_t skip = 0;
  while (skip < n && std::isspace(static_cast<unsigned char>(text[skip])) != 0) ++skip;
  // The text moves down instead of the pointer moving up, so callers keep their own pointer. For
  // two spaces and "ab", n is 4 and skip 2: two bytes move to the front and the two after them are
  // zeroed.
  std::memmove(text, text + skip, n - skip);
  std::memset(text + (n - skip), 0, skip);
  return text;
}

extern "C" STB_EXPORT char* str_trim(char* text) { return str_trim_left(str_trim_right(text)); }

extern "C" STB_EXPORT int32_t format_mac(char* colon, char* plain, int32_t direction) {
  if (colon == nullptr || plain == nullptr || (direction != 0 && direction != 1)) return -1;
  if (direction == 0) {
    // The bounded length reads at most 18 bytes, even from an unterminated buffer. This return
    // leaves plain as it was.
    if (strnlen(colon, kColonSize) != kMacText) return -2;
    std::size_t digits = 0;
    for (std::size_t i = 0; i < kMacText; ++i) {
      // Separators sit at 2, 5, 8, 11 and 14.
      const bool separator = i % 3 == 2;
      if (separator ? colon[i] != ':' : !is_hex(colon[i])) {
        // Wipes the digits copied so far, so a refused address never leaves part of itself behind.
        std::memset(plain, 0, kPlainSize);
        return separator ? -3 : -4;
      }
      if (!separator) plain[digits++] = colon[i];
    }
    plain[digits] = '\0';
    return 0;
  }
  if (strnlen(plain, kPlainSize) != kPlainSize - 1) return -5;
  // All 12 digits are checked before colon receives any of them.
  for (std::size_t i = 0; i < kPlainSize - 1; ++i) {
    if (!is_hex(plain[i])) {
      std::memset(colon, 0, kColonSize);
      return -6;
    }
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < kPlainSize - 1; i += 2) {
    // The pair at i = 2 puts its colon at index 2 and its digits at 3 and 4; the last pair ends at
    // 16, so the terminator lands at 17. Letter case is kept.
    if (i > 0) colon[out++] = ':';
    colon[out++] = plain[i];
    colon[out++] = plain[i + 1];
  }
  colon[out] = '\0';
  return 0;
}
