// csvc_dump: prints a host directory store file (csvc.dat pulled off a
// box) with the library's own routines: header, whether the CRC holds, and
// every entry with its type name, protocol, port, host and flags.
#include "hostdir_int.h"

#include <stb/cli.h>
#include <stb/platform.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr stb::cli::Tool kTool{
    "csvc_dump",
    "usage: csvc_dump [FILE]\n"
    "\n"
    "Prints a host directory store file as the library reads it: its header,\n"
    "whether its CRC holds, and every entry. FILE \"-\" is standard input; without\n"
    "FILE, the box's store (under STB_ROOT when set). Exits 1 when the library\n"
    "would ignore the file.\n"
    "\n"
    "  -h, --help   this text\n"
    "  --version    the tool's version\n"};

constexpr const char* kProtocols[] = {"tcp", "udp", "http", "https", "ftp", "proto5", "proto6", "proto7"};

std::string flag_names(uint32_t bits) {
  static constexpr struct {
    uint32_t flag;
    const char* name;
  } kFlags[] = {{CSVC_F_USR, "USR"}, {CSVC_F_DEFAULT, "DEFAULT"}, {CSVC_F_NVM, "NVM"},
                {CSVC_F_DOWNLOAD, "DOWNLOAD"}, {CSVC_F_WORK, "WORK"}};
  std::string out;
  for (const auto& f : kFlags) {
    if (!hostdir::has(bits, f.flag)) continue;
    if (!out.empty()) out += '|';
    out += f.name;
  }
  return out.empty() ? "-" : out;
}

uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

}  // namespace

int main(int argc, char** argv) {
  const char* given = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    stb::cli::help_or_version(kTool, arg);
    if (arg[0] == '-' && arg[1] != '\0') stb::cli::usage_error(kTool, "unknown option: %s", arg);
    if (given != nullptr) stb::cli::usage_error(kTool, "one store file at most: %s", arg);
    given = arg;
  }
  const std::string path =
      given != nullptr ? given : stb::BoxPath("/data/data/com.example.quorel/csvc.dat").c_str();
  const char* shown = stb::cli::is(path.c_str(), "-") ? "standard input" : path.c_str();
  FILE* f = stb::cli::open_input(path.c_str());
  if (f == nullptr) stb::cli::fail(kTool, "cannot open %s: %s", path.c_str(), std::strerror(errno));
  std::vector<uint8_t> file;
  uint8_t chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) file.insert(file.end(), chunk, chunk + n);
  const bool read = std::ferror(f) == 0;
  const int read_errno = errno;
  if (f != stdin) std::fclose(f);
  if (!read) stb::cli::fail(kTool, "cannot read %s: %s", shown, std::strerror(read_errno));

  std::printf("%s: %zu bytes\n", shown, file.size());
  if (file.size() < 8) {
    std::printf("  too short for the 8-byte header: the library ignores this file\n");
    stb::cli::fail(kTool, "%s: too short for the 8-byte header", shown);
  }
  const uint32_t packed = be16(&file[0]);
  const uint32_t raw = be16(&file[2]);
  const uint32_t crc = be16(&file[4]) << 16 | be16(&file[6]);
  const uint32_t n = packed != 0 ? packed : raw;
  std::printf("  compressed length %u, raw length %u, CRC 0x%08x\n", packed, raw, crc);
  if (raw == 0 || file.size() < 8 + n) {
    std::printf("  the header announces more than the file holds: the library ignores this file\n");
    stb::cli::fail(kTool, "%s: the header announces more than the file holds", shown);
  }
  std::vector<uint8_t> area(file.begin() + 8, file.begin() + 8 + n);
  qvcsvc_nvm_crypt(area.data(), area.data(), n - n % 16, 0);
  std::vector<uint8_t> content(raw);
  if (packed != 0) {
    qvcsvc_uncompress(area.data(), static_cast<int32_t>(packed), content.data(), static_cast<int32_t>(raw));
  } else {
    content = area;
  }
  const uint32_t actual = qvcsvc_crc32(content.data(), static_cast<int32_t>(raw));
  const bool crc_ok = actual == crc;
  std::printf("  CRC %s", crc_ok ? "holds" : "does not hold");
  if (!crc_ok) std::printf(" (content gives 0x%08x): the library ignores this file", actual);
  std::printf("\n");

  // Entries as the loader reads them: 4-byte word, host, terminator.
  size_t off = 0;
  int count = 0;
  while (content.size() - off > 6) {
    const uint8_t* text = content.data() + off + 4;
    const auto* end = static_cast<const uint8_t*>(std::memchr(text, 0, content.size() - off - 4));
    const size_t len = end != nullptr ? static_cast<size_t>(end - text) : 0;
    if (len == 0 || len > CSVC_HOST_MAX) {
      std::printf("  malformed entry at offset %zu: the loader stops here\n", off);
      break;
    }
    HostRecord r{};
    std::memcpy(&r, content.data() + off, len + 5);
    off += len + 5;
    const uint32_t type = hostdir::type_of(r);
    const char* type_name = type <= CSVC_TYPE_MAX ? gs_qvcsvc_map[type].key : "(invalid type)";
    std::printf("  %-12s %-6s %5u  %-35s %s%s\n", type_name, kProtocols[hostdir::protocol_of(r)],
                hostdir::port_of(r), r.host, flag_names(r.bits).c_str(),
                hostdir::is_live(r) ? "" : "  (not live: not loaded)");
    ++count;
  }
  std::printf("  %d entr%s\n", count, count == 1 ? "y" : "ies");
  if (!crc_ok) stb::cli::fail(kTool, "%s: the CRC does not hold", shown);
  return 0;
}
