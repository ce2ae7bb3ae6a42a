// A host directory store file (csvc.dat) as the library's loader reads it,
// for the programs that show one: csvc_dump prints it, stb_check judges it.
// The reading calls only the library's exported routines (block routine,
// codec, CRC), so a program links it with libhostdir or with the library's
// objects alike; the loader's own steps are never repeated elsewhere.
#pragma once

#include <hostdir/qvcsvc.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace hostdir::tools {

inline constexpr std::size_t kStoreHeaderSize = 8;

// Why the library would ignore the file (none: it loads the live entries).
enum class StoreIgnored {
  none,
  too_short,    // below the header's 8 bytes
  no_content,   // raw length 0
  beyond_file,  // the area announced runs past the file
  crc,          // the content does not give the announced CRC
};

struct StoreEntry {
  uint32_t type;      // may lie above CSVC_TYPE_MAX in a damaged file
  uint32_t protocol;  // the 3-bit code, 0..7
  uint32_t port;
  char host[CSVC_HOST_SIZE];
  uint32_t flags;     // the CSVC_F_* bits
  bool live;          // valid and in use: what the loader keeps
  HostRecord record;  // as stored, for the library's own calls on it
};

// The walk of a content area: a 4-byte word, the host, a terminator, until
// fewer than 7 bytes remain or an entry the loader stops at.
struct StoreEntries {
  std::vector<StoreEntry> list;
  bool malformed = false;            // the loader stops at an entry...
  std::size_t malformed_offset = 0;  // ...this far into the content
  unsigned live_per_type[CSVC_TYPE_COUNT] = {};
  unsigned not_live = 0;
};

struct StoreView {
  std::size_t file_size = 0;
  // The header (zero when the file is too short for it).
  uint32_t packed = 0;  // compressed length; 0: the area is stored as it is
  uint32_t raw = 0;     // content length
  uint32_t crc_announced = 0;
  // What the content gives, and its entries: set whenever the area lies in
  // the file, the CRC holding or not.
  uint32_t crc_computed = 0;
  StoreEntries entries;
  StoreIgnored ignored = StoreIgnored::none;
};

// All of `f` into `out`; false on a read error, with errno as the read left it.
bool read_all(std::FILE* f, std::vector<uint8_t>& out);

// The file image `file`: header, area deciphered, uncompressed, CRC, entries.
StoreView view_store(const uint8_t* file, std::size_t size);

// The entries of a deciphered, uncompressed area (the store's content or
// the built-in list).
StoreEntries walk_entries(const uint8_t* content, std::size_t size);

// A host as it may be shown: a file pulled off a box may hold any bytes, and
// raw control bytes would drive the operator's terminal (or make JSON
// invalid), so every byte outside printable ASCII, and the backslash, is
// written as \xNN.
std::string shown_host(const char* host);

}  // namespace hostdir::tools
