// Internals of the host directory shared by its sources and tests: the
// record's bit fields (the only place that knows the shifts and masks), the
// validity rule, and the process-wide state.
#pragma once

#include <hostdir/qvcsvc.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the first word of a HostRecord is stored as it lies in memory");
static_assert(offsetof(HostRecord, host) == 4 && offsetof(HostEntry, port) == 2 &&
                  offsetof(HostEntry, host) == 4,
              "record layouts are fixed");

namespace hostdir {

// First word of a HostRecord:
//   bit  31   30   29   28   27   26  25..23  22......7   6     5..0
//        0  WORK DOWN  NVM  DEF  USR  proto     port    INUSE   type
inline constexpr uint32_t kTypeMask = 0x3Fu;
inline constexpr unsigned kPortShift = 7;
inline constexpr uint32_t kPortMask = 0xFFFFu << kPortShift;
inline constexpr unsigned kProtocolShift = 23;
inline constexpr uint32_t kProtocolMask = 0x7u << kProtocolShift;
// Where an entry came from: USR, DEFAULT, NVM, DOWNLOAD (byte 3 mask 0x3C).
inline constexpr uint32_t kProvenanceMask = CSVC_F_USR | CSVC_F_DEFAULT | CSVC_F_NVM | CSVC_F_DOWNLOAD;
inline constexpr uint32_t kFlagsMask = kProvenanceMask | CSVC_F_WORK;

constexpr uint32_t type_of(uint32_t bits) { return bits & kTypeMask; }
constexpr uint16_t port_of(uint32_t bits) { return static_cast<uint16_t>((bits & kPortMask) >> kPortShift); }
constexpr uint8_t protocol_of(uint32_t bits) {
  return static_cast<uint8_t>((bits & kProtocolMask) >> kProtocolShift);
}
constexpr uint32_t provenance_of(uint32_t bits) { return bits & kProvenanceMask; }
constexpr bool has(uint32_t bits, uint32_t flag) { return (bits & flag) != 0; }

// A first word built from its parts; `flags` may hold CSVC_INUSE and the flags.
constexpr uint32_t make_bits(uint32_t type, uint16_t port, uint32_t protocol, uint32_t flags) {
  return (type & kTypeMask) | (static_cast<uint32_t>(port) << kPortShift) |
         ((protocol << kProtocolShift) & kProtocolMask) | (flags & (kFlagsMask | CSVC_INUSE));
}

inline uint32_t type_of(const HostRecord& r) { return type_of(r.bits); }
inline uint16_t port_of(const HostRecord& r) { return port_of(r.bits); }
inline uint8_t protocol_of(const HostRecord& r) { return protocol_of(r.bits); }
inline bool is_free(const HostRecord& r) { return type_of(r) == 0; }

// Length of the host text, CSVC_HOST_SIZE when it has no terminator.
inline size_t host_length(const char (&host)[CSVC_HOST_SIZE]) { return ::strnlen(host, CSVC_HOST_SIZE); }

// The one validity rule: type 1..22, port not 0, host 1..35 characters.
inline bool is_valid(const HostRecord& r) {
  const uint32_t t = type_of(r);
  const size_t len = host_length(r.host);
  return t >= 1 && t <= CSVC_TYPE_MAX && port_of(r) != 0 && len >= 1 && len <= CSVC_HOST_MAX;
}
// Valid and CSVC_INUSE: what queries, the store writer and the loader see.
inline bool is_live(const HostRecord& r) { return is_valid(r) && has(r.bits, CSVC_INUSE); }

// Two valid records name the same host: type, port, host text ignoring case.
inline bool same_host(const HostRecord& a, const HostRecord& b) {
  return type_of(a) == type_of(b) && port_of(a) == port_of(b) &&
         ::strncasecmp(a.host, b.host, CSVC_HOST_SIZE) == 0;
}

// A valid entry argument of the setters.
inline bool is_valid_entry(const HostEntry* e) {
  if (e == nullptr || e->port == 0 || e->protocol > CSVC_PROTO_MAX) return false;
  const size_t len = host_length(e->host);
  return len >= 1 && len <= CSVC_HOST_MAX;
}

inline void erase(HostRecord& r) { std::memset(&r, 0, sizeof r); }

// Priority reordering of `table` (the first stage of a save): live self
// entries (working, user's choice, the rest), then the working host of each
// type of `order`, then the other hosts of those types; everything else is
// dropped. Returns 0 when at least one entry was kept, 1 when the table has
// no slots, nothing qualified (the table is then all free slots) or memory
// ran out (the table is unchanged).
int32_t reorder(HostTable* table, const int32_t (&order)[CSVC_TYPE_COUNT]);

// A store file image, built with the table lock held and written after the
// lock is released, so that the file's write and syncs never hold up a
// query. Released by scope.
struct StoreImage {
  StoreImage() = default;
  ~StoreImage() { std::free(file); }
  StoreImage(const StoreImage&) = delete;
  StoreImage& operator=(const StoreImage&) = delete;
  uint8_t* file = nullptr;
  uint32_t size = 0;
  uint32_t crc = 0;
  uint64_t seq = 0;  // images built later carry higher numbers and show a later table
};

// With gs_qvcsvc_mutex held: the writer's steps up to the file image. 0:
// `image` holds the file to write (for content that an earlier image is
// still being written with, a copy of that image, written only if that
// write fails); otherwise qvcsvc_save's code (-1, 1, 2; 2 also when the
// content equals what the store holds).
int32_t build_store_image(int32_t cap, StoreImage& image);
// With or without the table lock: writes `image` unless a newer image is
// already in the file, or this one is stored. 0 written; 2 not written
// (superseded, stored already, or the write failed: the next save then
// writes again).
int32_t write_store_image(StoreImage& image);
// qvcsvc_nvm_write; `replaced` (may be null) is set once the new file has
// replaced the store, which a failure after it (the directory's sync) does
// not undo.
int32_t write_store_file(const void* data, int32_t length, bool* replaced);
// Both, for a store of capacity `cap` (negative: no fixed capacity), as
// qvcsvc_save does with qvcsvc_nvm_get_size().
int32_t save_with_capacity(int32_t cap);
// The loader; run by the start-up, and again by a save while the store
// could not be read (so that a passing read error never erases it).
void load_store(int32_t cap);
// Forgets which content the store holds: the next save writes.
void forget_stored_content();
// qvcsvc_load_entries; `out_of_memory` (may be null) is set when a merge
// failed because the table could not grow, which left entries out.
int32_t load_entries(const void* data, uint32_t size, bool* out_of_memory);
// The host text `in` as a valid modified UTF-8 text for Java: every byte
// that is not part of a well-formed sequence becomes '?'.
void java_text(const char* in, char (&out)[CSVC_HOST_SIZE]);
// Marks the working host of `type` (qvcsvc_set_work's table work), with the
// table lock held.
void mark_work(ServiceType type, const HostEntry& entry);
// The store key as the block routine uses it (assembled anew each time).
void assemble_store_key(uint8_t (&key)[16]);

// An AES-128 key schedule of the caller's own, for the library's internal
// uses (the store's block routine, the bootstrap body), so that they neither
// depend on nor disturb the exported functions' process-wide key and chain,
// and can run on any thread without the table lock. `in` and `out` may be
// the same 16 bytes.
struct Aes128 {
  void set_encrypt_key(const uint8_t* key);  // fills ek
  void set_decrypt_key(const uint8_t* key);  // fills ek and dk
  void derive_decrypt_key();                 // dk from ek
  void encrypt(const uint8_t* in, uint8_t* out) const;
  void decrypt(const uint8_t* in, uint8_t* out) const;
  uint32_t ek[44];  // round keys, one column per word, row 0 in the low byte
  uint32_t dk[44];  // the same for the equivalent inverse cipher
};

// The state byte is read without the lock (it only ever goes 0 -> 1 -> 2);
// atomic access keeps those reads well defined.
uint8_t state();

// Holds gs_qvcsvc_mutex for a scope.
class TableLock {
 public:
  TableLock() { qvcsvc_mutex(1); }
  ~TableLock() { qvcsvc_mutex(2); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

// What the setters and the refresh do: `change` runs on the table with its
// lock held, the store image of the result is built there too, and the file
// is written once the lock is released, so no query waits for the storage.
template <typename Change>
void change_and_save(Change change) {
  StoreImage image;
  {
    TableLock lock;
    change();
    (void)build_store_image(qvcsvc_nvm_get_size(), image);
  }
  (void)write_store_image(image);
}

// Types the directory serves when started with qvcsvc_init, in this order
// (the bootstrap sealer checks a body against them too).
inline constexpr ServiceType kServedTypes[] = {5, 11, 12, 13, 21, 15};

}  // namespace hostdir

extern "C" {
// Process-wide state of the directory (not exported).
extern uint8_t gs_qvcsvc_state;                      // 0, 1 configuring, 2 ready
extern uint8_t gs_qvcsvc_enabled[CSVC_TYPE_COUNT];   // 1 = type served
extern int32_t gs_qvcsvc_order[CSVC_TYPE_COUNT];     // type order list
extern HostTable gs_qvcsvc_hosts;                    // under gs_qvcsvc_mutex once ready
extern uint32_t gs_qvcsvc_crc;                       // CRC of the content last stored or loaded
extern pthread_mutex_t gs_qvcsvc_mutex;
// The built-in host list, enciphered with the store key until the first load.
extern uint8_t gs_qvcsvc_builtin[160];
}
