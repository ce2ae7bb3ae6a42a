// The plain C interface of the provisioning libraries, libprovision_sunxi and
// libprovision_unifykeys. Both export the same names; the sunxi build adds
// readPrivateData and writePrivateData, and the two builds differ in init.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Device information report. `buf` is a zero-filled 512-byte buffer; the
// document (at most 511 bytes) is written from its first byte. Returns 0 when
// written or when `kind` is not 0, 1 or 2 (nothing written), -1 when a value is
// missing or unreadable or the document would not fit.
int32_t getLocalInfo(char* buf, uint32_t kind);

// Looks up entry `name` of the build's chip-information file ("name : value"
// lines). Returns the value's length, 0 when absent, -1 for bad arguments,
// -2 when the file cannot be opened, -3 when the value does not fit `limit`.
int32_t read_cpuinfo(const char* name, char* dest, int32_t limit);

// In-place white-space trimming; each returns its argument (null for null).
char* str_trim_right(char* text);
char* str_trim_left(char* text);
char* str_trim(char* text);

// MAC address forms: `colon` holds 18 bytes ("AA:BB:CC:DD:EE:FF"), `plain`
// 13 bytes ("AABBCCDDEEFF"). Direction 0: colon to plain, 1: plain to colon.
// 0 converted, -1 bad arguments, -2/-3/-4 colon form of the wrong length, bad
// separator, bad digit; -5/-6 plain form of the wrong length, bad digit.
int32_t format_mac(char* colon, char* plain, int32_t direction);

// Seals `len` bytes of `text` with AES-128-ECB under the envelope key, zero
// padded to whole blocks, into `out`. `text` must hold zeros up to the next
// multiple of 16, and 16 writable bytes at `len` when `len` is a multiple of
// 16 (they are cleared). Returns the sealed length.
int32_t encrypt(unsigned char* text, int32_t len, unsigned char* out);

// Opens the whole blocks of `n` sealed bytes into the zero-filled `out`
// (n rounded down to 16, plus a terminator). Returns the opened text's length
// up to its first zero byte.
int32_t decrypt(const unsigned char* sealed, int32_t n, unsigned char* out);

// Key storage. `doPrivatePatch` stores the logical key "usid" or "mac"; a MAC
// arrives as 12 hex digits and is converted in place to colon form. Returns 0
// when stored (unifykeys: and read back exactly), -1 otherwise; an empty value
// (unifykeys: or name) is refused before the storage is touched.
int32_t doPrivatePatch(const char* name, char* value);
// 0 when the burn flag is present; -1 (unifykeys also -1 when "deviceid"
// cannot be selected, -2 for an empty key).
int32_t getBurnFlag(void);
// 0 when the burn flag was written, -1 otherwise.
int32_t setBurnFlag(void);

#if defined(STB_PROVISION_SUNXI)
// Returns `context` unchanged: the sunxi key storage needs no preparation.
void* init(void* context);
// 0 when secure storage holds entry `name`, -1 otherwise.
int32_t readPrivateData(const char* name);
// 0 when secure storage stored `value` under `name`, -1 otherwise.
int32_t writePrivateData(const char* name, const char* value);
#elif defined(STB_PROVISION_UNIFYKEYS)
// The unifykeys attach handshake, before any key is written.
void init(void);
#endif

// Most bytes getUrl copies into the caller's buffer: the largest framed
// provisioning message (2-byte length and 512 sealed bytes). A longer response
// fails like a transfer error.
#define STB_PROVISION_URL_MAX 514

// POSTs `len` bytes of `body` to the provisioning server's modify endpoint and
// copies the response body (at most STB_PROVISION_URL_MAX bytes, no
// terminator) to `out`. Returns its length, -1 when the transfer failed or the
// body was too long (out[0] set to 0), -2 when no handle could be made.
int32_t getUrl(const char* body, int32_t len, char* out);

#ifdef __cplusplus
}
#endif
