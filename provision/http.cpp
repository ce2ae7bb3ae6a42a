// getUrl: one POST to the provisioning server's modify endpoint.
#include "provision_settings.h"

#include <provision/provision.h>
#include <stb/export.h>

#include <stb/log.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace stb::provision {
namespace {

constexpr char kHttpTag[] = "patch_http_bexil";
constexpr char kHeader[] = "Accept: Agent-Corvane";
constexpr std::size_t kResponseMax = STB_PROVISION_URL_MAX;
constexpr char kScheme[] = "http://";
constexpr char kPortAndPath[] = ":8080/systemcms/api/modify";
// The endpoint, built in a buffer that always holds it.
constexpr std::size_t kUrlSize = sizeof kScheme - 1 + sizeof kProvisionHost - 1 + sizeof kPortAndPath;

// The response body so far: `count` bytes and a zero byte after them.
struct Accumulator {
  char* data = nullptr;
  std::size_t count = 0;

  Accumulator() : data(static_cast<char*>(std::calloc(1, 1))) {}
  ~Accumulator() { std::free(data); }
  Accumulator(const Accumulator&) = delete;
  Accumulator& operator=(const Accumulator&) = delete;
};

size_t on_body(char* piece, size_t size, size_t count, void* context) {
  auto* acc = static_cast<Accumulator*>(context);
  if (acc->data == nullptr) return 0;
  if (count != 0 && size > SIZE_MAX / count) return 0;
  const std::size_t n = size * count;
  // A body longer than a framed message cannot be one; stop the transfer
  // rather than buffer what the caller has no room for.
  if (n > kResponseMax - acc->count) return 0;
  auto* grown = static_cast<char*>(std::realloc(acc->data, acc->count + n + 1));
  if (grown == nullptr) return 0;
  acc->data = grown;
  std::memcpy(acc->data + acc->count, piece, n);
  acc->count += n;
  acc->data[acc->count] = '\0';
  return n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

struct EasyHandle {
  CURL* handle = curl_easy_init();
  ~EasyHandle() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

}  // namespace
}  // namespace stb::provision

using namespace stb::provision;

extern "C" STB_EXPORT int32_t getUrl(const char* body, int32_t len, char* out) {
  HeaderList headers;
  headers.list = curl_slist_append(nullptr, kHeader);
  Accumulator acc;
  __android_log_print(ANDROID_LOG_ERROR, kHttpTag, "curl init!");
  int res;
  {
    EasyHandle easy;
    if (easy.handle == nullptr) return -2;
    char url[kUrlSize];
    std::snprintf(url, sizeof url, "%s%s%s", kScheme, kProvisionHost, kPortAndPath);
    curl_easy_setopt(easy.handle, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy.handle, CURLOPT_URL, url);
    curl_easy_setopt(easy.handle, CURLOPT_POST, 1L);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &acc);
    // Without post fields libcurl would read the body from standard input.
    curl_easy_setopt(easy.handle, CURLOPT_POSTFIELDS, body != nullptr ? body : "");
    curl_easy_setopt(easy.handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body != nullptr ? len : 0));
    res = static_cast<int>(curl_easy_perform(easy.handle));
    __android_log_print(ANDROID_LOG_ERROR, kHttpTag, "curl res = %d ", res);
  }
  if (res != CURLE_OK) {
    __android_log_print(ANDROID_LOG_ERROR, kHttpTag, "curl perform failed!");
    if (out != nullptr) out[0] = '\0';
    return -1;
  }
  __android_log_print(ANDROID_LOG_ERROR, kHttpTag, "curl data size = %d\n", static_cast<int>(acc.count));
  if (acc.count > 0 && out != nullptr) std::memcpy(out, acc.data, acc.count);
  return static_cast<int32_t>(acc.count);
}
