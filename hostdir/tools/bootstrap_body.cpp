// Operator's tool for bootstrap servers: turns a readable JSON host list
// into the body a bootstrap server serves for GET /baseurls, and reads such
// a body back.
//
//   hostdir_bootstrap_body encode [FILE]   JSON document -> hexadecimal body
//   hostdir_bootstrap_body decode [FILE]   hexadecimal body -> JSON document
//
// FILE defaults to standard input; the result goes to standard output. The
// body is written without a line end, as it goes on the wire.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "body_codec.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: hostdir_bootstrap_body encode [FILE]   JSON host list to body\n"
               "       hostdir_bootstrap_body decode [FILE]   body to JSON host list\n");
  return 2;
}

bool read_input(const char* path, std::string* out) {
  if (path == nullptr || std::strcmp(path, "-") == 0) {
    *out = std::string(std::istreambuf_iterator<char>(std::cin), {});
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  *out = std::string(std::istreambuf_iterator<char>(in), {});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return usage();
  const bool encode = std::strcmp(argv[1], "encode") == 0;
  if (!encode && std::strcmp(argv[1], "decode") != 0) return usage();
  const char* path = argc == 3 ? argv[2] : nullptr;
  std::string input;
  if (!read_input(path, &input)) {
    std::fprintf(stderr, "hostdir_bootstrap_body: cannot read %s\n", path);
    return 1;
  }
  std::string error;
  const std::string out = encode ? hostdir::tools::encode_body(input, &error)
                                 : hostdir::tools::decode_body(input, &error);
  if (out.empty()) {
    std::fprintf(stderr, "hostdir_bootstrap_body: %s\n", error.c_str());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (!encode) std::fputc('\n', stdout);
  return 0;
}
