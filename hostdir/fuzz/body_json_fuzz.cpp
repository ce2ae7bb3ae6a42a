// The bootstrap body's JSON layer: the input is the document text, which the
// harness seals as a bootstrap server does (zero fill to whole blocks,
// AES-128-ECB under the response key, lower-case hexadecimal), so every
// input reaches the schema rules. Besides the table rules, the harness reads
// the document by the schema itself (top-level members, item rules, one
// record per non-empty host text): the count must be the number of those
// records, each must be in the table (a new host as its first listing gives
// it), and the earlier entries that no record names must be untouched.
#include "body_check.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <string>

namespace {

// One host text member of an item: false when it breaks the item; `text`
// empty when there is none.
bool host_member(const cJSON* item, const char* name, size_t limit, std::string& text) {
  text.clear();
  const cJSON* m = cJSON_GetObjectItem(item, name);
  if (m == nullptr) return true;
  if (!cJSON_IsString(m) || std::strlen(m->valuestring) > limit) return false;
  text = m->valuestring;
  return true;
}

// The records the schema gives for the document, in merge order.
std::vector<HostRecord> schema_records(const cJSON* root) {
  std::vector<HostRecord> out;
  if (!cJSON_IsString(cJSON_GetObjectItem(root, "update_at"))) return out;
  static const char* const kWords[] = {"tcp", "udp", "http", "https", "ftp"};
  for (uint32_t t = 1; t <= CSVC_TYPE_MAX; ++t) {
    if (t != CSVC_TYPE_SELF && gs_qvcsvc_enabled[t] == 0) continue;
    const cJSON* list = cJSON_GetObjectItem(root, gs_qvcsvc_map[t].key);
    if (!cJSON_IsArray(list)) continue;
    for (const cJSON* item = list->child; item != nullptr; item = item->next) {
      if (!cJSON_IsObject(item) || !cJSON_IsTrue(cJSON_GetObjectItem(item, "status"))) continue;
      const cJSON* id = cJSON_GetObjectItem(item, "id");
      if (id != nullptr && !cJSON_IsNumber(id)) continue;
      std::string texts[3];
      if (!host_member(item, "addr", CSVC_HOST_MAX, texts[0]) || !host_member(item, "ip", 15, texts[1]) ||
          !host_member(item, "cname", CSVC_HOST_MAX, texts[2]))
        continue;
      if (texts[0].empty() && texts[1].empty() && texts[2].empty()) continue;
      const cJSON* port = cJSON_GetObjectItem(item, "port");
      if (!cJSON_IsNumber(port)) continue;
      const uint16_t port_value = static_cast<uint16_t>(static_cast<uint32_t>(port->valueint));
      if (port_value == 0) continue;
      int protocol = 0;
      if (const cJSON* word = cJSON_GetObjectItem(item, "type")) {
        protocol = -1;
        for (int p = 0; p < 5 && cJSON_IsString(word); ++p)
          if (strcasecmp(word->valuestring, kWords[p]) == 0) protocol = p;
        if (protocol < 0) continue;
      }
      for (const std::string& text : texts) {
        if (text.empty()) continue;
        out.push_back(hostdir_fuzz::record(t, port_value, static_cast<uint32_t>(protocol),
                                           CSVC_INUSE | CSVC_F_DOWNLOAD, text.c_str()));
      }
    }
  }
  return out;
}

// The slot that names the host of `r`, or the slot count.
uint32_t slot_of(const HostRecord& r) {
  for (uint32_t i = 0; i < gs_qvcsvc_hosts.slot_count; ++i)
    if (!hostdir::is_free(gs_qvcsvc_hosts.slots[i]) && hostdir::same_host(gs_qvcsvc_hosts.slots[i], r)) return i;
  return gs_qvcsvc_hosts.slot_count;
}

std::string seal(const char* text, size_t n) {
  std::vector<uint8_t> plain((n + 15) / 16 * 16, 0);
  if (n > 0) std::memcpy(plain.data(), text, n);
  uint8_t key[16];
  hostdir::net::response_key(key);
  for (size_t at = 0; at < plain.size(); at += 16) qvcsvc_aes128_ecb_encrypt(&plain[at], key, &plain[at]);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : plain) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hostdir_fuzz::start_directory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The decoder sees the document up to its first zero byte, and no body
  // beyond the exchange's limit.
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  if ((text.size() + 15) / 16 * 16 * 2 > static_cast<size_t>(hostdir::net::kBodyLimit)) return 0;

  std::vector<HostRecord> records;
  if (cJSON* root = cJSON_Parse(text.c_str())) {
    records = schema_records(root);
    cJSON_Delete(root);
  }

  const std::vector<HostRecord> before = hostdir_fuzz::reset_table();
  const std::string hex = seal(text.data(), text.size());
  hostdir_fuzz::Body body(hex.data(), hex.size());
  const int count = hostdir_fuzz::decode_body(body.text);

  hostdir_fuzz::check_table(before, count, [&records](const char* host) {
    for (const HostRecord& r : records)
      if (std::strncmp(r.host, host, CSVC_HOST_SIZE) == 0) return true;
    return false;
  });
  FUZZ_CHECK(static_cast<size_t>(count) == records.size(), "count %d, the document gives %zu records", count,
             records.size());
  // Every record's host is in the table: an earlier entry confirmed, or a
  // new one as the first record of that host gives it.
  for (size_t k = 0; k < records.size(); ++k) {
    const HostRecord& r = records[k];
    const uint32_t i = slot_of(r);
    FUZZ_CHECK(i < gs_qvcsvc_hosts.slot_count, "the record %.36s is not in the table", r.host);
    const HostRecord& e = gs_qvcsvc_hosts.slots[i];
    bool earlier = false;
    for (const HostRecord& old : before) {
      if (hostdir::is_free(old) || !hostdir::same_host(old, r)) continue;
      earlier = true;
      FUZZ_CHECK(e.bits == (old.bits | CSVC_F_DOWNLOAD | CSVC_INUSE), "%.36s: bits %08x, before %08x", old.host,
                 e.bits, old.bits);
    }
    bool first = true;
    for (size_t j = 0; j < k && first; ++j) first = !hostdir::same_host(records[j], r);
    if (!earlier && first)
      FUZZ_CHECK(std::memcmp(&e, &r, sizeof e) == 0, "%.36s: bits %08x in the table, %08x in the document", r.host,
                 e.bits, r.bits);
  }
  // The earlier entries no record names are as they were.
  for (const HostRecord& old : before) {
    if (hostdir::is_free(old)) continue;
    bool named = false;
    for (const HostRecord& r : records) named = named || hostdir::same_host(old, r);
    const uint32_t i = slot_of(old);
    FUZZ_CHECK(named || (i < gs_qvcsvc_hosts.slot_count && gs_qvcsvc_hosts.slots[i].bits == old.bits),
               "%.36s changed, yet no record names it", old.host);
  }
  return 0;
}
