/*
 * Turns the configuration text into a checked Config in two stages. First a loop reads it line by
 * line, remembering the current section and adding each setting to the entry that section's header
 * opened, so a setting's meaning depends on the header above it. Then the checks that depend on
 * several lines run, such as references between sections and overlapping MAC ranges, so sections
 * may stand in any order. Everything is built in a local Config that is moved to the caller only
 * at the end, so a failed load leaves the caller's object untouched.
 */
#include "config.h"

#include <stb/cli.h>
#include <stb/hex.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

namespace stb::factory {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The casts to unsigned char, here and in name_ok, are needed because the ctype functions are
// undefined for negative values, which a plain char above 127 can have. A string of spaces only
// gives an empty one.
std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool name_ok(const std::string& s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

bool number(const std::string& v, uint64_t lo, uint64_t hi, uint64_t* out) {
  return stb::cli::parse_number(v.c_str(), lo, hi, out);
}

// The section the reader is in. Reading starts in kMain and no header leads back to it, so general
// settings must come before the first section.
enum class Section { kMain, kPlatform, kSerial, kPool, kModel };

}  // namespace

uint64_t MacPool::size() const {
  uint64_t n = 0;
  // Both ends belong to a range, hence the + 1: first 0x10 and last 0x1f count 16 addresses.
  for (const MacRange& r : ranges) n += r.last - r.first + 1;
  return n;
}

bool parse_mac(const std::string& text, uint64_t* out) {
  // Exactly 12 digits make 48 bits, so the length test also refuses forms with separators, such as
  // colons.
  return text.size() == 12 && stb::parse_hex(text.c_str(), 12, out);
}

std::string mac_text(uint64_t mac) {
  char buf[16];
  // The mask keeps the text at 12 digits; with the closing zero that is 13 bytes, within the
  // buffer.
  std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(mac & 0xffffffffffffULL));
  return buf;
}

const ModelRule* Config::rule_for(const std::string& model) const {
  const ModelRule* any = nullptr;
  for (const ModelRule& r : models) {
    if (r.model == model) return &r;
    // The wildcard is only remembered, not returned, so a model's own section wins even when
    // "[model *]" stands earlier in the file.
    if (r.model == "*") any = &r;
  }
  return any;
}

// The result, like that of pool() and rule_for(), points into this Config's vector, so adding
// entries or destroying the Config invalidates it.
const SerialScheme* Config::serial(const std::string& name) const {
  for (const SerialScheme& s : serials) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const MacPool* Config::pool(const std::string& name) const {
  for (const MacPool& p : pools) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

bool load_config(const char* path, bool need_key, Config* out, std::string* error) {
  Config c;
  c.path = path;
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path, "re"));
  if (!f) {
    *error = std::string(path) + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // The mode is taken from the open descriptor rather than the path, so the permission check
  // further down concerns the very file being read, even if the path is replaced meanwhile.
  if (::fstat(fileno(f.get()), &st) != 0) {
    *error = std::string(path) + ": " + std::strerror(errno);
    return false;
  }
  bool have_key = false;
  int key_line = 0;
  Section section = Section::kMain;
  // Returns false so that a caller can set the message and leave in one statement; bad and whole
  // work the same way.
  auto fail = [&](int line, const std::string& why) {
    *error = std::string(path) + ":" + std::to_string(line) + ": " + why;
    return false;
  };
  char buf[1024];
  int line_no = 0;
  while (std::fgets(buf, sizeof buf, f.get()) != nullptr) {
    ++line_no;
    const std::size_t got = std::strlen(buf);
    // fgets stores at most 1023 characters. A full buffer without a newline means the line may go
    // on, and its remainder would otherwise be parsed as a separate line.
    if (got == sizeof buf - 1 && buf[got - 1] != '\n') return fail(line_no, "line longer than 1022 characters");
    std::string line(buf);
    const std::size_t hash = line.find('#');
    // There is no quoting: a '#' anywhere starts a comment, so no value can contain one.
    if (hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']') return fail(line_no, "a section is \"[kind name]\": " + line);
      // The length cannot underflow: a lone "[" has already failed the test for a closing bracket,
      // so the line has at least two characters.
      const std::string inner = trim(line.substr(1, line.size() - 2));
      // Splits at the first blank: "pool a b" gives kind "pool" and name "a b", which name_ok then
      // refuses for its space.
      const std::size_t space = inner.find_first_of(" \t");
      const std::string kind = inner.substr(0, space);
      const std::string name = space == std::string::npos ? "" : trim(inner.substr(space));
      const bool any_model = kind == "model" && name == "*";
      if (!any_model && !name_ok(name, 40)) {
        return fail(line_no, "a section needs a name of letters, digits, '-', '_' or '.': " + line);
      }
      if (kind == "platform") {
        for (const ChipForm& p : c.platforms) {
          if (p.platform == name) return fail(line_no, "platform " + name + " twice");
        }
        section = Section::kPlatform;
        c.platforms.push_back(ChipForm{name, {}});
      } else if (kind == "serial") {
        if (c.serial(name) != nullptr) return fail(line_no, "serial scheme " + name + " twice");
        section = Section::kSerial;
        // The width and first value are spelled out here and repeat the defaults in SerialScheme,
        // so a change to one must be made in both.
        c.serials.push_back(SerialScheme{name, "", 6, 1});
      } else if (kind == "pool") {
        if (c.pool(name) != nullptr) return fail(line_no, "pool " + name + " twice");
        section = Section::kPool;
        c.pools.push_back(MacPool{name, {}, 0});
      } else if (kind == "model") {
        for (const ModelRule& m : c.models) {
          if (m.model == name) return fail(line_no, "model " + name + " twice");
        }
        section = Section::kModel;
        c.models.push_back(ModelRule{name, "", ""});
      } else {
        return fail(line_no, "unknown section kind \"" + kind + "\" (platform, serial, pool or model)");
      }
      continue;
    }
    // Only the first '=' separates, so a value may hold more: "database = postgresql:host=db"
    // keeps "postgresql:host=db" whole.
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) return fail(line_no, "expected \"key = value\": " + line);
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    uint64_t n = 0;
    auto bad = [&](const std::string& what) { return fail(line_no, key + " takes " + what + ": " + value); };
    switch (section) {
      case Section::kMain:
        if (key == "listen" || key == "metrics_listen") {
          if (value.empty()) return bad("an address");
          (key == "listen" ? c.listen : c.metrics_listen) = value;
        } else if (key == "port" || key == "metrics_port") {
          if (!number(value, 0, 65535, &n)) return bad("a number from 0 (any free port) to 65535");
          (key == "port" ? c.port : c.metrics_port) = static_cast<uint16_t>(n);
        } else if (key == "metrics") {
          if (value != "on" && value != "off") return bad("on or off");
          c.metrics = value == "on";
        } else if (key == "envelope_key_hex") {
          if (value.size() != 2 * kKeyBytes) return bad("32 hexadecimal digits");
          for (std::size_t i = 0; i < kKeyBytes; ++i) {
            const int hi = stb::hex_value(value[2 * i]), lo = stb::hex_value(value[2 * i + 1]);
            if (hi < 0 || lo < 0) return bad("32 hexadecimal digits");
            // Two digits make a byte, the high one first: "a5" gives 10 << 4 | 5 = 165.
            c.key.bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
          }
          have_key = true;
          key_line = line_no;
        } else if (key == "database") {
          // rfind with position 0 can match only at the start, which makes it a prefix test.
          if (value.rfind("sqlite:", 0) != 0 && value.rfind("postgresql:", 0) != 0) {
            return bad("sqlite:PATH or postgresql:CONNINFO");
          }
          c.database = value;
        } else if (key == "instance") {
          if (!name_ok(value, 40)) return bad("a name of letters, digits, '-', '_' or '.'");
          c.instance = value;
        } else if (key == "workers") {
          if (!number(value, 1, 64, &n)) return bad("a number from 1 to 64");
          c.workers = static_cast<int>(n);
        } else if (key == "max_connections") {
          if (!number(value, 1, 4096, &n)) return bad("a number from 1 to 4096");
          c.max_connections = static_cast<int>(n);
        } else if (key == "request_timeout") {
          if (!number(value, 1, 600, &n)) return bad("seconds from 1 to 600");
          c.request_timeout_s = static_cast<int>(n);
        } else {
          return fail(line_no, "unknown setting \"" + key + "\"");
        }
        break;
      case Section::kPlatform: {
        if (key != "csid_digits") return fail(line_no, "a platform takes csid_digits, not \"" + key + "\"");
        // back() is the entry of the current section, and it exists because section changes only
        // together with a push_back. The other section kinds rely on the same pairing.
        ChipForm& p = c.platforms.back();
        std::size_t at = 0;
        // For "16,32" the pieces are 16 (at 0, comma at 2) and 32 (at 3, end at 5), then at
        // becomes 6 and the loop ends. The <= lets an empty piece after a trailing comma reach
        // number() instead of being dropped silently.
        while (at <= value.size()) {
          std::size_t comma = value.find(',', at);
          if (comma == std::string::npos) comma = value.size();
          if (!number(trim(value.substr(at, comma - at)), 1, 59, &n)) return bad("counts of digits from 1 to 59, as 16,32");
          p.lengths.push_back(static_cast<std::size_t>(n));
          at = comma + 1;
        }
        break;
      }
      case Section::kSerial: {
        SerialScheme& s = c.serials.back();
        if (key == "prefix") {
          if (!value.empty() && !name_ok(value, 20)) return bad("at most 20 letters, digits, '-', '_' or '.'");
          s.prefix = value;
        } else if (key == "width") {
          if (!number(value, 1, 18, &n)) return bad("a number from 1 to 18");
          s.width = static_cast<int>(n);
        } else if (key == "first") {
          if (!number(value, 0, 999999999999999999ULL, &n)) return bad("a number");
          s.first = n;
        } else {
          return fail(line_no, "a serial scheme takes prefix, width or first, not \"" + key + "\"");
        }
        break;
      }
      case Section::kPool: {
        MacPool& p = c.pools.back();
        if (key == "range") {
          const std::size_t dash = value.find('-');
          MacRange r;
          if (dash == std::string::npos || !parse_mac(trim(value.substr(0, dash)), &r.first) ||
              !parse_mac(trim(value.substr(dash + 1)), &r.last) || r.last < r.first) {
            return bad("FIRST-LAST, two addresses of 12 hexadecimal digits, FIRST not above LAST");
          }
          // Ranges add up when the key is repeated, whereas a repeated warn_below replaces the
          // earlier value.
          p.ranges.push_back(r);
        } else if (key == "warn_below") {
          if (!number(value, 0, 0xffffffffffffULL, &n)) return bad("a number");
          p.warn_below = n;
        } else {
          return fail(line_no, "a pool takes range or warn_below, not \"" + key + "\"");
        }
        break;
      }
      case Section::kModel: {
        ModelRule& m = c.models.back();
        if (key == "serial") {
          m.serial = value;
        } else if (key == "pool") {
          m.pool = value;
        } else {
          return fail(line_no, "a model takes serial or pool, not \"" + key + "\"");
        }
        break;
      }
    }
  }
  // fgets returns null both at the end and on a read error; without this test a partly read file
  // could pass as complete.
  if (std::ferror(f.get())) {
    *error = std::string(path) + ": " + std::strerror(errno);
    return false;
  }
  // The checks that need the whole file.
  auto whole = [&](const std::string& why) {
    *error = std::string(path) + ": " + why;
    return false;
  };
  if (c.database.empty()) return whole("no database setting (database = sqlite:PATH or postgresql:CONNINFO)");
  // A caller that does not need the key is spared both its presence and the file mode check.
  if (need_key) {
    if (!have_key) return whole("no envelope_key_hex setting");
    // Any read or write bit for group or others refuses the file: 0640 fails, 0600 passes.
    if ((st.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      *error = std::string(path) + ":" + std::to_string(key_line) + ": holds the envelope key but its mode is " +
               mode + ": other users may read or change it (chmod 600)";
      return false;
    }
  }
  for (const ChipForm& p : c.platforms) {
    if (p.lengths.empty()) return whole("platform " + p.platform + " has no csid_digits");
  }
  for (const SerialScheme& s : c.serials) {
    uint64_t limit = 1;
    // Computes 10 to the power of width, the first value with too many digits: width 3 gives 1000,
    // so first may be 999 but not 1000. The largest width, 18, still fits in 64 bits.
    for (int i = 0; i < s.width; ++i) limit *= 10;
    if (s.first >= limit) return whole("serial scheme " + s.name + ": first does not fit its width");
  }
  // Ranges of all pools go into one list, so an address shared by two pools is found as well as
  // one repeated within a pool. The pool name travels along for the message.
  std::vector<std::pair<MacRange, std::string>> all;
  for (const MacPool& p : c.pools) {
    if (p.ranges.empty()) return whole("pool " + p.name + " has no range");
    for (const MacRange& r : p.ranges) all.emplace_back(r, p.name);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first.first < b.first.first; });
  // Once sorted by first address, comparing neighbours is enough: if each range starts after the
  // previous one ends, no two can meet. Ends are inclusive, so an equal address already counts as
  // overlap.
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i].first.first <= all[i - 1].first.last) {
      return whole("MAC ranges overlap: " + mac_text(all[i - 1].first.first) + "-" + mac_text(all[i - 1].first.last) +
                   " (pool " + all[i - 1].second + ") and " + mac_text(all[i].first.first) + "-" +
                   mac_text(all[i].first.last) + " (pool " + all[i].second + ")");
    }
  }
  for (MacPool& p : c.pools) {
    // The overlap check sorted copies, so each pool's own list still has to be put in ascending
    // order here.
    std::sort(p.ranges.begin(), p.ranges.end(), [](const MacRange& a, const MacRange& b) { return a.first < b.first; });
  }
  for (const ModelRule& m : c.models) {
    // A model section that leaves out serial or pool fails here too: its reference stays empty,
    // and no section can have an empty name.
    if (c.serial(m.serial) == nullptr) return whole("model " + m.model + ": no serial scheme \"" + m.serial + "\"");
    if (c.pool(m.pool) == nullptr) return whole("model " + m.model + ": no pool \"" + m.pool + "\"");
  }
  // Done after reading because listen may be set on a line below metrics_listen.
  if (c.metrics_listen.empty()) c.metrics_listen = c.listen;
  if (c.instance.empty()) {
    char host[256] = {};
    // The size passed leaves the last byte of the zeroed array alone, so a name cut short is still
    // terminated.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "provisiond");
    c.instance = host;
  }
  *out = std::move(c);
  return true;
}

}  // namespace stb::factory
