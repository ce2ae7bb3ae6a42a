// The record layer behind the store's seal: the input is the plain content,
// and the harness makes the file around it as the writer does (header with
// the raw length and checksum, the content's whole blocks enciphered with
// the store key by the block routine, zeros up to the next block), so every
// input reaches the entry parser. The table must hold exactly the content's
// live entries of served types, and the checksum must be taken over.
#include "store_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hostdir_fuzz::start_directory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 0xFFFF) return 0;  // both lengths are 16-bit, 0 means no store
  const uint32_t raw = static_cast<uint32_t>(size);
  const uint32_t crc = qvcsvc_crc32(data, static_cast<int32_t>(raw));
  std::vector<uint8_t> file(8 + (raw + 15) / 16 * 16, 0);
  file[2] = static_cast<uint8_t>(raw >> 8);
  file[3] = static_cast<uint8_t>(raw);
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  std::memcpy(file.data() + 8, data, size);
  qvcsvc_nvm_crypt(file.data() + 8, file.data() + 8, raw / 16 * 16, 1);

  hostdir_fuzz::load_file(file.data(), file.size());
  hostdir_fuzz::check_table(hostdir_fuzz::expected_entries(data, size));
  FUZZ_CHECK(gs_qvcsvc_crc == crc, "stored checksum %08x, the file's %08x", gs_qvcsvc_crc, crc);
  return 0;
}
