// provision_seal: seals and opens provisioning envelope messages with this
// build's envelope key, for factory engineers.
//
//   provision_seal seal [--hex] [FILE]   text (at most 511 bytes) -> framed sealed message
//   provision_seal open [--hex] [FILE]   framed sealed message -> text
//
// Input comes from FILE ("-" or none: standard input), output goes to
// standard output. With --hex the framed message is written (seal) or read
// (open) as hexadecimal digits instead of raw bytes.
#include "envelope.h"

#include <stb/cli.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace stb::provision;

constexpr stb::cli::Tool kTool{
    "provision_seal",
    "usage: provision_seal seal|open [--hex] [FILE]\n"
    "  seal     text (at most 511 bytes) -> framed sealed message\n"
    "  open     framed sealed message -> text\n"
    "  --hex    the framed message as hexadecimal digits instead of raw bytes\n"
    "  FILE     the input (\"-\" or none: standard input); output on standard output\n"
    "  --help, --version\n"};

// No envelope is anywhere near this large: reading stops there.
constexpr std::size_t kInputMax = 1 << 20;

// Returns false on a read error alone: input past kInputMax is cut short and still counts as read.
// The limit is tested after the append, so out can end up to one buffer beyond it.
bool read_all(FILE* in, std::string& out) {
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    out.append(buf, n);
    if (out.size() > kInputMax) break;
  }
  return std::ferror(in) == 0;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal digits, white space between them ignored.
bool from_hex(const std::string& text, std::string& out) {
  // Holds the first digit of a pair until the second arrives, -1 meaning none is waiting. For "4
  // F" it becomes 4, the space is skipped, and 4 << 4 | 15 appends the byte 0x4f.
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) continue;
    const int v = nibble(c);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  // A digit still waiting means an odd count, which is refused. Empty input succeeds with no
  // bytes, and open_message then stops it at the header check.
  return high < 0;
}

// Relies on stb::cli::fail not returning: the copy below has no other bound than the size check.
void seal_text(const std::string& input, const char* name, bool hex) {
  if (input.size() > kSealedMax - 1) {
    stb::cli::fail(kTool, "%s: text of %zu bytes, at most %zu fit a message", name, input.size(), kSealedMax - 1);
  }
  // Zero-filled and longer than the longest accepted text by kBlock + 1 bytes, so zeros follow the
  // text handed to seal().
  unsigned char text[kSealedMax + kBlock] = {};
  std::memcpy(text, input.data(), input.size());
  unsigned char frame[kFrameMax] = {};
  // Sealing straight into the space behind the header keeps the frame in one piece. The header
  // comes second because the sealed length is known only from the result.
  const int32_t n = seal(text, static_cast<int32_t>(input.size()), frame + kFrameHeader);
  put_frame_length(frame, static_cast<std::size_t>(n));
  const std::size_t total = kFrameHeader + static_cast<std::size_t>(n);
  if (hex) {
    // The bytes are unsigned, so each prints as exactly two digits, 10 as "0a", which from_hex can
    // pair up again.
    for (std::size_t i = 0; i < total; ++i) std::printf("%02x", frame[i]);
    std::printf("\n");
  } else {
    std::fwrite(frame, 1, total, stdout);
  }
}

// Decodes the digits first when hex is set, so the frame checks below work on raw bytes in both
// modes.
void open_message(const std::string& input, const char* name, bool hex) {
  std::string message;
  if (!hex) {
    message = input;
  } else if (!from_hex(input, message)) {
    stb::cli::fail(kTool, "%s: not pairs of hexadecimal digits", name);
  }
  // Must come before frame_length(), which reads the header, and before the subtraction below,
  // which would wrap on a shorter message.
  if (message.size() < kFrameHeader) stb::cli::fail(kTool, "%s: no frame header", name);
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  const std::size_t n = frame_length(bytes);
  // Bytes after the frame are accepted and ignored; a frame that claims more bytes than are
  // present is refused.
  if (n > kSealedMax || n > message.size() - kFrameHeader) {
    stb::cli::fail(kTool, "%s: frame of %zu sealed bytes, %zu present, at most %zu allowed", name, n,
                   message.size() - kFrameHeader, kSealedMax);
  }
  unsigned char opened[kSealedMax + 1] = {};
  const int32_t len = open(bytes + kFrameHeader, static_cast<int32_t>(n), opened);
  // Written by length, so a zero byte inside the text does not cut the output. The newline is not
  // part of the message: sealing this output again would include it.
  std::fwrite(opened, 1, static_cast<std::size_t>(len), stdout);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const char* command = nullptr;
  const char* file = nullptr;
  bool hex = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    stb::cli::help_or_version(kTool, arg);
    if (stb::cli::is(arg, "--hex")) {
      hex = true;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      // A lone "-" does not end up here; it goes on as a positional argument and, in the FILE
      // place, means standard input.
      stb::cli::usage_error(kTool, "unknown option: %s", arg);
    } else if (command == nullptr) {
      if (!stb::cli::is(arg, "seal") && !stb::cli::is(arg, "open")) {
        stb::cli::usage_error(kTool, "unknown command (seal or open): %s", arg);
      }
      // The first positional argument is the command and the second the file, while --hex may
      // stand before, between or after them.
      command = arg;
    } else if (file == nullptr) {
      file = arg;
    } else {
      stb::cli::usage_error(kTool, "one FILE only, a second one given: %s", arg);
    }
  }
  if (command == nullptr) stb::cli::usage_error(kTool, "no command given (seal or open)");
  if (file == nullptr) file = "-";

  const char* name = stb::cli::is(file, "-") ? "standard input" : file;
  FILE* in = stb::cli::open_input(file);
  if (in == nullptr) stb::cli::fail(kTool, "cannot open %s: %s", name, std::strerror(errno));
  std::string input;
  const bool read = read_all(in, input);
  // Saved at once, because fclose() may change errno before the message is built.
  const int read_errno = errno;
  if (in != stdin) std::fclose(in);
  if (!read) stb::cli::fail(kTool, "cannot read %s: %s", name, std::strerror(read_errno));

  if (stb::cli::is(command, "seal")) {
    seal_text(input, name, hex);
  } else {
    open_message(input, name, hex);
  }
  return 0;
}
