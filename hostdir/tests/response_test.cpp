// Decoding bootstrap responses and applying them to the host table. The
// fixtures are sealed with libcrypto under the deployment's response key.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "body_codec.h"
#include "hostdir_testing.h"
#include "net_int.h"
#include <hostdir/qvcsvc_net.h>

namespace {

using hostdir::testing::record;

// Turns 32 hex digits into 16 bytes, two digits at a time: "0a" gives 10. The text must hold at
// least 32 digits, since the loop does not look for its end.
std::vector<uint8_t> key_bytes(const char* hex) {
  std::vector<uint8_t> key;
  for (int i = 0; i < 16; ++i) key.push_back(static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16)));
  return key;
}

// The hex body a bootstrap server sends for `json`, under `key_hex`.
std::string seal(const std::string& json, const char* key_hex = HOSTDIR_TEST_RESPONSE_KEY,
                 bool upper = false) {
  std::vector<uint8_t> plain(json.begin(), json.end());
  // Zeros fill the last block: 17 bytes become 32, and 32 stay 32. Once deciphered, the zeros end
  // the JSON text.
  plain.resize((plain.size() + 15) / 16 * 16, 0);
  std::vector<uint8_t> out(plain.size() + 16);
  const std::vector<uint8_t> key = key_bytes(key_hex);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // The text already fills whole blocks. With padding left on, the cipher would append a further
  // block that is not part of the body format.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  for (uint8_t b : out) {
    // The high half comes first, so 0x3F is written as "3f".
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 15]);
  }
  return hex;
}

// The decoding as the worker ran it before the table lock was narrowed to
// the merge: decipher, parse and apply in one pass over a table. Kept as the
// reference that the new path must match table for table, on every body of
// this suite; it deciphers with libcrypto.
namespace reference {

using namespace hostdir;

// Separates three outcomes: false for a member that spoils the item (not a string, or longer than
// the limit), true with a null text for a missing or empty one, and true with the text otherwise.
// The text belongs to the cJSON tree and is valid until that is deleted.
bool host_text(const cJSON* item, const char* name, size_t limit, const char** out) {
  *out = nullptr;
  // cJSON_GetObjectItem ignores letter case and returns the first member of that name; the
  // document rules for names and duplicates rest on this.
  const cJSON* m = cJSON_GetObjectItem(item, name);
  if (m == nullptr) return true;
  if (!cJSON_IsString(m) || m->valuestring == nullptr) return false;
  if (std::strlen(m->valuestring) > limit) return false;
  if (m->valuestring[0] != '\0') *out = m->valuestring;
  return true;
}

// Checks one list item and yields its packed bits and up to three host texts. One bad member
// rejects the whole item, so an "ip" that is too long also discards a good "addr".
bool read_item(const cJSON* item, uint32_t type, uint32_t* bits, const char* hosts[3]) {
  if (!cJSON_IsObject(item)) return false;
  // The JSON value true is required: a missing status, 1 and "true" fail alike.
  if (!cJSON_IsTrue(cJSON_GetObjectItem(item, "status"))) return false;
  const cJSON* id = cJSON_GetObjectItem(item, "id");
  if (id != nullptr && !cJSON_IsNumber(id)) return false;
  if (!host_text(item, "addr", CSVC_HOST_MAX, &hosts[0]) || !host_text(item, "ip", 15, &hosts[1]) ||
      !host_text(item, "cname", CSVC_HOST_MAX, &hosts[2]))
    return false;
  if (hosts[0] == nullptr && hosts[1] == nullptr && hosts[2] == nullptr) return false;
  const cJSON* port = cJSON_GetObjectItem(item, "port");
  if (!cJSON_IsNumber(port)) return false;
  // The port keeps its low 16 bits: 65616 becomes 80, and 65536 would become 0 and be refused.
  const uint16_t port_value = static_cast<uint16_t>(static_cast<uint32_t>(port->valueint) & 0xFFFFu);
  if (port_value == 0) return false;
  uint32_t protocol = CSVC_PROTO_TCP;
  // Without a "type" the item is TCP. A "type" that is present must be a known word, and its
  // position in the list is the protocol number.
  if (const cJSON* word = cJSON_GetObjectItem(item, "type")) {
    static const char* const kWords[] = {"tcp", "udp", "http", "https", "ftp"};
    if (!cJSON_IsString(word) || word->valuestring == nullptr) return false;
    bool known = false;
    for (uint32_t p = 0; p < 5 && !known; ++p) {
      if (strcasecmp(word->valuestring, kWords[p]) == 0) {
        protocol = p;
        known = true;
      }
    }
    if (!known) return false;
  }
  *bits = make_bits(type, port_value, protocol, CSVC_INUSE | CSVC_F_DOWNLOAD);
  return true;
}

// INUSE is not asked for, so an entry that is switched off takes part in the ordering too.
bool candidate(const HostRecord& r, uint32_t type) { return is_valid(r) && type_of(r) == type; }

// Brings the entries of one type into the order of the response. For each listed record, the first
// slot of this type from p on is the target, and the matching entry is swapped into it. Entries of
// other types keep their slots, because both the target and the match must be of this type.
void reorder_type(HostTable& hosts, const HostTable& listed, uint32_t type) {
  uint32_t p = 0;
  for (uint32_t s = 0; s < listed.slot_count; ++s) {
    const HostRecord& rec = listed.slots[s];
    if (!candidate(rec, type) || p >= hosts.slot_count) continue;
    int64_t target = -1, match = -1;
    // The search starts at p, so entries placed by earlier records are not moved again.
    for (uint32_t j = p; j < hosts.slot_count; ++j) {
      if (!candidate(hosts.slots[j], type)) continue;
      if (target < 0) target = j;
      // The protocol must match here, although a merge ignores it. A listed host whose stored
      // entry has another protocol is therefore not found.
      if (port_of(hosts.slots[j]) == port_of(rec) && protocol_of(hosts.slots[j]) == protocol_of(rec) &&
          strncasecmp(hosts.slots[j].host, rec.host, CSVC_HOST_SIZE) == 0) {
        match = j;
        break;
      }
    }
    if (target < 0) continue;
    // The place is used up even without a match, so a listed record that finds no entry still
    // pushes the following ones one place on.
    p = static_cast<uint32_t>(target) + 1;
    if (match >= 0 && match != target) std::swap(hosts.slots[target], hosts.slots[match]);
  }
}

// Applies a parsed document type by type and returns the number of host texts merged. That is not
// the number of new entries: a text that folds into an existing entry counts too.
int apply_document(const cJSON* root, HostTable& hosts) {
  if (!cJSON_IsString(cJSON_GetObjectItem(root, "update_at"))) return 0;
  int count = 0;
  for (uint32_t t = 1; t <= CSVC_TYPE_MAX; ++t) {
    // "self" is read even when its enabled flag is 0; other types need theirs set.
    if (t != CSVC_TYPE_SELF && gs_qvcsvc_enabled[t] == 0) continue;
    const cJSON* list = cJSON_GetObjectItem(root, gs_qvcsvc_map[t].key);
    if (!cJSON_IsArray(list)) continue;
    HostTable listed{};
    // The list starts afresh for each type. Merging into it keeps the order of the response and
    // folds repeated hosts, so a host listed twice stands at its first place with its first
    // protocol.
    qvcsvc_table_ctl(CSVC_TABLE_INIT, &listed, 10);
    for (int i = 0; i < cJSON_GetArraySize(list); ++i) {
      uint32_t bits = 0;
      const char* texts[3] = {};
      if (!read_item(cJSON_GetArrayItem(list, i), t, &bits, texts)) continue;
      // The texts are taken as "addr", "ip", "cname", whatever their order in the JSON, and this
      // becomes their order in the table.
      for (const char* text : texts) {
        if (text == nullptr) continue;
        // Zeroed first, so that the host has a terminator after strncpy and the unused bytes are
        // equal in both paths when the tables are compared byte for byte.
        HostRecord rec{};
        rec.bits = bits;
        std::strncpy(rec.host, text, CSVC_HOST_MAX);
        (void)qvcsvc_table_merge(&listed, &rec);
        if (qvcsvc_table_merge(&hosts, &rec) == 0) ++count;
      }
    }
    // Runs after the whole list is merged, because only then do new hosts have slots that can be
    // moved.
    reorder_type(hosts, listed, t);
    qvcsvc_table_ctl(CSVC_TABLE_FREE, &listed, 0);
  }
  return count;
}

int apply_response(const std::string& body, HostTable& hosts) {
  // In place, as the worker's buffer: the last block reaches into the hex
  // text behind the n decoded bytes.
  std::vector<char> buf(body.c_str(), body.c_str() + body.size() + 1);
  auto* bytes = reinterpret_cast<unsigned char*>(buf.data());
  const int32_t n = qvcsvc_str_to_hex(buf.data(), bytes);
  // Fewer than 16 bytes cannot fill one cipher block, so nothing is deciphered.
  if (n < 16) return 0;
  const std::vector<uint8_t> key = key_bytes(HOSTDIR_TEST_RESPONSE_KEY);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // The length is rounded up to whole blocks: 40 hex digits give n = 20, and 32 bytes are
  // deciphered within a buffer of 41.
  EVP_DecryptUpdate(ctx, bytes, &len, bytes, (n + 15) / 16 * 16);
  EVP_CIPHER_CTX_free(ctx);
  // Ends the text after the n decoded bytes, so what was deciphered beyond them does not reach the
  // parser.
  bytes[n] = 0;
  cJSON* root = cJSON_Parse(buf.data());
  if (root == nullptr) return 0;
  const int count = apply_document(root, hosts);
  cJSON_Delete(root);
  return count;
}

}  // namespace reference

// A deep copy that the caller must free with CSVC_TABLE_FREE. An empty table has null slots, hence
// the check before the memcpy.
HostTable copy_of(const HostTable& t) {
  HostTable c{};
  qvcsvc_table_ctl(CSVC_TABLE_INIT, &c, t.slot_count);
  if (t.slot_count > 0) std::memcpy(c.slots, t.slots, t.slot_count * sizeof(HostRecord));
  return c;
}

// Compares the slot count and every byte of the slots, so a difference in growth, in a free slot
// or behind a host's terminator counts as well.
bool same_bytes(const HostTable& a, const HostTable& b) {
  return a.slot_count == b.slot_count &&
         (a.slot_count == 0 || std::memcmp(a.slots, b.slots, a.slot_count * sizeof(HostRecord)) == 0);
}

// Applies `body` from a malloc'ed buffer of exactly its size, as the
// exchange hands it over, so the sanitizers see any access beyond it; and
// checks that the table and the count are those of the reference path.
int apply(const std::string& body) {
  // The reference works on a copy taken first, because apply_body() changes the global table.
  HostTable expected = copy_of(gs_qvcsvc_hosts);
  const int expected_count = reference::apply_response(body, expected);
  char* buf = static_cast<char*>(std::malloc(body.size() + 1));
  std::memcpy(buf, body.c_str(), body.size() + 1);
  const int count = hostdir::net::apply_body(buf);
  std::free(buf);
  // EXPECT is used from here on, so a mismatch still reaches the line that frees the copy.
  EXPECT_EQ(expected_count, count) << "the reference path counts otherwise";
  EXPECT_TRUE(same_bytes(expected, gs_qvcsvc_hosts)) << "the reference path gives another table";
  qvcsvc_table_ctl(CSVC_TABLE_FREE, &expected, 0);
  return count;
}

std::string describe(const HostRecord& r) {
  // There are eight names, so protocol numbers 5 to 7, which have no word in a document, can be
  // printed as well.
  static const char* const kProtocols[] = {"tcp", "udp", "http", "https", "ftp", "p5", "p6", "p7"};
  std::string s = std::to_string(hostdir::type_of(r)) + " " + kProtocols[hostdir::protocol_of(r)] +
                  " " + std::to_string(hostdir::port_of(r)) + " " + r.host;
  const struct {
    uint32_t flag;
    const char* name;
  } flags[] = {{CSVC_INUSE, "INUSE"}, {CSVC_F_USR, "USR"},           {CSVC_F_DEFAULT, "DEFAULT"},
               {CSVC_F_NVM, "NVM"},   {CSVC_F_DOWNLOAD, "DOWNLOAD"}, {CSVC_F_WORK, "WORK"}};
  // Flags are appended in the order of this array, which the expected texts must follow; a stored
  // and then downloaded entry reads "INUSE NVM DOWNLOAD".
  for (const auto& f : flags)
    if (r.bits & f.flag) s += std::string(" ") + f.name;
  return s;
}

// Lists the occupied slots in slot order, with entries that are not INUSE among them. Free slots
// are passed over, so a comparison shows the order of the entries but not their exact positions.
std::vector<std::string> table() {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < gs_qvcsvc_hosts.slot_count; ++i)
    if (!hostdir::is_free(gs_qvcsvc_hosts.slots[i])) out.push_back(describe(gs_qvcsvc_hosts.slots[i]));
  return out;
}

// The directory as qvcsvc_init configures it: "self" and types 5, 11, 12,
// 13, 15 and 21 served, with `records` in the table.
void reset(std::initializer_list<HostRecord> records) {
  static const bool mutex_made = (qvcsvc_mutex(0), true);  // the decoding takes the table lock
  (void)mutex_made;
  // Starting from an empty table puts the given records in the first slots in the order of the
  // list, which the tests on ordering depend on.
  qvcsvc_table_ctl(CSVC_TABLE_FREE, &gs_qvcsvc_hosts, 0);
  std::memset(gs_qvcsvc_enabled, 0, sizeof gs_qvcsvc_enabled);
  for (int t : {1, 5, 11, 12, 13, 15, 21}) gs_qvcsvc_enabled[t] = 1;
  for (const HostRecord& r : records) ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
}

constexpr uint32_t kNew = CSVC_INUSE | CSVC_F_DOWNLOAD;

TEST(response, KeyComesFromTheDeploymentSetting) {
  uint8_t key[16];
  hostdir::net::response_key(key);
  EXPECT_EQ(key_bytes(HOSTDIR_TEST_RESPONSE_KEY), std::vector<uint8_t>(key, key + 16));
}

TEST(response, DocumentRules) {
  struct Case {
    const char* what;
    std::vector<HostRecord> before;
    std::string json;
    int count;
    std::vector<std::string> after;
  };
  // Stored as HTTPS and in mixed case. The case that uses it lists the same host as http in other
  // letters and expects this protocol and spelling to stay, with DOWNLOAD added.
  const HostRecord stored = record(5, 80, CSVC_PROTO_HTTPS, CSVC_INUSE | CSVC_F_NVM, "Host.Example");
  // The expected count is of merged host texts, not of items: one item with "addr", "ip" and
  // "cname" counts 3. In "text lengths" the first item has an "ip" of 16 characters, one above the
  // limit, and so loses its good "addr" too. In "ports", 65616 wraps to 80 and is accepted.
  const Case cases[] = {
      {"no update_at", {}, R"({"fw_delta":[{"addr":"a.example","port":80,"status":true}]})", 0, {}},
      {"update_at a number", {},
       R"({"update_at":5,"fw_delta":[{"addr":"a.example","port":80,"status":true}]})", 0, {}},
      {"reconnect of any kind", {},
       R"({"update_at":"1","reconnect":{"x":[1]},"fw_delta":[{"addr":"a.example","port":80,"status":true}]})",
       1, {"5 tcp 80 a.example INUSE DOWNLOAD"}},
      {"id must be a number when present", {},
       R"({"update_at":"1","fw_delta":[{"id":"1","addr":"s.example","port":80,"status":true},
           {"id":7,"addr":"n.example","port":80,"status":true},{"addr":"m.example","port":80,"status":true}]})",
       2, {"5 tcp 80 n.example INUSE DOWNLOAD", "5 tcp 80 m.example INUSE DOWNLOAD"}},
      {"status must be true", {},
       R"({"update_at":"1","fw_delta":[{"addr":"a.example","port":80,"status":false},
           {"addr":"b.example","port":80,"status":"true"},{"addr":"c.example","port":80},
           {"addr":"d.example","port":80,"status":1}]})",
       0, {}},
      {"text lengths", {},
       R"({"update_at":"1","fw_delta":[
           {"addr":"fine.example","ip":"123.123.123.1234","port":80,"status":true},
           {"ip":"123.123.123.123","port":81,"status":true},
           {"addr":"a23456789012345678901234567890123456","port":82,"status":true},
           {"addr":"a2345678901234567890123456789012345","port":83,"status":true},
           {"cname":"c23456789012345678901234567890123456","port":84,"status":true},
           {"addr":7,"cname":"c.example","port":85,"status":true}]})",
       2, {"5 tcp 81 123.123.123.123 INUSE DOWNLOAD", "5 tcp 83 a2345678901234567890123456789012345 INUSE DOWNLOAD"}},
      {"ports", {},
       R"({"update_at":"1","fw_delta":[{"addr":"wrap.example","port":65616,"status":true},
           {"addr":"zero.example","port":0,"status":true},{"addr":"none.example","status":true},
           {"addr":"text.example","port":"80","status":true},{"addr":"top.example","port":65535,"status":true}]})",
       2, {"5 tcp 80 wrap.example INUSE DOWNLOAD", "5 tcp 65535 top.example INUSE DOWNLOAD"}},
      {"protocol words", {},
       R"({"update_at":"1","fw_delta":[{"addr":"a.example","port":80,"type":"HTTPS","status":true},
           {"addr":"b.example","port":80,"type":"Udp","status":true},
           {"addr":"c.example","port":80,"type":"gopher","status":true},
           {"addr":"d.example","port":80,"type":2,"status":true},
           {"addr":"e.example","port":80,"type":"fTp","status":true},
           {"addr":"f.example","port":80,"type":"http","status":true},
           {"addr":"g.example","port":80,"status":true}]})",
       5, {"5 https 80 a.example INUSE DOWNLOAD", "5 udp 80 b.example INUSE DOWNLOAD",
           "5 ftp 80 e.example INUSE DOWNLOAD", "5 http 80 f.example INUSE DOWNLOAD",
           "5 tcp 80 g.example INUSE DOWNLOAD"}},
      {"three host texts, and none", {},
       R"({"update_at":"1","fw_delta":[{"addr":"a.example","ip":"10.0.0.1","cname":"c.example","port":80,"status":true},
           {"addr":"","ip":"","cname":"","port":80,"status":true}, 5, [1], "x"]})",
       3, {"5 tcp 80 a.example INUSE DOWNLOAD", "5 tcp 80 10.0.0.1 INUSE DOWNLOAD",
           "5 tcp 80 c.example INUSE DOWNLOAD"}},
      {"existing entry in other letter case", {stored},
       R"({"update_at":"1","fw_delta":[{"addr":"host.EXAMPLE","port":80,"type":"http","status":true}]})", 1,
       {"5 https 80 Host.Example INUSE NVM DOWNLOAD"}},
      {"types not served, self always, names in any case", {},
       R"({"update_at":"1","fw_alpha":[{"addr":"a.example","port":80,"status":true}],
           "SELF":[{"addr":"boot.example","port":80,"status":true}],
           "Tv_Juliet":[{"addr":"j.example","port":80,"status":true}],
           "none":[{"addr":"n.example","port":80,"status":true}],
           "app_tango":{"addr":"t.example","port":80,"status":true}})",
       2, {"1 tcp 80 boot.example INUSE DOWNLOAD", "11 tcp 80 j.example INUSE DOWNLOAD"}},
      {"empty arrays", {}, R"({"update_at":"1","self":[],"fw_delta":[]})", 0, {}},
      {"the first of a duplicated name", {},
       R"({"update_at":"1","fw_delta":[{"addr":"a.example","port":80,"status":true}],
           "fw_delta":[{"addr":"b.example","port":80,"status":true}]})",
       1, {"5 tcp 80 a.example INUSE DOWNLOAD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvcsvc_table_ctl(CSVC_TABLE_FREE, &gs_qvcsvc_hosts, 0);
    reset({});
    // reset() takes an initializer list, so the records of a case, which are held in a vector, are
    // merged here.
    for (const HostRecord& r : c.before) ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
    // apply() also compares the count and the table with the reference path, so each case checks
    // both.
    EXPECT_EQ(c.count, apply(seal(c.json)));
    EXPECT_EQ(c.after, table());
  }
}

TEST(response, TableFollowsTheOrderOfTheResponse) {
  reset({record(5, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_NVM, "x.example"),
         record(11, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_NVM, "other.example"),
         record(5, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_NVM, "y.example"),
         record(5, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_NVM, "z.example")});
  // The list names z, then x. z is swapped with x in slot 0, which gives z, other, y, x. The next
  // slot of type 5 is slot 2, where x is swapped with y. The entry of type 11 stays in slot 1, and
  // y, which is not listed, ends up last.
  EXPECT_EQ(2, apply(seal(R"({"update_at":"1","fw_delta":[
      {"addr":"Z.example","port":80,"status":true},{"addr":"x.example","port":80,"status":true}]})")));
  EXPECT_EQ((std::vector<std::string>{"5 tcp 80 z.example INUSE NVM DOWNLOAD",
                                      "11 tcp 80 other.example INUSE NVM",
                                      "5 tcp 80 x.example INUSE NVM DOWNLOAD",
                                      "5 tcp 80 y.example INUSE NVM"}),
            table());
}

TEST(response, MatchWithAnotherProtocolKeepsItsPlace) {
  // The merge keeps the entry's protocol, so the reorder does not see it as
  // the listed host; it still takes one place.
  reset({record(5, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_NVM, "a.example"),
         record(5, 80, CSVC_PROTO_HTTP, CSVC_INUSE | CSVC_F_NVM, "b.example")});
  // b.example as https matches no entry and uses up slot 0. a.example is then looked for from slot
  // 1 on, while it sits in slot 0, so it is not found either and both entries stay put.
  EXPECT_EQ(2, apply(seal(R"({"update_at":"1","fw_delta":[
      {"addr":"b.example","port":80,"type":"https","status":true},
      {"addr":"a.example","port":80,"status":true}]})")));
  EXPECT_EQ((std::vector<std::string>{"5 tcp 80 a.example INUSE NVM DOWNLOAD",
                                      "5 http 80 b.example INUSE NVM DOWNLOAD"}),
            table());
}

TEST(response, HostListedTwiceFollowsItsFirstListing) {
  // The first listing names another protocol, so it matches no entry; the
  // second, which would, steers nothing.
  reset({record(5, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_NVM, "b.example"),
         record(5, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_NVM, "c.example"),
         record(5, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_NVM, "a.example")});
  // Both listings merge into the one stored entry, so the count is 2 although the table keeps
  // three entries. The folded listing carries http, finds no match and moves nothing.
  EXPECT_EQ(2, apply(seal(R"({"update_at":"1","fw_delta":[
      {"addr":"a.example","port":80,"type":"http","status":true},
      {"addr":"A.example","port":80,"status":true}]})")));
  EXPECT_EQ((std::vector<std::string>{"5 tcp 80 b.example INUSE NVM", "5 tcp 80 c.example INUSE NVM",
                                      "5 tcp 80 a.example INUSE NVM DOWNLOAD"}),
            table());
}

// The densest document a body within the exchange's limit can carry: every
// record it lists is merged.
TEST(response, DensestBodyWithinTheLimitFitsWhole) {
  // One-letter hosts keep the item short, and each item yields three records. "ip" comes before
  // "addr" here, yet the table below has b before a.
  const std::string item = R"({"ip":"a","addr":"b","cname":"c","port":1,"status":true})";
  std::string json = R"({"update_at":"","self":[)" + item;
  int items = 1;
  // A body has two hex digits for each byte, so the JSON may take half the limit. The 3 covers the
  // comma and the closing "]}".
  while (json.size() + item.size() + 3 <= hostdir::net::kBodyLimit / 2) {
    json += "," + item;
    ++items;
  }
  json += "]}";
  const std::string body = seal(json);
  // Padding can add up to 15 bytes after the loop's estimate, so the real size is checked.
  ASSERT_LE(body.size(), static_cast<size_t>(hostdir::net::kBodyLimit));
  reset({});
  // Each text counts, although the repeated items fold into just three entries.
  EXPECT_EQ(3 * items, apply(body));
  EXPECT_EQ((std::vector<std::string>{"1 tcp 1 b INUSE DOWNLOAD", "1 tcp 1 a INUSE DOWNLOAD",
                                      "1 tcp 1 c INUSE DOWNLOAD"}),
            table());

  // A larger body (the exchange never hands one over) keeps what fits.
  std::string big = R"({"update_at":"","self":[)" + item;
  // With kCapacity items of three texts each, one third of the records fits and twice the capacity
  // is dropped.
  for (uint32_t i = 1; i < hostdir::net::ParsedResponse::kCapacity; ++i) big += "," + item;
  big += "]}";
  std::string text = seal(big);
  auto parsed = std::make_unique<hostdir::net::ParsedResponse>();
  hostdir::net::decode_response(text.data(), *parsed);
  EXPECT_EQ(hostdir::net::ParsedResponse::kCapacity, parsed->size);
  EXPECT_EQ(2 * hostdir::net::ParsedResponse::kCapacity, parsed->dropped);
}

TEST(response, DecodingTakesNoLockAndLeavesTheTableAndTheExportedCipherAlone) {
  reset({record(5, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_NVM, "x.example")});
  const std::vector<std::string> before = table();
  // A CBC chain of the exported functions, interrupted by the decoding.
  const std::vector<uint8_t> key = key_bytes("000102030405060708090a0b0c0d0e0f");
  uint8_t iv[16] = {7}, plain[32], whole[32], split[32];
  // Two blocks of input are needed: the second depends on the chain state that the first leaves
  // behind.
  for (int i = 0; i < 32; ++i) plain[i] = static_cast<uint8_t>(i);
  uint8_t work[32];
  std::memcpy(work, plain, 32);
  // The whole text in one call gives the expected result for the split run.
  AES128_CBC_encrypt_buffer(whole, work, 32, key.data(), iv);
  // Filled again so that both runs start from the same input, whatever the first call left in the
  // buffer.
  std::memcpy(work, plain, 32);
  AES128_CBC_encrypt_buffer(split, work, 16, key.data(), iv);

  std::string body = seal(R"({"update_at":"1","fw_delta":[{"addr":"y.example","port":80,"status":true}]})");
  auto parsed = std::make_unique<hostdir::net::ParsedResponse>();
  {
    hostdir::TableLock lock;  // held elsewhere: the decoding must not wait for it
    hostdir::net::decode_response(body.data(), *parsed);
  }
  EXPECT_EQ(1u, parsed->size);
  // Decoding fills the parsed result alone; the table changes later, in apply_parsed().
  EXPECT_EQ(before, table());

  // A null key and IV continue the chain from the state of the last call. The result equals the
  // unbroken run only if the decoding in between left that state untouched.
  AES128_CBC_encrypt_buffer(split + 16, work + 16, 16, nullptr, nullptr);
  EXPECT_EQ(0, std::memcmp(whole, split, 32));

  hostdir::TableLock lock;
  // Here the caller holds the table lock around the merge.
  EXPECT_EQ(1, hostdir::net::apply_parsed(*parsed));
  // y.example is new and would follow x.example, but as the listed host it takes the first slot of
  // type 5.
  EXPECT_EQ((std::vector<std::string>{"5 tcp 80 y.example INUSE DOWNLOAD", "5 tcp 80 x.example INUSE NVM"}),
            table());
}

TEST(response, UnusableBodiesChangeNothing) {
  const HostRecord boot = record(1, 80, CSVC_PROTO_HTTP, CSVC_INUSE | CSVC_F_NVM, "boot.example");
  const std::string good = R"({"update_at":"1","fw_delta":[{"addr":"a.example","port":80,"status":true}]})";
  struct Case {
    const char* what;
    std::string body;
  };
  std::string not_hex = seal(good);
  // Every third character, so that both the high and the low digits of bytes are hit.
  for (size_t i = 0; i < not_hex.size(); i += 3) not_hex[i] = 'g';
  // The short texts give fewer than 16 bytes, less than one cipher block. The cut-off body gives
  // 20: its first block deciphers to {"update_at":"1", an object without an end, and the four
  // bytes after it do not complete the document.
  const Case cases[] = {
      {"not hexadecimal", not_hex},
      {"another key", seal(good, "00112233445566778899aabbccddeeff")},
      {"not a document", seal("this is not JSON at all")},
      {"a document that is not an object", seal(R"(["update_at"])")},
      {"empty", ""},
      {"one character", "a"},
      {"a buffer shorter than one block", "0a1b2c"},
      {"fewer than 16 bytes", "00112233445566778899aabbccddee"},
      {"fewer than 16 bytes and odd", "0011223344556677889"},
      {"a cut-off block", seal(good).substr(0, 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The boot entry is put back for each case, so a change made by one body cannot hide in the
    // next.
    reset({boot});
    EXPECT_EQ(0, apply(c.body));
    // The entry must not even have gained DOWNLOAD.
    EXPECT_EQ((std::vector<std::string>{"1 http 80 boot.example INUSE NVM"}), table());
  }
  // Upper-case digits and an odd last character are fine.
  reset({});
  // The added "7" makes the number of digits odd; the single last digit must not spoil the
  // complete blocks before it.
  EXPECT_EQ(1, apply(seal(good, HOSTDIR_TEST_RESPONSE_KEY, true) + "7"));
}

// The bodies the fuzz targets start from (raw bodies, and documents they
// seal) give the reference path's table and count too.
TEST(response, FuzzCorpusGivesTheReferenceTable) {
  namespace fs = std::filesystem;
  const fs::path corpus = HOSTDIR_FUZZ_CORPUS;
  // Without the directory of raw bodies the test is skipped; the one with documents may be missing
  // on its own.
  if (!fs::is_directory(corpus / "hostdir_body")) GTEST_SKIP() << "no corpus in " << corpus;
  int bodies = 0;
  for (const char* target : {"hostdir_body", "hostdir_body_json"}) {
    if (!fs::is_directory(corpus / target)) continue;
    for (const fs::directory_entry& file : fs::directory_iterator(corpus / target)) {
      std::ifstream in(file.path(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // These files hold plain documents, which must be sealed before they can pass as bodies.
      if (std::string(target) == "hostdir_body_json") data = seal(data);
      // The decoders read a C string, so the data ends at its first NUL. The size limit matters as
      // well: above it the new path may drop records that the reference keeps. Without a NUL,
      // find() returns the largest size_t and the limit applies.
      data = data.substr(0, std::min(data.find('\0'), static_cast<size_t>(hostdir::net::kBodyLimit)));
      SCOPED_TRACE(file.path().string());
      // The same table is set up for every file, so results do not depend on the order in which
      // the directory is read. It includes one entry without INUSE, and apply() makes the
      // comparison with the reference.
      reset({record(1, 80, CSVC_PROTO_HTTP, CSVC_INUSE | CSVC_F_NVM, "boot.example"),
             record(5, 80, CSVC_PROTO_HTTPS, CSVC_INUSE | CSVC_F_NVM, "Host.Example"),
             record(11, 443, CSVC_PROTO_HTTPS, CSVC_F_DEFAULT, "epg.example.net"),
             record(12, 554, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_USR, "live.example.net")});
      (void)apply(data);
      ++bodies;
    }
  }
  // An empty corpus would otherwise pass without having checked anything.
  EXPECT_GT(bodies, 0);
}

TEST(response, ToolSealsWhatTheDirectoryReads) {
  const std::string json =
      R"({"update_at":"2024-01-01","fw_delta":[{"id":1,"addr":"a.example","port":8080,"type":"http","status":true}]})";
  std::string error;
  const std::string body = hostdir::tools::encode_body(json, &error);
  ASSERT_FALSE(body.empty()) << error;
  EXPECT_EQ(seal(json), body);  // the same bytes as libcrypto gives
  std::string back = hostdir::tools::decode_body(body, &error);
  // The host name is searched for, not the whole text compared, so the tool is free to lay out the
  // JSON in its own way.
  EXPECT_NE(std::string::npos, back.find("\"a.example\"")) << error;
  reset({});
  EXPECT_EQ(1, apply(body));

  // Both tool functions report a refusal by returning an empty text: here for broken JSON, a body
  // under another key and a text that is not hexadecimal.
  EXPECT_TRUE(hostdir::tools::encode_body("{not json", &error).empty());
  EXPECT_TRUE(hostdir::tools::decode_body(seal(json, "00112233445566778899aabbccddeeff"), &error).empty());
  EXPECT_TRUE(hostdir::tools::decode_body("xyz", &error).empty());
  // A list too large for a bootstrap client to accept is refused.
  std::string big = R"({"update_at":"1","self":[)";
  // The 400 items come to about 23 KB of JSON, and to twice that in hex digits. The document is
  // well formed, so its size is the reason for the refusal.
  for (int i = 0; i < 400; ++i) big += R"({"addr":"host-number-)" + std::to_string(i) + R"(.example","port":80,"status":true},)";
  big += R"({"addr":"last.example","port":80,"status":true}]})";
  EXPECT_TRUE(hostdir::tools::encode_body(big, &error).empty());
}

}  // namespace
