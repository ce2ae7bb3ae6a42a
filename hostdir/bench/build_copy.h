// The host directory's code built a second time, with another build type's
// flags, as a module of its own (hostdir_bench_copy_<type>.so): the
// benchmark loads two of them into one process and runs them in turn, so a
// ratio between build types is taken side by side, under the same load.
// Each module keeps its own tables, mutex and AES state.
#pragma once

#include <cstddef>
#include <cstdint>

struct HostdirBenchCopy {
  // Enables the types of the 100-host answer and creates the mutex.
  void (*start)();
  // Deciphers, parses and merges the body (under the table lock) into an
  // emptied table; the nanoseconds that took, without copying the body in.
  // *count: the records taken.
  double (*decode_and_apply)(const char* body, size_t size, int* count);
  // n blocks through the exported ECB call, the key stepping as the store's
  // block routine steps it when new_key is set (so each call expands it).
  void (*aes_encrypt)(uint8_t* block, uint8_t* key, int n, int new_key);
  void (*aes_decrypt)(uint8_t* block, uint8_t* key, int n, int new_key);
  void (*stop)();
};

// The one symbol a module exports.
#define HOSTDIR_BENCH_COPY_ENTRY "hostdir_bench_copy"
typedef const HostdirBenchCopy* (*HostdirBenchCopyEntry)();
