// csvc_dump: prints a host directory store file (csvc.dat pulled off a
// box) with the library's own routines: header, whether the CRC holds, and
// every entry with its type name, protocol, port, host and flags.
//
//   csvc_dump [file]    (default: the box's store, under STB_ROOT if set)
#include "hostdir_int.h"

#include <stb/platform.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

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
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [store file]\n", argv[0]);
    return 2;
  }
  const std::string path = argc == 2 ? argv[1] : stb::BoxPath("/data/data/com.example.quorel/csvc.dat").c_str();
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::perror(path.c_str());
    return 1;
  }
  std::vector<uint8_t> file;
  uint8_t chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) file.insert(file.end(), chunk, chunk + n);
  std::fclose(f);

  std::printf("%s: %zu bytes\n", path.c_str(), file.size());
  if (file.size() < 8) {
    std::printf("  too short for the 8-byte header: the library ignores this file\n");
    return 1;
  }
  const uint32_t packed = be16(&file[0]);
  const uint32_t raw = be16(&file[2]);
  const uint32_t crc = be16(&file[4]) << 16 | be16(&file[6]);
  const uint32_t n = packed != 0 ? packed : raw;
  std::printf("  compressed length %u, raw length %u, CRC 0x%08x\n", packed, raw, crc);
  if (raw == 0 || file.size() < 8 + n) {
    std::printf("  the header announces more than the file holds: the library ignores this file\n");
    return 1;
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
  return crc_ok ? 0 : 1;
}
