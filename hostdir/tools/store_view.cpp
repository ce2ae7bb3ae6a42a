/*
 * Takes a store image apart in a fixed order: header checks, deciphering, optional decompression,
 * CRC, then the entry walk. view_store returns at the first header fault with the later fields at
 * their defaults, but a wrong CRC is only noted and the entries are kept. walk_entries needs plain
 * content, and the entries are copies that do not point into it.
 */
#include "store_view.h"

#include "hostdir_int.h"

#include <cstring>

namespace hostdir::tools {
namespace {

uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

}  // namespace

bool read_all(std::FILE* f, std::vector<uint8_t>& out) {
  uint8_t chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) out.insert(out.end(), chunk, chunk + n);
  return std::ferror(f) == 0;
}

StoreEntries walk_entries(const uint8_t* content, std::size_t size) {
  StoreEntries out;
  std::size_t off = 0;
  // `off` cannot pass `size`, since each terminator is found inside the content; the unsigned
  // subtraction therefore does not wrap.
  while (size - off > 6) {
    const uint8_t* text = content + off + 4;
    const auto* end = static_cast<const uint8_t*>(std::memchr(text, 0, size - off - 4));
    // A missing terminator gives length 0 and so shares the malformed branch with an empty host.
    const std::size_t len = end != nullptr ? static_cast<std::size_t>(end - text) : 0;
    if (len == 0 || len > CSVC_HOST_MAX) {
      out.malformed = true;
      out.malformed_offset = off;
      break;
    }
    StoreEntry e{};
    // Word, host and terminator: a 4-character host takes 4 + 4 + 1 = 9 bytes. The length test
    // above bounds this copy.
    std::memcpy(&e.record, content + off, len + 5);
    off += len + 5;
    e.type = type_of(e.record);
    e.protocol = protocol_of(e.record);
    e.port = port_of(e.record);
    std::memcpy(e.host, e.record.host, sizeof e.host);
    e.flags = e.record.bits & kFlagsMask;
    e.live = is_live(e.record);
    if (e.live) {
      ++out.live_per_type[e.type];
    } else {
      ++out.not_live;
    }
    out.list.push_back(e);
  }
  return out;
}

StoreView view_store(const uint8_t* file, std::size_t size) {
  StoreView v;
  v.file_size = size;
  if (size < kStoreHeaderSize) {
    v.ignored = StoreIgnored::too_short;
    return v;
  }
  v.packed = be16(&file[0]);
  v.raw = be16(&file[2]);
  v.crc_announced = be16(&file[4]) << 16 | be16(&file[6]);
  const uint32_t n = v.packed != 0 ? v.packed : v.raw;
  if (v.raw == 0) {
    v.ignored = StoreIgnored::no_content;
    return v;
  }
  if (size < kStoreHeaderSize + n) {
    v.ignored = StoreIgnored::beyond_file;
    return v;
  }
  // Whole blocks only are enciphered; the tail lies in the file as it is.
  std::vector<uint8_t> area(file + kStoreHeaderSize, file + kStoreHeaderSize + n);
  // With n = 300, 288 bytes are deciphered and the last 12 are left alone.
  qvcsvc_nvm_crypt(area.data(), area.data(), n - n % 16, 0);
  std::vector<uint8_t> content(v.raw);
  if (v.packed != 0) {
    qvcsvc_uncompress(area.data(), static_cast<int32_t>(v.packed), content.data(), static_cast<int32_t>(v.raw));
  } else {
    // Here n equals raw, so the area already has the length the CRC call expects.
    content = area;
  }
  v.crc_computed = qvcsvc_crc32(content.data(), static_cast<int32_t>(v.raw));
  v.entries = walk_entries(content.data(), content.size());
  if (v.crc_computed != v.crc_announced) v.ignored = StoreIgnored::crc;
  return v;
}

std::string shown_host(const char* host) {
  std::string out;
  for (const char* p = host; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      // Four characters and the terminator, as in \x1b, fill the five bytes exactly.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace hostdir::tools
