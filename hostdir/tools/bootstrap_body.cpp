// Operator's tool for bootstrap servers: seals a readable JSON host list
// into the body a bootstrap server serves for GET /baseurls, and reads such
// a body back. The sealer refuses a document from which a box would take no
// host: a server serving it would keep every box asking.
#include <stb/cli.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "body_codec.h"

namespace {

constexpr stb::cli::Tool kTool{
    "hostdir_bootstrap_body",
    "usage: hostdir_bootstrap_body encode [FILE]   JSON host list to body\n"
    "       hostdir_bootstrap_body decode [FILE]   body to JSON host list\n"
    "\n"
    "encode seals the JSON document under the response key into the hexadecimal\n"
    "body a bootstrap server serves for GET /baseurls (on standard output, without\n"
    "a line end), once the box's own decoding of it yields hosts: it refuses a\n"
    "document every box would ignore, and says on standard error how many hosts of\n"
    "each service type a box takes from it. decode reads a body back into the JSON\n"
    "document. FILE \"-\" or no FILE: standard input.\n"
    "\n"
    "  -h, --help   this text\n"
    "  --version    the tool's version\n"};

bool read_all(FILE* in, std::string* out) {
  char chunk[4096];
  // Appends by count, so zero bytes in the input are kept. fread gives 0 both at the end and on an
  // error; ferror tells them apart.
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) out->append(chunk, n);
  return std::ferror(in) == 0;
}

// Sums the table's hosts by type rather than using `accepted`, and leaves type 0 out of both the
// line and the total. Two types with 2 and 1 hosts give a total of 3, with the two counts
// separated by a comma.
void report(const hostdir::tools::BoxTakes& takes) {
  std::string line;
  uint32_t total = 0;
  for (uint32_t t = 1; t < CSVC_TYPE_COUNT; ++t) {
    if (takes.hosts[t] == 0) continue;
    if (!line.empty()) line += ", ";
    line += gs_qvcsvc_map[t].key;
    line += ' ';
    line += std::to_string(takes.hosts[t]);
    total += takes.hosts[t];
  }
  // Goes to standard error because standard output carries the body.
  std::fprintf(stderr, "%s: a box takes %u host%s: %s\n", kTool.name, total, total == 1 ? "" : "s",
               line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // A pass of its own, so that --help is honoured even behind an argument the next loop would
  // refuse.
  for (int i = 1; i < argc; ++i) stb::cli::help_or_version(kTool, argv[i]);
  const char* command = nullptr;
  const char* path = "-";
  bool have_path = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A lone "-" passes, since it names standard input.
    if (arg[0] == '-' && arg[1] != '\0') stb::cli::usage_error(kTool, "unknown option: %s", arg);
    if (command == nullptr) {
      if (!stb::cli::is(arg, "encode") && !stb::cli::is(arg, "decode"))
        stb::cli::usage_error(kTool, "unknown command: %s", arg);
      command = arg;
    } else if (!have_path) {
      path = arg;
      have_path = true;
    } else {
      stb::cli::usage_error(kTool, "one FILE at most: %s", arg);
    }
  }
  if (command == nullptr) stb::cli::usage_error(kTool, "%s", "no command: encode or decode");
  const bool encode = stb::cli::is(command, "encode");

  const char* shown = stb::cli::is(path, "-") ? "standard input" : path;
  FILE* in = stb::cli::open_input(path);
  if (in == nullptr) stb::cli::fail(kTool, "cannot open %s: %s", path, std::strerror(errno));
  std::string input;
  const bool read = read_all(in, &input);
  // Saved at once, because fclose may overwrite errno before the message is made.
  const int read_errno = errno;
  if (in != stdin) std::fclose(in);
  if (!read) stb::cli::fail(kTool, "cannot read %s: %s", shown, std::strerror(read_errno));

  std::string error;
  if (!encode) {
    const std::string json = hostdir::tools::decode_body(input, &error);
    // Decoded JSON text has at least one character, so an empty result can stand for failure.
    if (json.empty()) stb::cli::fail(kTool, "%s: %s", shown, error.c_str());
    std::printf("%s\n", json.c_str());
    return 0;
  }
  const std::string body = hostdir::tools::encode_body(input, &error);
  if (body.empty()) stb::cli::fail(kTool, "%s: %s", shown, error.c_str());
  // Decoded back the box's way: what is sealed is what a box reads.
  hostdir::tools::BoxTakes takes;
  // The check comes before any output, so a refused document leaves standard output empty.
  if (!hostdir::tools::box_takes(body, &takes)) stb::cli::fail(kTool, "out of memory");
  // The reason is sought in the input text, not in the sealed body; encode_body has already parsed
  // that same text.
  if (takes.accepted == 0)
    stb::cli::fail(kTool, "%s: a box would take no host from it: %s", shown,
                   hostdir::tools::ignored_because(input).c_str());
  report(takes);
  // Written by length and without a line end, unlike the decoded document above.
  std::fwrite(body.data(), 1, body.size(), stdout);
  // Output may sit in the stdio buffer until now; without the flush, a full disk could go
  // unnoticed and the tool would still return 0.
  if (std::fflush(stdout) != 0) stb::cli::fail(kTool, "cannot write the body: %s", std::strerror(errno));
  return 0;
}
