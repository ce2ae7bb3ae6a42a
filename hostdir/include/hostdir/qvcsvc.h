/* The host directory of the TV application (libhostdir): which hosts serve
 * each kind of service, in priority order.
 *
 * Every function returns a signed 32-bit result unless stated otherwise:
 * 0 success, small negative codes for failures, counts for queries, and 1
 * for a refusal that is no error (a service type that is not served).
 * Arrays handed out (qvcsvc_get) are released by the caller with free(). */
#ifndef QVCSVC_H
#define QVCSVC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef STB_EXPORT
#define STB_EXPORT __attribute__((visibility("default")))
#endif

/* Service types: 0 none (a free slot inside a record), 1 the bootstrap
 * servers ("self"), 2..22 the services of gs_qvcsvc_map. */
typedef uint32_t ServiceType;
#define CSVC_TYPE_NONE 0u
#define CSVC_TYPE_SELF 1u
#define CSVC_TYPE_MAX 22u
#define CSVC_TYPE_COUNT 23u

/* HostProtocol: 3-bit code. */
#define CSVC_PROTO_TCP 0u
#define CSVC_PROTO_UDP 1u
#define CSVC_PROTO_HTTP 2u
#define CSVC_PROTO_HTTPS 3u
#define CSVC_PROTO_FTP 4u
#define CSVC_PROTO_MAX 4u

/* Longest host text; the host field holds it and its terminator. */
#define CSVC_HOST_MAX 35u
#define CSVC_HOST_SIZE 36u

/* Bits of the first word of a HostRecord (little-endian in memory and in
 * the store). Bits 0-5 type, 7-22 port, 23-25 protocol. */
#define CSVC_INUSE (1u << 6)
#define CSVC_F_USR (1u << 26)
#define CSVC_F_DEFAULT (1u << 27)
#define CSVC_F_NVM (1u << 28)
#define CSVC_F_DOWNLOAD (1u << 29)
#define CSVC_F_WORK (1u << 30)

/* One host as every part of the directory holds it: 40 bytes. */
typedef struct HostRecord {
  uint32_t bits;              /* type, CSVC_INUSE, port, protocol, flags */
  char host[CSVC_HOST_SIZE];  /* NUL-terminated, zero behind the terminator */
} HostRecord;

/* The public host record of the API: 40 bytes. */
typedef struct HostEntry {
  uint8_t protocol;  /* HostProtocol, 0..4 */
  uint8_t reserved;  /* 0 */
  uint16_t port;     /* platform byte order */
  char host[CSVC_HOST_SIZE];
} HostEntry;

/* A growable array of HostRecord slots; a slot of type 0 is free. */
typedef struct HostTable {
  uint32_t slot_count;  /* capacity, not the number of used slots */
  HostRecord* slots;    /* null when slot_count is 0 */
} HostTable;

#ifdef __cplusplus
static_assert(sizeof(HostRecord) == 40, "HostRecord is a 40-byte file format");
static_assert(sizeof(HostEntry) == 40, "HostEntry is the 40-byte public record");
#else
_Static_assert(sizeof(HostRecord) == 40, "HostRecord is a 40-byte file format");
_Static_assert(sizeof(HostEntry) == 40, "HostEntry is the 40-byte public record");
#endif

/* A row of the service map: row i has value i. */
typedef struct ServiceMapEntry {
  int32_t value;
  const char* key;
} ServiceMapEntry;

STB_EXPORT extern const ServiceMapEntry gs_qvcsvc_map[CSVC_TYPE_COUNT];

/* Service type named by key (ASCII case ignored); 0 for null or unknown. */
STB_EXPORT int32_t qvcsvc_type_by_key(const char* key);

/* Table control operations. */
#define CSVC_TABLE_INIT 0
#define CSVC_TABLE_FREE 1
#define CSVC_TABLE_RESIZE 2
#define CSVC_TABLE_GROW 3

STB_EXPORT int32_t qvcsvc_table_ctl(int32_t op, HostTable* table, uint32_t n);
/* 0 merged, -1 null argument, -2 invalid record, 1 first allocation failed,
 * 3 growing a full table failed. */
STB_EXPORT int32_t qvcsvc_table_merge(HostTable* table, const HostRecord* record);

/* Lifecycle: state 0 -> qvcsvc_init_1 -> 1 -> qvcsvc_init_2 -> 2 (ready). */
STB_EXPORT int32_t qvcsvc_init(void);
STB_EXPORT int32_t qvcsvc_init_1(void);
STB_EXPORT int32_t qvcsvc_enable(ServiceType type, int32_t on);
STB_EXPORT int32_t qvcsvc_init_2(void);

/* Queries and setters; the directory must be ready (else -1). */
STB_EXPORT int32_t qvcsvc_get(ServiceType type, HostEntry** out);
STB_EXPORT int32_t qvcsvc_set_work(ServiceType type, const HostEntry* entry);
STB_EXPORT int32_t qvcsvc_get_usr_cfg(ServiceType type, HostEntry* out);
STB_EXPORT int32_t qvcsvc_set_usr_cfg(ServiceType type, const HostEntry* entry);

/* 0 create, 1 lock, 2 unlock, 3 destroy gs_qvcsvc_mutex. Returns 0. */
STB_EXPORT int32_t qvcsvc_mutex(int32_t op);
STB_EXPORT void* qvcsvc_get_default_data(uint32_t* length);
STB_EXPORT uint32_t qvcsvc_get_time_ms(void);
STB_EXPORT int32_t qvcsvc_task_sleep_ms(int32_t ms);

/* Persistent store "/data/data/com.example.quorel/csvc.dat". */
STB_EXPORT int32_t qvcsvc_nvm_get_size(void);
STB_EXPORT int32_t qvcsvc_nvm_read(void* buffer, int32_t length);
STB_EXPORT int32_t qvcsvc_nvm_write(const void* data, int32_t length);
/* CRC-32 over the first (length mod 256) bytes. */
STB_EXPORT uint32_t wdcom_crc32_2(const void* data, int32_t length);
STB_EXPORT uint32_t qvcsvc_crc32(const void* data, int32_t size);
/* The store's codec: a copy. Returns length; above dst_size means no fit. */
STB_EXPORT int32_t qvcsvc_compress(const void* src, int32_t length, void* dst, int32_t dst_size);
STB_EXPORT int32_t qvcsvc_uncompress(const void* src, int32_t length, void* dst, int32_t dst_size);
/* Block routine with the store key; src and dst may be the same. */
STB_EXPORT int32_t qvcsvc_nvm_crypt(const void* src, void* dst, uint32_t length, int32_t encrypt);
/* Called with gs_qvcsvc_mutex held: -1 store unusable, 1 nothing to
 * reorder, 2 nothing written, 0 written. */
STB_EXPORT int32_t qvcsvc_save(void);
STB_EXPORT int32_t qvcsvc_load_entries(const void* data, uint32_t size);

/* AES-128 (FIPS-197). The expanded key and the CBC chain value are kept
 * process-wide between calls: calls must not overlap. */
STB_EXPORT void AES128_ECB_encrypt(const uint8_t* input, const uint8_t* key, uint8_t* output);
STB_EXPORT void AES128_ECB_decrypt(const uint8_t* input, const uint8_t* key, uint8_t* output);
STB_EXPORT void qvcsvc_aes128_ecb_encrypt(const uint8_t* input, const uint8_t* key, uint8_t* output);
STB_EXPORT void qvcsvc_aes128_ecb_decrypt(const uint8_t* input, const uint8_t* key, uint8_t* output);
/* key null: the kept round keys; iv null: continue the kept chain. The
 * input of the encryption serves as work space (holds plaintext XOR chain).
 *
 * Give these whole 16-byte blocks. With a length that is not a multiple of
 * 16, the rem = length % 16 trailing bytes are zero-padded to a block and
 * ciphered, but only rem bytes of that block are written to the output (and
 * to the input, on encryption), never more than length bytes in all. The
 * 16 - rem cipher bytes that are dropped are needed to decrypt the block,
 * so decrypting such output gives back only the whole blocks: the last rem
 * bytes come back wrong. The kept chain value after a partial block is its
 * full 16-byte cipher block (encryption) or the zero-padded rem input bytes
 * (decryption), so chaining on from such a call does not match either. */
STB_EXPORT void AES128_CBC_encrypt_buffer(uint8_t* output, uint8_t* input, uint32_t length,
                                          const uint8_t* key, const uint8_t* iv);
STB_EXPORT void AES128_CBC_decrypt_buffer(uint8_t* output, const uint8_t* input, uint32_t length,
                                          const uint8_t* key, const uint8_t* iv);

#ifdef __cplusplus
}
#endif

#endif /* QVCSVC_H */
