/*
 * Turns a JSON document into hexadecimal AES-128 ECB text and back, and words the reason when a
 * document yields no host. Encoding parses the JSON, prints it compactly, zero-fills it to whole
 * blocks, encrypts in place and writes two digits per byte; decoding undoes this and prints the
 * document indented. Both directions share crypt_blocks, which needs a length that is already a
 * multiple of 16.
 */
#include "body_codec.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <hostdir/qvcsvc.h>

#include "hostdir_int.h"
#include "net_int.h"

namespace hostdir::tools {

namespace {

// The AES routines keep process-wide state; a tool is single-threaded.
void crypt_blocks(std::vector<uint8_t>& data, bool encrypt) {
  uint8_t key[16];
  net::response_key(key);
  // Each step handles a full 16 bytes, so with a size of 40 the step at 32 would run past the end
  // of the vector.
  for (size_t at = 0; at < data.size(); at += 16) {
    if (encrypt) {
      qvcsvc_aes128_ecb_encrypt(&data[at], key, &data[at]);
    } else {
      qvcsvc_aes128_ecb_decrypt(&data[at], key, &data[at]);
    }
  }
  std::memset(key, 0, sizeof key);
}

}  // namespace

std::string encode_body(const std::string& json, std::string* error) {
  cJSON* doc = cJSON_Parse(json.c_str());
  if (doc == nullptr) {
    *error = "not a JSON document";
    return {};
  }
  char* compact = cJSON_PrintUnformatted(doc);
  cJSON_Delete(doc);
  if (compact == nullptr) {
    *error = "out of memory";
    return {};
  }
  std::vector<uint8_t> data(compact, compact + std::strlen(compact));
  std::free(compact);
  // Rounds up to whole blocks: 30 bytes become 32, while 32 stay 32 and get no zero after the
  // text.
  data.resize((data.size() + 15) / 16 * 16, 0);
  // Each byte becomes two digits, so under a limit of 18432 at most 9216 padded bytes fit.
  if (data.size() * 2 > static_cast<size_t>(net::kBodyLimit)) {
    *error = "the body would exceed " + std::to_string(net::kBodyLimit) + " bytes";
    return {};
  }
  crypt_blocks(data, true);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(data.size() * 2);
  for (uint8_t b : data) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  return hex;
}

std::string decode_body(const std::string& body, std::string* error) {
  std::string hex;
  for (char c : body) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      *error = "not hexadecimal text";
      return {};
    }
    hex.push_back(c);
  }
  // One block is 32 digits. Empty input needs its own test, because 0 % 32 is 0.
  if (hex.empty() || hex.size() % 32 != 0) {
    *error = "not a whole number of 16-byte blocks";
    return {};
  }
  std::vector<uint8_t> data(hex.size() / 2);
  for (size_t k = 0; k < data.size(); ++k)
    data[k] = static_cast<uint8_t>(std::strtoul(hex.substr(2 * k, 2).c_str(), nullptr, 16));
  crypt_blocks(data, false);
  // Text that filled its last block exactly has no zero behind it, and cJSON_Parse needs a
  // terminated string.
  data.push_back(0);
  const char* text = reinterpret_cast<const char*>(data.data());
  cJSON* doc = cJSON_Parse(text);
  if (doc == nullptr) {
    *error = "does not decrypt to a JSON document under the response key";
    return {};
  }
  char* pretty = cJSON_Print(doc);
  cJSON_Delete(doc);
  std::string out = pretty != nullptr ? pretty : "";
  std::free(pretty);
  return out;
}

// Tests run from the whole document down to its arrays, and the first fault is the answer. It
// suits only a document known to yield nothing: once a served array is found, its items are blamed
// without being looked at.
std::string ignored_because(const std::string& json) {
  cJSON* doc = cJSON_Parse(json.c_str());
  if (doc == nullptr) return "not a JSON document";
  std::string why;
  // Member names in any letter case, as the box looks them up.
  if (!cJSON_IsObject(doc)) {
    why = "the document is not a JSON object";
  } else if (!cJSON_IsString(cJSON_GetObjectItem(doc, "update_at"))) {
    why = "\"update_at\" is missing or not a string, so a box ignores the whole document";
  } else {
    std::string served = gs_qvcsvc_map[CSVC_TYPE_SELF].key;
    bool listed = cJSON_IsArray(cJSON_GetObjectItem(doc, served.c_str()));
    for (ServiceType t : kServedTypes) {
      served += std::string(", ") + gs_qvcsvc_map[t].key;
      listed = listed || cJSON_IsArray(cJSON_GetObjectItem(doc, gs_qvcsvc_map[t].key));
    }
    why = listed ? "no item of the types a box serves passes its checks (an object with \"status\": true, "
                   "a non-zero number \"port\", a known protocol \"type\", and an \"addr\", \"ip\" or "
                   "\"cname\" text within its length)"
                 : "the document lists no array of a type a box serves (" + served + ")";
  }
  cJSON_Delete(doc);
  return why;
}

}  // namespace hostdir::tools
