// The encrypted store file of the bootstrap servers, its checksum and
// codec, the block routine with the store key, and the built-in list.
#include "hostdir_int.h"
#include "hostdir_deploy.h"

#include <stb/io.h>
#include <stb/mutex_lock.h>
#include <stb/platform.h>
#include <stb/unique_fd.h>

#include <stb/log.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

extern "C" {
// Enciphered at build time from the deployment's list; deciphered in place
// by the first start-up of the process.
uint8_t gs_qvcsvc_builtin[160] = {HOSTDIR_BUILTIN_CIPHER};
}

namespace hostdir {
namespace {

constexpr char kStorePath[] = "/data/data/com.example.quorel/csvc.dat";
constexpr char kStoreNext[] = "/data/data/com.example.quorel/csvc.dat.new";
constexpr char kStoreDir[] = "/data/data/com.example.quorel";
constexpr uint32_t kHeader = 8;
constexpr uint32_t kBlock = 16;
// Both length fields of the header are 16 bits wide.
constexpr uint32_t kContentMax = 0xFFFF;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t[], FreeDeleter>;

Buffer zeroed(size_t n) { return Buffer(static_cast<uint8_t*>(std::calloc(n == 0 ? 1 : n, 1))); }

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

constexpr uint32_t round_down(uint32_t n) { return n - n % kBlock; }

void put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t* p, uint32_t v) {
  put_be16(p, v >> 16);
  put_be16(p + 2, v);
}
uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

// Live self entries other than bare defaults go into the store.
bool is_stored(const HostRecord& r) {
  return is_live(r) && type_of(r) == CSVC_TYPE_SELF && provenance_of(r.bits) != CSVC_F_DEFAULT;
}

// Serializes the stored entries of `table` in slot order into `out` (may be
// null to measure), stopping before the first entry that would end beyond
// `budget` bytes. Returns the bytes written.
uint32_t serialize(const HostTable& table, uint8_t* out, uint32_t budget) {
  uint32_t written = 0;
  for (uint32_t i = 0; i < table.slot_count; ++i) {
    const HostRecord& r = table.slots[i];
    if (!is_stored(r)) continue;
    const uint32_t len = static_cast<uint32_t>(host_length(r.host));
    if (written + len + 5 > budget) break;
    if (out != nullptr) {
      const uint32_t bits = (r.bits & ~(CSVC_F_DEFAULT | CSVC_F_DOWNLOAD)) | CSVC_F_NVM;
      std::memcpy(out + written, &bits, 4);
      std::memcpy(out + written + 4, r.host, len + 1);
    }
    written += len + 5;
  }
  return written;
}

// The budgets of `fit`: tenths of the data area, starting at the content's
// share of it. 32-bit arithmetic (no 64-bit division helper on the box)
// gives what 64-bit did: the content is at most kContentMax bytes, so
// 10 * total stays far below 2^32, and area * ratio never exceeds it.
constexpr uint32_t first_ratio(uint32_t total, uint32_t area_size) { return 10 * total / area_size; }
constexpr uint32_t budget_at(uint32_t area_size, uint32_t ratio) { return area_size * ratio / 10; }
static_assert(kContentMax <= UINT32_MAX / 10, "fit's budgets need 64-bit arithmetic");

// Fixed capacity only: the largest prefix of the content, tried at falling
// budgets, that the codec fits into the data area (left unencrypted); `work`
// keeps the content of that prefix. False: give up.
bool fit(uint32_t total, uint8_t* area, uint32_t area_size, Buffer& work, uint32_t& raw, uint32_t& packed,
         uint32_t& crc) {
  work = zeroed(total);
  if (!work) return false;
  int32_t ratio = static_cast<int32_t>(first_ratio(total, area_size));
  uint32_t budget = total;
  for (;;) {
    std::memset(work.get(), 0, total);
    const uint32_t n = serialize(gs_qvcsvc_hosts, work.get(), budget);
    crc = qvcsvc_crc32(work.get(), static_cast<int32_t>(n));
    // A try that does not fit leaves its bytes behind; the file holds only
    // the codec output that it announces, then zeros.
    std::memset(area, 0, area_size);
    const int32_t d = qvcsvc_compress(work.get(), static_cast<int32_t>(n), area, static_cast<int32_t>(area_size));
    if (d > 0 && static_cast<uint32_t>(d) <= area_size) {
      packed = static_cast<uint32_t>(d);
      raw = n;
      return true;
    }
    ratio -= ratio > 60 ? 10 : 5;
    if (ratio <= 0) return false;
    budget = budget_at(area_size, static_cast<uint32_t>(ratio));
  }
}

// What the store file holds as far as this process knows: the content last
// loaded, written, or handed to the writer. "Unchanged" is decided on the
// whole content: the file's checksum covers only (length mod 256) bytes, and
// deciding on it dropped changes behind them.
struct KnownContent {
  uint8_t* data = nullptr;  // the builders' and the loader's: table lock held
  uint32_t size = 0;
};
KnownContent g_known;
uint64_t g_built_seq = 0;  // table lock held
// The image whose content g_known is; 0 when the file's content is not known
// (nothing loaded or stored yet, or that image's write failed). Atomic: a
// failed write clears it without the table lock.
uint64_t g_known_seq = 0;
// The start-up could not read the store for another reason than its absence
// (an I/O error, no descriptor or memory left): until a later read succeeds
// no save may replace the file, or the stored hosts would be lost.
bool g_store_unread = false;

// The cause of the last "not read" line, so that a store that stays
// unreadable is reported once per cause, not at every save (table lock held).
int g_unread_logged = 0;

// File writes, one at a time and newest last.
pthread_mutex_t g_writer = PTHREAD_MUTEX_INITIALIZER;
// The image the file holds: once an image is renamed into place no older
// one may follow it, even when the directory's sync then fails. Under
// g_writer.
uint64_t g_written_seq = 0;
// The last image whose write fully succeeded (file and directory synced).
// Atomic: a build reads it to tell content that is stored from content
// that is still being written.
uint64_t g_synced_seq = 0;

// The image whose content equals `content`, or 0 when the file's content is
// not known to be it.
uint64_t known_as(const uint8_t* content, uint32_t n) {
  const uint64_t seq = __atomic_load_n(&g_known_seq, __ATOMIC_ACQUIRE);
  return seq != 0 && g_known.size == n && std::memcmp(g_known.data, content, n) == 0 ? seq : 0;
}

// Notes image `seq` as what the file holds, written and synced.
void note_stored(uint64_t seq) {
  stb::MutexLock writer(g_writer);
  if (seq > g_written_seq) g_written_seq = seq;
  __atomic_store_n(&g_synced_seq, g_written_seq, __ATOMIC_RELEASE);
}

// Notes `content` as what the store holds or is about to hold; returns the
// sequence number of that image.
uint64_t remember(const uint8_t* content, uint32_t n) {
  const uint64_t seq = ++g_built_seq;
  std::free(g_known.data);
  g_known.data = static_cast<uint8_t*>(std::malloc(n));
  g_known.size = g_known.data != nullptr ? n : 0;
  if (g_known.data != nullptr) std::memcpy(g_known.data, content, n);
  // Without the copy nothing is known, and the next save simply writes.
  __atomic_store_n(&g_known_seq, g_known.data != nullptr ? seq : 0, __ATOMIC_RELEASE);
  return seq;
}

// Reads up to `length` bytes from the start of the store file: the count,
// or -1 when it cannot be opened (errno; ENOENT: there is no store). A read
// error sets `*failed` (errno says which); the end of the file does not.
int32_t read_store(void* buffer, int32_t length, bool* failed) {
  std::unique_ptr<FILE, FileCloser> f(stb::box_fopen(kStorePath, "re"));
  if (!f) return -1;
  const size_t n = std::fread(buffer, 1, static_cast<size_t>(length), f.get());
  if (failed != nullptr && n < static_cast<size_t>(length) && std::ferror(f.get())) {
    if (errno == 0 || errno == ENOENT) errno = EIO;
    *failed = true;
  }
  return static_cast<int32_t>(n);
}

}  // namespace

int32_t load_entries(const void* data, uint32_t size, bool* out_of_memory) {
  if (data == nullptr || size == 0) return -1;
  const auto* p = static_cast<const uint8_t*>(data);
  int32_t count = 0;
  uint32_t off = 0;
  while (size - off > 6) {
    const uint8_t* text = p + off + 4;
    const auto* end = static_cast<const uint8_t*>(std::memchr(text, 0, size - off - 4));
    if (end == nullptr) break;
    const uint32_t len = static_cast<uint32_t>(end - text);
    if (len == 0 || len > CSVC_HOST_MAX) break;
    HostRecord r{};
    std::memcpy(&r, p + off, len + 5);
    off += len + 5;
    if (!is_live(r) || gs_qvcsvc_enabled[type_of(r)] == 0) continue;
    const int32_t merged = qvcsvc_table_merge(&gs_qvcsvc_hosts, &r);
    if (merged == 0) {
      ++count;
    } else if ((merged == 1 || merged == 3) && out_of_memory != nullptr) {
      *out_of_memory = true;
    }
  }
  return count;
}

namespace {

enum class Loaded { missing, damaged, loaded, unread };

// The loader's steps; errno says why for `unread`.
Loaded read_and_load(int32_t cap) {
  uint32_t file_size;
  if (cap < 0) {
    uint8_t head[kHeader];
    bool failed = false;
    const int32_t r = read_store(head, kHeader, &failed);
    if (r < 0 || failed) return errno == ENOENT ? Loaded::missing : Loaded::unread;
    if (r != static_cast<int32_t>(kHeader) || be16(head + 2) == 0) return Loaded::damaged;
    file_size = kHeader + (be16(head) != 0 ? be16(head) : be16(head + 2));
  } else {
    file_size = static_cast<uint32_t>(cap);
  }
  Buffer file = zeroed(file_size + kBlock);
  if (!file) {
    errno = ENOMEM;
    return Loaded::unread;
  }
  bool failed = false;
  const int32_t r = read_store(file.get(), static_cast<int32_t>(file_size), &failed);
  if (r < 0 || failed) return errno == ENOENT ? Loaded::missing : Loaded::unread;
  if (r != static_cast<int32_t>(file_size)) return Loaded::damaged;
  const uint32_t packed = be16(file.get());
  const uint32_t raw = be16(file.get() + 2);
  const uint32_t crc = be32(file.get() + 4);
  const uint32_t n = packed != 0 ? packed : raw;
  if (raw == 0 || n + kHeader > file_size) return Loaded::damaged;
  uint8_t* area = file.get() + kHeader;
  qvcsvc_nvm_crypt(area, area, round_down(n), 0);
  const uint8_t* content = area;
  Buffer unpacked;
  if (packed != 0) {
    unpacked = zeroed(raw);
    if (!unpacked) {
      errno = ENOMEM;
      return Loaded::unread;
    }
    qvcsvc_uncompress(area, static_cast<int32_t>(packed), unpacked.get(), static_cast<int32_t>(raw));
    content = unpacked.get();
  }
  // No partial content from a file that fails its checksum.
  if (qvcsvc_crc32(content, static_cast<int32_t>(raw)) != crc) return Loaded::damaged;
  // Entries the table could not take would be missing from the next save:
  // the store counts as unread and is loaded again before that save.
  bool out_of_memory = false;
  load_entries(content, raw, &out_of_memory);
  if (out_of_memory) {
    errno = ENOMEM;
    return Loaded::unread;
  }
  __atomic_store_n(&gs_qvcsvc_crc, crc, __ATOMIC_RELAXED);
  // What was read is what the file holds: a save of the same content has
  // nothing to write.
  note_stored(remember(content, raw));
  return Loaded::loaded;
}

// The store key is kept only as a seed; a few of its bytes are worked back
// on each use so that the key itself never lies in the image.
}  // namespace

void assemble_store_key(uint8_t (&key)[16]) {
  std::memcpy(key, kStoreKeySeed, sizeof key);
  key[2] = static_cast<uint8_t>(key[2] + key[9]);
  key[5] = static_cast<uint8_t>(key[5] ^ key[0]);
  key[11] = static_cast<uint8_t>(key[11] - key[4]);
  key[15] = static_cast<uint8_t>(key[15] ^ static_cast<uint8_t>(key[1] + key[14]));
}

void forget_stored_content() {
  __atomic_store_n(&g_known_seq, 0, __ATOMIC_RELEASE);
  g_store_unread = false;
}

int32_t build_store_image(int32_t cap, StoreImage& image) {
  if (static_cast<uint32_t>(cap) < 9) return -1;
  if (g_store_unread) {
    load_store(cap);
    if (g_store_unread) return 2;
  }
  if (gs_qvcsvc_hosts.slot_count == 0) return 1;
  if (reorder(&gs_qvcsvc_hosts, gs_qvcsvc_order) != 0) return 1;
  const uint32_t total = serialize(gs_qvcsvc_hosts, nullptr, kContentMax);
  if (total == 0) return 2;
  const bool fixed = cap > 0;
  const uint32_t size = fixed ? static_cast<uint32_t>(cap) : kHeader + (total + kBlock - 1) / kBlock * kBlock;
  Buffer file = zeroed(size);
  if (!file) return 2;
  uint8_t* area = file.get() + kHeader;
  const uint32_t area_size = size - kHeader;
  uint32_t raw = 0, packed = 0, crc = 0;
  Buffer work;
  const uint8_t* content = area;
  if (total <= area_size) {
    raw = serialize(gs_qvcsvc_hosts, area, total);
    crc = qvcsvc_crc32(area, static_cast<int32_t>(raw));
  } else if (fit(total, area, area_size, work, raw, packed, crc)) {
    content = work.get();
  } else {
    return 2;
  }
  if (raw == 0) return 2;
  // Content already stored needs no write. Content that an earlier image
  // is still being written with gets a copy of that image, under its
  // number: the write then waits for that image's outcome and writes the
  // copy only if the earlier write failed, so this save is never lost.
  const uint64_t known = known_as(content, raw);
  if (known != 0 && known == __atomic_load_n(&g_synced_seq, __ATOMIC_ACQUIRE)) return 2;
  image.seq = known != 0 ? known : remember(content, raw);  // before the content is enciphered in place
  qvcsvc_nvm_crypt(area, area, round_down(packed != 0 ? packed : raw), 1);
  put_be16(file.get(), packed);
  put_be16(file.get() + 2, raw);
  put_be32(file.get() + 4, crc);
  std::free(image.file);
  image.file = file.release();
  image.size = size;
  image.crc = crc;
  return 0;
}

int32_t write_store_image(StoreImage& image) {
  if (image.file == nullptr) return 2;
  stb::MutexLock writer(g_writer);
  // A newer table is in the file already, or this image (a copy that a
  // save made of one being written) was stored in whole meanwhile. The
  // synced image is never newer than the one in the file.
  if (image.seq < g_written_seq || image.seq == __atomic_load_n(&g_synced_seq, __ATOMIC_ACQUIRE)) return 2;
  bool replaced = false;
  const int32_t size = static_cast<int32_t>(image.size);
  const bool written = write_store_file(image.file, size, &replaced) == size;
  // Renamed into place, the image is what the file holds, synced or not.
  if (replaced) g_written_seq = image.seq;
  if (!written) {
    // The next save writes again, unless a newer image is on its way.
    uint64_t expected = image.seq;
    __atomic_compare_exchange_n(&g_known_seq, &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return 2;
  }
  __atomic_store_n(&g_synced_seq, image.seq, __ATOMIC_RELEASE);
  __atomic_store_n(&gs_qvcsvc_crc, image.crc, __ATOMIC_RELAXED);
  return 0;
}

int32_t save_with_capacity(int32_t cap) {
  StoreImage image;
  const int32_t built = build_store_image(cap, image);
  return built != 0 ? built : write_store_image(image);
}

void load_store(int32_t cap) {
  if (static_cast<uint32_t>(cap) <= kHeader) return;
  errno = 0;
  const Loaded result = read_and_load(cap);
  const bool unread = result == Loaded::unread;
  if (unread && errno != g_unread_logged) {
    const int cause = errno;
    __android_log_print(ANDROID_LOG_WARN, "csvc", "csvc.dat not read (%s): kept as it is until it can be read",
                        std::strerror(cause));
    g_unread_logged = cause;
  }
  if (!unread) g_unread_logged = 0;
  g_store_unread = unread;
}

}  // namespace hostdir

using namespace hostdir;

extern "C" {

STB_EXPORT int32_t qvcsvc_nvm_get_size(void) { return -1; }

STB_EXPORT int32_t qvcsvc_nvm_read(void* buffer, int32_t length) {
  if (buffer == nullptr || length < 0) return -1;
  return read_store(buffer, length, nullptr);
}

STB_EXPORT int32_t qvcsvc_nvm_write(const void* data, int32_t length) {
  return write_store_file(data, length, nullptr);
}

}  // extern "C"

namespace hostdir {

// The new content goes to a file beside the store, reaches the storage, and
// then replaces the store in one rename: after a power cut the box finds
// the old file or the new one, never a partial one.
int32_t write_store_file(const void* data, int32_t length, bool* replaced) {
  if (data == nullptr || length < 0) return -1;
  // Fixed buffers: a save under memory pressure must not depend on the heap.
  const stb::BoxPath next(kStoreNext);
  const stb::BoxPath store(kStorePath);
  if (!next || !store) return -1;
  ::unlink(next.c_str());  // a leftover of a cut write, whatever its mode
  stb::unique_fd fd(stb::box_open(kStoreNext, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return -1;
  const bool written = stb::write_fully(fd.get(), data, static_cast<size_t>(length)) == length &&
                       stb::retry_eintr([&] { return ::fsync(fd.get()); }) == 0 && ::close(fd.release()) == 0;
  if (!written || ::rename(next.c_str(), store.c_str()) != 0) {
    ::unlink(next.c_str());
    return -1;
  }
  if (replaced != nullptr) *replaced = true;
  // The rename is durable only once the directory is: until then a power
  // cut may bring the old store back, so the write has not succeeded.
  stb::unique_fd dir(stb::box_open(kStoreDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || stb::retry_eintr([&] { return ::fsync(dir.get()); }) != 0) return -1;
  return length;
}

}  // namespace hostdir

extern "C" {

STB_EXPORT uint32_t wdcom_crc32_2(const void* data, int32_t length) {
  // The length counts as an 8-bit number: stored files carry this value.
  const uint32_t n = static_cast<uint32_t>(length) & 0xFFu;
  if (data == nullptr) return 0;
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

STB_EXPORT uint32_t qvcsvc_crc32(const void* data, int32_t size) {
  return wdcom_crc32_2(data, static_cast<int32_t>(static_cast<uint32_t>(size) & 0xFFu));
}

STB_EXPORT int32_t qvcsvc_compress(const void* src, int32_t length, void* dst, int32_t dst_size) {
  const int32_t n = length < dst_size ? length : dst_size;
  if (n > 0 && src != nullptr && dst != nullptr) std::memmove(dst, src, static_cast<size_t>(n));
  return length;
}

STB_EXPORT int32_t qvcsvc_uncompress(const void* src, int32_t length, void* dst, int32_t dst_size)
    __attribute__((alias("qvcsvc_compress")));

STB_EXPORT int32_t qvcsvc_nvm_crypt(const void* src, void* dst, uint32_t length, int32_t encrypt) {
  if (length == 0 || src == nullptr || dst == nullptr) return 0;
  uint8_t key[16];
  assemble_store_key(key);
  const auto* in = static_cast<const uint8_t*>(src);
  auto* out = static_cast<uint8_t*>(dst);
  // A schedule of its own: the exported cipher's key and chain stay as
  // their callers left them, and no lock is needed for it.
  Aes128 aes;
  auto cipher = [&](const uint8_t* from, uint8_t* to) {
    if (encrypt != 0) {
      aes.set_encrypt_key(key);
      aes.encrypt(from, to);
    } else {
      aes.set_decrypt_key(key);
      aes.decrypt(from, to);
    }
  };
  for (uint32_t off = 0; off < length; off += kBlock) {
    key[6] = static_cast<uint8_t>(key[6] + key[0]);
    if (length - off >= kBlock) {
      cipher(in + off, out + off);
      continue;
    }
    // A trailing partial block is ciphered zero-padded, and only its own
    // bytes are written: nothing beyond `length` is read or written.
    uint8_t block[kBlock] = {};
    const uint32_t rem = length - off;
    std::memcpy(block, in + off, rem);
    cipher(block, block);
    std::memcpy(out + off, block, rem);
  }
  std::memset(key, 0, sizeof key);
  return 0;
}

STB_EXPORT int32_t qvcsvc_save(void) { return save_with_capacity(qvcsvc_nvm_get_size()); }

STB_EXPORT int32_t qvcsvc_load_entries(const void* data, uint32_t size) {
  return load_entries(data, size, nullptr);
}

}  // extern "C"
