// provision_seal: seals and opens provisioning envelope messages with this
// build's envelope key, for factory engineers.
//
//   provision_seal seal [--hex] [FILE]   text (at most 511 bytes) -> framed sealed message
//   provision_seal open [--hex] [FILE]   framed sealed message -> text
//
// Input comes from FILE or standard input, output goes to standard output.
// With --hex the framed message is written (seal) or read (open) as
// hexadecimal digits instead of raw bytes.
#include "envelope.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace stb::provision;

bool read_all(const char* file, std::string& out) {
  FILE* in = file != nullptr ? std::fopen(file, "rb") : stdin;
  if (in == nullptr) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    out.append(buf, n);
    if (out.size() > 1 << 20) break;  // no envelope is that large
  }
  const bool ok = std::ferror(in) == 0;
  if (in != stdin) std::fclose(in);
  return ok;
}

bool from_hex(const std::string& text, std::string& out) {
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
      digits += c;
    } else if (std::isspace(static_cast<unsigned char>(c)) == 0) {
      return false;
    }
  }
  if (digits.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: provision_seal seal|open [--hex] [FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  bool hex = false;
  const char* file = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hex") == 0) {
      hex = true;
    } else if (file == nullptr && argv[i][0] != '-') {
      file = argv[i];
    } else {
      return usage();
    }
  }
  std::string input;
  if (!read_all(file, input)) {
    std::fprintf(stderr, "provision_seal: cannot read %s\n", file != nullptr ? file : "standard input");
    return 1;
  }

  if (mode == "seal") {
    if (input.size() > kSealedMax - 1) {
      std::fprintf(stderr, "provision_seal: text of %zu bytes, at most %zu fit a message\n", input.size(),
                   kSealedMax - 1);
      return 1;
    }
    unsigned char text[kSealedMax + kBlock] = {};
    std::memcpy(text, input.data(), input.size());
    unsigned char frame[kFrameMax] = {};
    const int32_t n = seal(text, static_cast<int32_t>(input.size()), frame + kFrameHeader);
    put_frame_length(frame, static_cast<std::size_t>(n));
    const std::size_t total = kFrameHeader + static_cast<std::size_t>(n);
    if (hex) {
      for (std::size_t i = 0; i < total; ++i) std::printf("%02x", frame[i]);
      std::printf("\n");
    } else {
      std::fwrite(frame, 1, total, stdout);
    }
    return 0;
  }
  if (mode == "open") {
    std::string message;
    if (hex) {
      if (!from_hex(input, message)) {
        std::fprintf(stderr, "provision_seal: input is not hexadecimal\n");
        return 1;
      }
    } else {
      message = input;
    }
    if (message.size() < kFrameHeader) {
      std::fprintf(stderr, "provision_seal: no frame header\n");
      return 1;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    const std::size_t n = frame_length(bytes);
    if (n > kSealedMax || n > message.size() - kFrameHeader) {
      std::fprintf(stderr, "provision_seal: frame of %zu sealed bytes, %zu present, at most %zu allowed\n", n,
                   message.size() - kFrameHeader, kSealedMax);
      return 1;
    }
    unsigned char opened[kSealedMax + 1] = {};
    const int32_t len = open(bytes + kFrameHeader, static_cast<int32_t>(n), opened);
    std::fwrite(opened, 1, static_cast<std::size_t>(len), stdout);
    std::printf("\n");
    return 0;
  }
  return usage();
}
