// The entry of a hostdir_bench_copy module: the workloads the build-type
// comparison runs, compiled with the module's flags beside the library's code.
#include "build_copy.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "hostdir_int.h"
#include "net_int.h"

namespace {

char* g_buf;
size_t g_buf_size;
std::unique_ptr<hostdir::net::ParsedResponse> g_parsed;

void start() {
  std::memset(gs_qvcsvc_enabled, 0, sizeof gs_qvcsvc_enabled);
  for (int t : {1, 5, 11, 12, 13, 15, 21}) gs_qvcsvc_enabled[t] = 1;
  qvcsvc_mutex(0);
  g_parsed = std::make_unique<hostdir::net::ParsedResponse>();
}

double decode_and_apply(const char* body, size_t size, int* count) {
  if (g_buf_size < size + 1) {
    std::free(g_buf);
    g_buf = static_cast<char*>(std::malloc(size + 1));
    g_buf_size = g_buf != nullptr ? size + 1 : 0;
    if (g_buf == nullptr) return 0;
  }
  std::memcpy(g_buf, body, size);
  g_buf[size] = '\0';
  qvcsvc_table_ctl(CSVC_TABLE_FREE, &gs_qvcsvc_hosts, 0);
  const auto t0 = std::chrono::steady_clock::now();
  hostdir::net::decode_response(g_buf, *g_parsed);
  {
    hostdir::TableLock lock;
    *count = hostdir::net::apply_parsed(*g_parsed);
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// Byte 6 steps by byte 0, as from one block of the store to the next.
inline void next_key(uint8_t* key, int new_key) {
  if (new_key) key[6] = static_cast<uint8_t>(key[6] + key[0]);
}

void aes_encrypt(uint8_t* block, uint8_t* key, int n, int new_key) {
  for (int i = 0; i < n; ++i) {
    next_key(key, new_key);
    AES128_ECB_encrypt(block, key, block);
  }
}

void aes_decrypt(uint8_t* block, uint8_t* key, int n, int new_key) {
  for (int i = 0; i < n; ++i) {
    next_key(key, new_key);
    AES128_ECB_decrypt(block, key, block);
  }
}

void stop() {
  qvcsvc_table_ctl(CSVC_TABLE_FREE, &gs_qvcsvc_hosts, 0);
  std::free(g_buf);
  g_buf = nullptr;
  g_buf_size = 0;
  g_parsed.reset();
}

const HostdirBenchCopy kCopy = {start, decode_and_apply, aes_encrypt, aes_decrypt, stop};

}  // namespace

extern "C" __attribute__((visibility("default"))) const HostdirBenchCopy* hostdir_bench_copy() { return &kCopy; }
