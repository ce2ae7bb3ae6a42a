// What the sunxi build uses of libsst, the SoC vendor's secure-storage
// library (the box's own on Android, the platform stand-in on a PC).
#pragma once

extern "C" {
// Reads entry `name` into `buf` (`size` bytes, zero-filled by the caller).
// 0 when the entry exists and was read.
int private_data_read(const char* name, char* buf, int size, int* len);
// Stores `len` bytes of `value` under `name`. 0 when stored.
int private_data_write(const char* name, const char* value, int len);
}
