// Decoding bootstrap responses and applying them to the host table. The
// fixtures are sealed with libcrypto under the deployment's response key.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "body_codec.h"
#include "hostdir_testing.h"
#include "net_int.h"

namespace {

using hostdir::testing::record;

std::vector<uint8_t> key_bytes(const char* hex) {
  std::vector<uint8_t> key;
  for (int i = 0; i < 16; ++i) key.push_back(static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16)));
  return key;
}

// The hex body a bootstrap server sends for `json`, under `key_hex`.
std::string seal(const std::string& json, const char* key_hex = HOSTDIR_TEST_RESPONSE_KEY,
                 bool upper = false) {
  std::vector<uint8_t> plain(json.begin(), json.end());
  plain.resize((plain.size() + 15) / 16 * 16, 0);
  std::vector<uint8_t> out(plain.size() + 16);
  const std::vector<uint8_t> key = key_bytes(key_hex);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  for (uint8_t b : out) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 15]);
  }
  return hex;
}

// Applies `body` from a malloc'ed buffer of exactly its size, as the
// exchange hands it over, so the sanitizers see any access beyond it.
int apply(const std::string& body) {
  char* buf = static_cast<char*>(std::malloc(body.size() + 1));
  std::memcpy(buf, body.c_str(), body.size() + 1);
  const int count = hostdir::net::apply_response(buf);
  std::free(buf);
  return count;
}

std::string describe(const HostRecord& r) {
  static const char* const kProtocols[] = {"tcp", "udp", "http", "https", "ftp", "p5", "p6", "p7"};
  std::string s = std::to_string(hostdir::type_of(r)) + " " + kProtocols[hostdir::protocol_of(r)] +
                  " " + std::to_string(hostdir::port_of(r)) + " " + r.host;
  const struct {
    uint32_t flag;
    const char* name;
  } flags[] = {{CSVC_INUSE, "INUSE"}, {CSVC_F_USR, "USR"},           {CSVC_F_DEFAULT, "DEFAULT"},
               {CSVC_F_NVM, "NVM"},   {CSVC_F_DOWNLOAD, "DOWNLOAD"}, {CSVC_F_WORK, "WORK"}};
  for (const auto& f : flags)
    if (r.bits & f.flag) s += std::string(" ") + f.name;
  return s;
}

std::vector<std::string> table() {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < gs_qvcsvc_hosts.slot_count; ++i)
    if (!hostdir::is_free(gs_qvcsvc_hosts.slots[i])) out.push_back(describe(gs_qvcsvc_hosts.slots[i]));
  return out;
}

// The directory as qvcsvc_init configures it: "self" and types 5, 11, 12,
// 13, 15 and 21 served, with `records` in the table.
void reset(std::initializer_list<HostRecord> records) {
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
  const HostRecord stored = record(5, 80, CSVC_PROTO_HTTPS, CSVC_INUSE | CSVC_F_NVM, "Host.Example");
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
    for (const HostRecord& r : c.before) ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
    EXPECT_EQ(c.count, apply(seal(c.json)));
    EXPECT_EQ(c.after, table());
  }
}

TEST(response, TableFollowsTheOrderOfTheResponse) {
  reset({record(5, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_NVM, "x.example"),
         record(11, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_NVM, "other.example"),
         record(5, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_NVM, "y.example"),
         record(5, 80, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_NVM, "z.example")});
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
  EXPECT_EQ(2, apply(seal(R"({"update_at":"1","fw_delta":[
      {"addr":"b.example","port":80,"type":"https","status":true},
      {"addr":"a.example","port":80,"status":true}]})")));
  EXPECT_EQ((std::vector<std::string>{"5 tcp 80 a.example INUSE NVM DOWNLOAD",
                                      "5 http 80 b.example INUSE NVM DOWNLOAD"}),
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
  for (size_t i = 0; i < not_hex.size(); i += 3) not_hex[i] = 'g';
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
    reset({boot});
    EXPECT_EQ(0, apply(c.body));
    EXPECT_EQ((std::vector<std::string>{"1 http 80 boot.example INUSE NVM"}), table());
  }
  // Upper-case digits and an odd last character are fine.
  reset({});
  EXPECT_EQ(1, apply(seal(good, HOSTDIR_TEST_RESPONSE_KEY, true) + "7"));
}

TEST(response, ToolSealsWhatTheDirectoryReads) {
  const std::string json =
      R"({"update_at":"2024-01-01","fw_delta":[{"id":1,"addr":"a.example","port":8080,"type":"http","status":true}]})";
  std::string error;
  const std::string body = hostdir::tools::encode_body(json, &error);
  ASSERT_FALSE(body.empty()) << error;
  EXPECT_EQ(seal(json), body);  // the same bytes as libcrypto gives
  std::string back = hostdir::tools::decode_body(body, &error);
  EXPECT_NE(std::string::npos, back.find("\"a.example\"")) << error;
  reset({});
  EXPECT_EQ(1, apply(body));

  EXPECT_TRUE(hostdir::tools::encode_body("{not json", &error).empty());
  EXPECT_TRUE(hostdir::tools::decode_body(seal(json, "00112233445566778899aabbccddeeff"), &error).empty());
  EXPECT_TRUE(hostdir::tools::decode_body("xyz", &error).empty());
  // A list too large for a bootstrap client to accept is refused.
  std::string big = R"({"update_at":"1","self":[)";
  for (int i = 0; i < 400; ++i) big += R"({"addr":"host-number-)" + std::to_string(i) + R"(.example","port":80,"status":true},)";
  big += R"({"addr":"last.example","port":80,"status":true}]})";
  EXPECT_TRUE(hostdir::tools::encode_body(big, &error).empty());
}

}  // namespace
