// The bootstrap exchange's header parser, called directly on a header as
// the exchange holds it: at most kRequestSize bytes, terminated, in a heap
// copy of exactly that size so ASan sees any read beyond it. The result must
// be that of the header rules read independently: lines end at LF, CR is
// dropped, a line keeps its first kLineSize - 1 characters, the name before
// the first ':' and the value after it lose surrounding whitespace, and the
// last line whose name is Content-Length (any case) gives the length as a
// decimal number saturated to int; 0 when no line names it.
#include "net_int.h"

#include <stb/testing/fuzz.h>

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The length the rules give, and whether any line names Content-Length.
int expected_length(const char* text, bool& named) {
  named = false;
  int length = 0;
  const char* p = text;
  while (*p != '\0') {
    std::string line;
    for (; *p != '\0' && *p != '\n'; ++p) {
      if (*p != '\r' && line.size() < static_cast<size_t>(hostdir::net::kLineSize - 1)) line.push_back(*p);
    }
    if (*p == '\n') ++p;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (strcasecmp(trimmed(line.substr(0, colon)).c_str(), "Content-Length") != 0) continue;
    named = true;
    const long v = std::strtol(trimmed(line.substr(colon + 1)).c_str(), nullptr, 10);
    length = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
  }
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(hostdir::net::kRequestSize)) return 0;
  char* header = static_cast<char*>(std::malloc(size + 1));
  FUZZ_CHECK(header != nullptr, "out of memory");
  if (size > 0) std::memcpy(header, data, size);
  header[size] = '\0';
  const std::string copy(header, size + 1);

  bool named = false;
  const int want = expected_length(header, named);
  const int got = hostdir::net::parse_header(header);
  FUZZ_CHECK(named || got == 0, "no line names Content-Length, yet the length is %d", got);
  FUZZ_CHECK(got == want, "length %d, the header gives %d", got, want);
  FUZZ_CHECK(std::memcmp(copy.data(), header, size + 1) == 0, "the parser changed the header");
  std::free(header);
  return 0;
}
