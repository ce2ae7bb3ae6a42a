// csvc_dump: prints a host directory store file (csvc.dat pulled off a
// box) with the library's own routines: header, whether the CRC holds, and
// every entry with its type name, protocol, port, host and flags.
#include "hostdir_int.h"
#include "store_view.h"

#include <stb/cli.h>
#include <stb/platform.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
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

// Indexed by the 3-bit protocol code, so the eight entries cover every value it can have, and the
// lookup in main needs no range check.
constexpr const char* kProtocols[] = {"tcp", "udp", "http", "https", "ftp", "proto5", "proto6", "proto7"};

// Joins the names of the set flags in table order: USR and WORK together give "USR|WORK". With
// none of them set the result is "-", which keeps the column filled.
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

}  // namespace

int main(int argc, char** argv) {
  const char* given = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Help is looked for in the same loop as the other checks, so arguments count in order: an
    // unknown option ahead of --help is refused first.
    stb::cli::help_or_version(kTool, arg);
    if (arg[0] == '-' && arg[1] != '\0') stb::cli::usage_error(kTool, "unknown option: %s", arg);
    if (given != nullptr) stb::cli::usage_error(kTool, "one store file at most: %s", arg);
    given = arg;
  }
  // The pointer may belong to the temporary BoxPath, which lives only to the end of this
  // declaration; the std::string takes its copy before then.
  const std::string path =
      given != nullptr ? given : stb::BoxPath("/data/data/com.example.quorel/csvc.dat").c_str();
  const char* shown = stb::cli::is(path.c_str(), "-") ? "standard input" : path.c_str();
  FILE* f = stb::cli::open_input(path.c_str());
  if (f == nullptr) stb::cli::fail(kTool, "cannot open %s: %s", path.c_str(), std::strerror(errno));
  std::vector<uint8_t> file;
  const bool read = hostdir::tools::read_all(f, file);
  // Kept before fclose, which may change errno.
  const int read_errno = errno;
  if (f != stdin) std::fclose(f);
  if (!read) stb::cli::fail(kTool, "cannot read %s: %s", shown, std::strerror(read_errno));

  using hostdir::tools::StoreIgnored;
  const hostdir::tools::StoreView store = hostdir::tools::view_store(file.data(), file.size());
  std::printf("%s: %zu bytes\n", shown, store.file_size);
  // Tested before the header is printed, because its fields are still zero when the file is too
  // short to hold one.
  if (store.ignored == StoreIgnored::too_short) {
    std::printf("  too short for the 8-byte header: the library ignores this file\n");
    stb::cli::fail(kTool, "%s: too short for the 8-byte header", shown);
  }
  std::printf("  compressed length %u, raw length %u, CRC 0x%08x\n", store.packed, store.raw, store.crc_announced);
  if (store.ignored == StoreIgnored::no_content) {
    std::printf("  the header announces no content (raw length 0): the library ignores this file\n");
    stb::cli::fail(kTool, "%s: the header announces no content", shown);
  }
  if (store.ignored == StoreIgnored::beyond_file) {
    std::printf("  the header announces more than the file holds: the library ignores this file\n");
    stb::cli::fail(kTool, "%s: the header announces more than the file holds", shown);
  }
  // The three header faults have ended the run by now, so what remains is either no fault or a CRC
  // mismatch. In both cases the entries have been read and can be listed.
  const bool crc_ok = store.ignored != StoreIgnored::crc;
  std::printf("  CRC %s", crc_ok ? "holds" : "does not hold");
  if (!crc_ok) std::printf(" (content gives 0x%08x): the library ignores this file", store.crc_computed);
  std::printf("\n");

  // Every entry the walk reads, the ones the loader drops included.
  for (const hostdir::tools::StoreEntry& e : store.entries.list) {
    // A damaged file can hold a type beyond the table, so the range is tested before the lookup.
    const char* type_name = e.type <= CSVC_TYPE_MAX ? gs_qvcsvc_map[e.type].key : "(invalid type)";
    std::printf("  %-12s %-6s %5u  %-35s %s%s\n", type_name, kProtocols[e.protocol], e.port,
                hostdir::tools::shown_host(e.host).c_str(),
                flag_names(e.flags).c_str(), e.live ? "" : "  (not live: not loaded)");
  }
  // The entries ahead of this point are already printed. The offset counts from the start of the
  // unpacked content, not of the file. A malformed entry alone does not change the exit status.
  if (store.entries.malformed) {
    std::printf("  malformed entry at offset %zu: the loader stops here\n", store.entries.malformed_offset);
  }
  const std::size_t count = store.entries.list.size();
  std::printf("  %zu entr%s\n", count, count == 1 ? "y" : "ies");
  // Left to the end so that a file with a wrong CRC still has its entries listed before the tool
  // fails.
  if (!crc_ok) stb::cli::fail(kTool, "%s: the CRC does not hold", shown);
  return 0;
}
