// The store loader over arbitrary file bytes: the input is the whole store
// file. The harness reads the file by its format (header, lengths, the
// block routine, checksum) and checks that the table holds exactly what a
// file that passes them carries, and nothing when it fails them.
#include "store_check.h"

namespace {

uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

// The entries the file carries; `accepted` false when the loader must
// ignore the whole file.
std::vector<HostRecord> file_entries(const uint8_t* data, size_t size, bool& accepted, uint32_t& crc) {
  accepted = false;
  if (size < 8) return {};
  const uint32_t packed = be16(data);
  const uint32_t raw = be16(data + 2);
  crc = be32(data + 4);
  if (raw == 0) return {};
  const uint32_t n = packed != 0 ? packed : raw;
  if (size < 8 + n) return {};  // fewer bytes than the header announces
  std::vector<uint8_t> area(data + 8, data + 8 + n);
  qvcsvc_nvm_crypt(area.data(), area.data(), n / 16 * 16, 0);
  // The copying codec: the content is the first raw bytes of its output.
  std::vector<uint8_t> content(raw, 0);
  std::memcpy(content.data(), area.data(), n < raw ? n : raw);
  if (qvcsvc_crc32(content.data(), static_cast<int32_t>(raw)) != crc) return {};
  accepted = true;
  return hostdir_fuzz::expected_entries(content.data(), content.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hostdir_fuzz::start_directory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8 + 0xFFFF + 16) return 0;
  bool accepted = false;
  uint32_t crc = 0;
  const std::vector<HostRecord> expected = file_entries(data, size, accepted, crc);
  hostdir_fuzz::load_file(data, size);
  hostdir_fuzz::check_table(expected);
  FUZZ_CHECK(gs_qvcsvc_crc == (accepted ? crc : 0u), "stored checksum %08x, the file %s %08x", gs_qvcsvc_crc,
             accepted ? "passes with" : "fails, expected", accepted ? crc : 0u);
  return 0;
}
