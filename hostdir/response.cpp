// Bootstrap response: hexadecimal text of an AES-128-ECB encrypted JSON
// document listing the hosts of each service type. Deciphered and parsed
// without the table lock into a list of records; only the merge into the
// table, the reordering and the count run with the lock held, in one step.
#include <cjson/cJSON.h>
#include <strings.h>

#include <cstring>
#include <initializer_list>

#include "hostdir_int.h"
#include "net_int.h"
#include <hostdir/qvcsvc_net.h>
#include "response_key.h"

namespace hostdir::net {

const uint8_t kResponseSeed[16] = {HOSTDIR_RESPONSE_SEED_BYTES};

void response_key(uint8_t key[16]) {
  std::memcpy(key, kResponseSeed, 16);
  // Bytes 2, 7 and 13 are kept as offsets from their predecessors.
  for (int i : {2, 7, 13})
    key[i] = static_cast<uint8_t>(key[i] + key[i - 1] + kResponseSeedStep + i);
}

namespace {

// Owner of a parsed document.
struct Document {
  explicit Document(const char* text) : root(cJSON_Parse(text)) {}
  ~Document() { cJSON_Delete(root); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  cJSON* root;
};

struct ProtocolWord {
  const char* word;
  uint32_t code;
};
constexpr ProtocolWord kProtocols[] = {
    {"tcp", CSVC_PROTO_TCP},   {"udp", CSVC_PROTO_UDP}, {"http", CSVC_PROTO_HTTP},
    {"https", CSVC_PROTO_HTTPS}, {"ftp", CSVC_PROTO_FTP},
};

// One host text member: absent or an empty text gives no record; a text
// longer than `limit`, or a member of another type, breaks the item.
bool host_text(const cJSON* item, const char* name, size_t limit, const char** out) {
  *out = nullptr;
  const cJSON* m = cJSON_GetObjectItem(item, name);
  if (m == nullptr) return true;
  if (!cJSON_IsString(m) || m->valuestring == nullptr) return false;
  if (std::strlen(m->valuestring) > limit) return false;
  if (m->valuestring[0] != '\0') *out = m->valuestring;
  return true;
}

// Checks an item against the item rules. On success `bits` holds the record's
// first word and `hosts` its host texts in the order addr, ip, cname (null
// where there is none).
bool read_item(const cJSON* item, uint32_t type, uint32_t* bits, const char* hosts[3]) {
  if (!cJSON_IsObject(item)) return false;
  if (!cJSON_IsTrue(cJSON_GetObjectItem(item, "status"))) return false;
  const cJSON* id = cJSON_GetObjectItem(item, "id");
  if (id != nullptr && !cJSON_IsNumber(id)) return false;
  if (!host_text(item, "addr", CSVC_HOST_MAX, &hosts[0]) || !host_text(item, "ip", 15, &hosts[1]) ||
      !host_text(item, "cname", CSVC_HOST_MAX, &hosts[2]))
    return false;
  if (hosts[0] == nullptr && hosts[1] == nullptr && hosts[2] == nullptr) return false;

  const cJSON* port = cJSON_GetObjectItem(item, "port");
  if (!cJSON_IsNumber(port)) return false;
  const uint16_t port_value = static_cast<uint16_t>(static_cast<uint32_t>(port->valueint) & 0xFFFFu);
  if (port_value == 0) return false;

  uint32_t protocol = CSVC_PROTO_TCP;
  if (const cJSON* word = cJSON_GetObjectItem(item, "type")) {
    if (!cJSON_IsString(word) || word->valuestring == nullptr) return false;
    bool known = false;
    for (const ProtocolWord& p : kProtocols) {
      if (strcasecmp(word->valuestring, p.word) == 0) {
        protocol = p.code;
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  *bits = make_bits(type, port_value, protocol, CSVC_INUSE | CSVC_F_DOWNLOAD);
  return true;
}

bool candidate(const HostRecord& r, uint32_t type) { return is_valid(r) && type_of(r) == type; }

bool same_listing(const HostRecord& a, const HostRecord& b) {
  return port_of(a) == port_of(b) && protocol_of(a) == protocol_of(b) &&
         ::strncasecmp(a.host, b.host, CSVC_HOST_SIZE) == 0;
}

// Moves the type's entries of the table to follow the response: the hosts
// it lists (the first listing of each, records [begin, end) of `parsed`)
// take the first places of that type, in its order.
void reorder_type(HostTable& hosts, const ParsedResponse& parsed, uint32_t begin, uint32_t end, uint32_t type) {
  uint32_t p = 0;
  for (uint32_t s = begin; s < end; ++s) {
    if (parsed.repeated[s] != 0) continue;
    const HostRecord& rec = parsed.records[s];
    if (p >= hosts.slot_count) continue;
    int64_t target = -1;
    int64_t match = -1;
    for (uint32_t j = p; j < hosts.slot_count; ++j) {
      if (!candidate(hosts.slots[j], type)) continue;
      if (target < 0) target = j;
      if (same_listing(hosts.slots[j], rec)) {
        match = j;
        break;
      }
    }
    if (target < 0) continue;
    p = static_cast<uint32_t>(target) + 1;
    if (match >= 0 && match != target) {
      HostRecord tmp = hosts.slots[target];
      hosts.slots[target] = hosts.slots[match];
      hosts.slots[match] = tmp;
    }
  }
}

// Appends one record; `group` is the index of its type's first record, so a
// host listed again within the type is marked as repeated (the reordering
// follows each host's first listing, with the protocol given there).
void add_record(ParsedResponse& out, uint32_t group, uint32_t bits, const char* text) {
  if (out.size >= ParsedResponse::kCapacity) {
    ++out.dropped;
    return;
  }
  HostRecord& rec = out.records[out.size];
  rec = HostRecord{};
  rec.bits = bits;
  std::strncpy(rec.host, text, CSVC_HOST_MAX);
  uint8_t repeated = 0;
  for (uint32_t i = group; i < out.size && repeated == 0; ++i) {
    if (same_host(out.records[i], rec)) repeated = 1;
  }
  out.repeated[out.size] = repeated;
  ++out.size;
}

void read_document(const cJSON* root, ParsedResponse& out) {
  if (!cJSON_IsString(cJSON_GetObjectItem(root, "update_at"))) return;
  (void)cJSON_GetObjectItem(root, "reconnect");  // carries nothing this side uses
  for (uint32_t t = 1; t <= CSVC_TYPE_MAX; ++t) {
    // The served types are fixed before the directory is ready, so they may
    // be read without the lock.
    if (t != CSVC_TYPE_SELF && gs_qvcsvc_enabled[t] == 0) continue;
    const char* key = gs_qvcsvc_map[t].key;
    const cJSON* list = cJSON_GetObjectItem(root, key);
    if (!cJSON_IsArray(list)) continue;
    const int32_t type = qvcsvc_type_by_key(key);
    if (type < 1 || type > static_cast<int32_t>(CSVC_TYPE_MAX)) continue;

    const uint32_t group = out.size;
    const int n = cJSON_GetArraySize(list);
    for (int i = 0; i < n; ++i) {
      uint32_t bits = 0;
      const char* texts[3] = {};
      if (!read_item(cJSON_GetArrayItem(list, i), static_cast<uint32_t>(type), &bits, texts)) continue;
      for (const char* text : texts) {
        if (text != nullptr) add_record(out, group, bits, text);
      }
    }
  }
}

}  // namespace

void decode_response(char* body, ParsedResponse& out) {
  out.size = 0;
  out.dropped = 0;
  if (body == nullptr) return;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(body);
  const int32_t n = qvcsvc_str_to_hex(body, bytes);
  // No document fits in less than one block, and a shorter body could not
  // hold the block the decryption would write.
  if (n < 16) return;
  uint8_t key[16];
  response_key(key);
  Aes128 aes;
  aes.set_decrypt_key(key);
  std::memset(key, 0, sizeof key);
  // The last block may reach past n into hex text the conversion consumed;
  // the buffer holds 2n characters, so it stays inside.
  for (int32_t at = 0; at < n; at += 16) aes.decrypt(bytes + at, bytes + at);
  bytes[n] = '\0';
  Document doc(body);
  if (doc.root == nullptr) return;
  read_document(doc.root, out);
}

int apply_parsed(const ParsedResponse& parsed) {
  int count = 0;
  uint32_t begin = 0;
  while (begin < parsed.size) {
    // The records of one type lie together, types in ascending order.
    const uint32_t type = type_of(parsed.records[begin]);
    uint32_t end = begin;
    for (; end < parsed.size && type_of(parsed.records[end]) == type; ++end) {
      if (qvcsvc_table_merge(&gs_qvcsvc_hosts, &parsed.records[end]) == 0) ++count;
    }
    reorder_type(gs_qvcsvc_hosts, parsed, begin, end, type);
    begin = end;
  }
  return count;
}

int apply_body(char* body) {
  ParsedResponse parsed;
  decode_response(body, parsed);
  if (parsed.size == 0) return 0;  // an unusable body or no record: nothing to merge
  TableLock lock;
  return apply_parsed(parsed);
}

}  // namespace hostdir::net
