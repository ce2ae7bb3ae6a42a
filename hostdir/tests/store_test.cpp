// The store file: checksum, block routine, file format, writer, loader,
// the built-in list, and what a damaged file does.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>

#include "hostdir_builtin_plain.h"
#include "hostdir_testing.h"

#include <stb/testing/sandbox.h>

#include <fcntl.h>
#include <sys/stat.h>

using namespace hostdir;
using hostdir::testing::entries_of;
using hostdir::testing::entry;
using hostdir::testing::in_child;
using hostdir::testing::record;
using hostdir::testing::start_with;
using stb::testing::Sandbox;

namespace {

constexpr char kStore[] = "/data/data/com.example.quorel/csvc.dat";
constexpr char kStoreDir[] = "/data/data/com.example.quorel";

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// The serialized form of a record as the store holds it.
std::string serialized(const HostRecord& r) {
  std::string s(reinterpret_cast<const char*>(&r), 4);
  return s + r.host + std::string(1, '\0');
}

// A store file (no fixed capacity) for `content`, built with the library's
// own block routine and checksum.
std::string store_file(const std::string& content, uint32_t crc) {
  std::string data = content;
  data.resize((content.size() + 15) / 16 * 16, '\0');
  qvcsvc_nvm_crypt(data.data(), data.data(), static_cast<uint32_t>(content.size() / 16 * 16), 1);
  return bytes({0, 0, static_cast<int>(content.size() >> 8), static_cast<int>(content.size() & 0xFF),
                static_cast<int>(crc >> 24), static_cast<int>((crc >> 16) & 0xFF), static_cast<int>((crc >> 8) & 0xFF),
                static_cast<int>(crc & 0xFF)}) +
         data;
}
std::string store_file(const std::string& content) {
  return store_file(content, qvcsvc_crc32(content.data(), static_cast<int32_t>(content.size())));
}

std::array<uint8_t, 16> configured_key() {
  const std::string hex = HOSTDIR_TEST_STORE_KEY;
  std::array<uint8_t, 16> key{};
  for (size_t i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return key;
}

// The start-up of qvcsvc_init without its refresh worker, which would ask
// the stored hosts while the test looks at the table.
void start_served() {
  ASSERT_EQ(0, qvcsvc_init_1());
  for (ServiceType t : {5u, 11u, 12u, 13u, 21u, 15u}) ASSERT_EQ(0, qvcsvc_enable(t, 1));
  ASSERT_EQ(0, qvcsvc_init_2());
}

}  // namespace

TEST(store, ChecksumCoversLengthModulo256) {
  const std::string check = "123456789";
  EXPECT_EQ(0xCBF43926u, wdcom_crc32_2(check.data(), 9));  // the standard CRC-32 check value
  std::string long_text = check + std::string(256, 'z');
  EXPECT_EQ(0xCBF43926u, wdcom_crc32_2(long_text.data(), 265));
  EXPECT_EQ(0xCBF43926u, qvcsvc_crc32(long_text.data(), 265));
  EXPECT_EQ(0u, wdcom_crc32_2(long_text.data(), 256));
  EXPECT_EQ(0u, qvcsvc_crc32(long_text.data(), 512));
}

TEST(store, CodecCopies) {
  const char src[] = "abcdef";
  char dst[4] = {};
  EXPECT_EQ(6, qvcsvc_compress(src, 6, dst, 4));  // above dst_size: does not fit
  EXPECT_EQ(0, std::memcmp(dst, "abcd", 4));
  char full[8] = {};
  EXPECT_EQ(6, qvcsvc_uncompress(src, 6, full, 8));
  EXPECT_STREQ("abcdef", full);
}

TEST(store, BlockRoutineRaisesKeyByte6PerBlock) {
  uint8_t key[16];
  assemble_store_key(key);
  const auto expected_key = configured_key();
  ASSERT_EQ(0, std::memcmp(expected_key.data(), key, 16)) << "the store key is not the configured one";

  uint8_t plain[48], ours[48], back[48];
  for (int i = 0; i < 48; ++i) plain[i] = static_cast<uint8_t>(i * 13);
  EXPECT_EQ(0, qvcsvc_nvm_crypt(plain, ours, 48, 1));
  for (int k = 0; k < 3; ++k) {
    uint8_t block_key[16];
    std::memcpy(block_key, expected_key.data(), 16);
    block_key[6] = static_cast<uint8_t>(block_key[6] + (k + 1) * block_key[0]);
    AES_KEY aes;
    AES_set_encrypt_key(block_key, 128, &aes);
    uint8_t theirs[16];
    AES_encrypt(plain + 16 * k, theirs, &aes);
    EXPECT_EQ(0, std::memcmp(theirs, ours + 16 * k, 16)) << "block " << k;
  }
  EXPECT_EQ(0, qvcsvc_nvm_crypt(ours, back, 48, 0));
  EXPECT_EQ(0, std::memcmp(plain, back, 48));
  std::memcpy(back, ours, 48);
  qvcsvc_nvm_crypt(back, back, 48, 0);  // in place
  EXPECT_EQ(0, std::memcmp(plain, back, 48));

  // A partial last block stays within its length.
  uint8_t small[20];
  std::memset(small, 0x5A, sizeof small);
  qvcsvc_nvm_crypt(plain, small, 17, 1);
  EXPECT_EQ(0, std::memcmp(small, ours, 16));
  EXPECT_EQ(0x5A, small[17]);
}

TEST(store, BuiltinListIsDecipheredAndLoaded) {
  Sandbox box;
  in_child([] {
    ASSERT_EQ(0, qvcsvc_init_1());
    ASSERT_EQ(0, qvcsvc_enable(0, 1));
    ASSERT_EQ(0, qvcsvc_init_2());
    EXPECT_EQ(0, std::memcmp(hostdir::testing::kBuiltinPlain, gs_qvcsvc_builtin, 160));
    HostTable expected{};
    ASSERT_EQ(0, qvcsvc_table_ctl(CSVC_TABLE_INIT, &expected, 0));
    HostTable loaded = gs_qvcsvc_hosts;
    gs_qvcsvc_hosts = expected;
    const int32_t n = qvcsvc_load_entries(hostdir::testing::kBuiltinPlain, 160);
    EXPECT_GT(n, 0) << "the built-in list holds no entry";
    EXPECT_EQ(entries_of(gs_qvcsvc_hosts), entries_of(loaded));
    qvcsvc_table_ctl(CSVC_TABLE_FREE, &loaded, 0);
  });
}

TEST(store, FileLayoutOfShortAndLongContent) {
  Sandbox box;
  box.make_dirs(kStoreDir);
  in_child([&box] {
    start_with({}, {record(1, 80, 2, CSVC_INUSE | CSVC_F_DOWNLOAD | CSVC_F_DEFAULT, "abcdefghij")});
    ASSERT_EQ(0, qvcsvc_save());
    // Nothing is enciphered below 16 bytes; DOWNLOAD and DEFAULT are cleared, NVM set.
    EXPECT_EQ(bytes({0, 0, 0, 15, 0xb2, 0xe3, 0x62, 0xac, 0x41, 0x28, 0x00, 0x11}) + "abcdefghij" +
                  std::string(2, '\0'),
              box.read_file(kStore));
    EXPECT_EQ(0xb2e362acu, gs_qvcsvc_crc);
    // The table entry keeps its flags.
    EXPECT_EQ(make_bits(1, 80, 2, CSVC_INUSE | CSVC_F_DOWNLOAD | CSVC_F_DEFAULT), gs_qvcsvc_hosts.slots[0].bits);

    start_with({}, {record(1, 80, 2, CSVC_INUSE | CSVC_F_NVM, "abcdefghijklmnopqrstuvwxyz01")});
    ASSERT_EQ(0, qvcsvc_save());
    const std::string file = box.read_file(kStore);
    ASSERT_EQ(56u, file.size());
    EXPECT_EQ(bytes({0, 0, 0, 33, 0xcc, 0x7e, 0xe5, 0x9e}), file.substr(0, 8));
    const std::string content = bytes({0x41, 0x28, 0x00, 0x11}) + "abcdefghijklmnopqrstuvwxyz01" + std::string(1, '\0');
    EXPECT_NE(content.substr(0, 32), file.substr(8, 32));
    std::string area = file.substr(8, 32);
    qvcsvc_nvm_crypt(area.data(), area.data(), 32, 0);
    EXPECT_EQ(content.substr(0, 32), area);
    EXPECT_EQ(std::string(1, '\0'), file.substr(40, 1));  // last content byte, plain
    EXPECT_EQ(std::string(15, '\0'), file.substr(41));
  });
}

TEST(store, OnlyLiveSelfEntriesOtherThanBareDefaultsAreStored) {
  Sandbox box;
  box.make_dirs(kStoreDir);
  in_child([&box] {
    start_with({11}, {
                         record(11, 80, 2, CSVC_INUSE | CSVC_F_NVM, "tv"),
                         record(1, 80, 2, CSVC_INUSE | CSVC_F_DEFAULT | CSVC_F_WORK, "bare-default"),
                         record(1, 80, 2, CSVC_F_NVM, "not-live"),
                     });
    EXPECT_EQ(2, qvcsvc_save());
    EXPECT_FALSE(box.exists(kStore));
    const HostRecord usr = record(1, 81, 0, CSVC_INUSE | CSVC_F_USR, "u");
    ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &usr));
    EXPECT_EQ(0, qvcsvc_save());
    EXPECT_EQ(store_file(bytes({0xC1, 0x28, 0x00, 0x14}) + "u" + std::string(1, '\0')), box.read_file(kStore));
    // Saving again without a change writes nothing.
    std::remove(box.path(kStore).c_str());
    EXPECT_EQ(2, qvcsvc_save());
    EXPECT_FALSE(box.exists(kStore));
  });
}

TEST(store, ChecksumBlindSpotsAreNotRewritten) {
  Sandbox box;
  box.make_dirs(kStoreDir);
  in_child([&box] {
    // 300 bytes of content: the CRC covers its first 44 bytes only.
    std::vector<HostRecord> hosts;
    start_with({}, {});
    for (int i = 0; i < 10; ++i) {
      HostRecord r = record(1, static_cast<uint16_t>(1000 + i), 0, CSVC_INUSE | CSVC_F_NVM,
                            std::string(24, static_cast<char>('a' + i)) + "x");
      ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
    }
    ASSERT_EQ(0, qvcsvc_save());
    const std::string first = box.read_file(kStore);
    ASSERT_EQ(8u + 304u, first.size());
    gs_qvcsvc_hosts.slots[5].host[3] = 'Q';  // behind byte 44, same length
    EXPECT_EQ(2, qvcsvc_save());
    EXPECT_EQ(first, box.read_file(kStore));
    gs_qvcsvc_hosts.slots[0].host[3] = 'Q';  // within the first 44 bytes
    EXPECT_EQ(0, qvcsvc_save());
    EXPECT_NE(first, box.read_file(kStore));
  });
}

TEST(store, ContentOf256BytesHasChecksumZeroAndIsNotWrittenAtFirst) {
  Sandbox box;
  box.make_dirs(kStoreDir);
  in_child([&box] {
    start_with({}, {});
    for (int i = 0; i < 6; ++i) {
      HostRecord r = record(1, static_cast<uint16_t>(1 + i), 0, CSVC_INUSE | CSVC_F_NVM, std::string(35, 'a' + i));
      ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
    }
    HostRecord r = record(1, 7, 0, CSVC_INUSE | CSVC_F_NVM, std::string(11, 'z'));
    ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));  // 6 x 40 + 16 = 256 bytes
    ASSERT_EQ(0u, gs_qvcsvc_crc);
    EXPECT_EQ(2, qvcsvc_save());
    EXPECT_FALSE(box.exists(kStore));
  });
}

// A store written by one process comes back in the next one.
TEST(store, EntriesSurviveARestart) {
  Sandbox box;
  box.make_dirs(kStoreDir);
  in_child([] {
    start_with({11}, {
                         record(1, 8080, 3, CSVC_INUSE | CSVC_F_DOWNLOAD, "boot-1.example"),
                         record(11, 80, 2, CSVC_INUSE | CSVC_F_DOWNLOAD, "tv.example"),
                     });
    const HostEntry second = entry(2, 80, "Boot-2.example");
    ASSERT_EQ(0, qvcsvc_set_usr_cfg(1, &second));
    const HostEntry work = entry(2, 80, "boot-2.EXAMPLE");
    ASSERT_EQ(0, qvcsvc_set_work(1, &work));
  });
  ASSERT_TRUE(box.exists(kStore));
  in_child([] {
    start_served();
    const uint32_t crc = gs_qvcsvc_crc;
    EXPECT_NE(0u, crc);
    std::vector<std::string> self;
    for (uint32_t i = 0; i < gs_qvcsvc_hosts.slot_count; ++i) {
      const HostRecord& r = gs_qvcsvc_hosts.slots[i];
      if (type_of(r) != 1 || !has(r.bits, CSVC_F_NVM)) continue;
      self.push_back(std::string(r.host) + " " + std::to_string(port_of(r)) + " " +
                     std::to_string(protocol_of(r)) + " " + std::to_string((r.bits & kFlagsMask) >> 26));
    }
    // Working host first, the user's choice kept, DOWNLOAD gone, NVM set;
    // the tv host (type 11) was never stored.
    EXPECT_EQ((std::vector<std::string>{"Boot-2.example 80 2 21", "boot-1.example 8080 3 4"}), self);
    for (uint32_t i = 0; i < gs_qvcsvc_hosts.slot_count; ++i) {
      EXPECT_STRNE("tv.example", gs_qvcsvc_hosts.slots[i].host);
    }
    HostEntry* out = nullptr;
    ASSERT_GE(qvcsvc_get(1, &out), 2);
    EXPECT_STREQ("Boot-2.example", out[0].host);
    std::free(out);
  });
}

// Damaged files are ignored as a whole; the built-in list still loads.
TEST(store, DamagedFilesLoadNothing) {
  const std::string good_content = serialized(record(1, 80, 2, CSVC_INUSE | CSVC_F_NVM, "stored-one.example")) +
                                   serialized(record(1, 81, 2, CSVC_INUSE | CSVC_F_NVM, "stored-two.example"));
  const std::string good = store_file(good_content);
  std::string corrupted = good;
  corrupted[12] ^= 0x01;
  std::string wrong_crc = good;
  wrong_crc[7] ^= 0x01;
  std::string oversized = good;
  oversized[2] = 0x7F;  // raw length far beyond the file
  std::string packed_too_long = good;
  packed_too_long[0] = 0x01;
  const struct {
    const char* what;
    std::string file;
  } cases[] = {
      {"empty", ""},
      {"header only", good.substr(0, 8)},
      {"truncated", good.substr(0, good.size() - 20)},
      {"corrupted", corrupted},
      {"wrong CRC", wrong_crc},
      {"oversized length", oversized},
      {"compressed length beyond the file", packed_too_long},
      {"zero raw length", bytes({0, 0, 0, 0, 0, 0, 0, 0}) + good.substr(8)},
      {"garbage", std::string(70000, '\xFF')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.write_file(kStore, c.file);
    in_child([] {
      start_served();
      EXPECT_EQ(0u, gs_qvcsvc_crc);
      for (uint32_t i = 0; i < gs_qvcsvc_hosts.slot_count; ++i) {
        EXPECT_FALSE(has(gs_qvcsvc_hosts.slots[i].bits, CSVC_F_NVM)) << gs_qvcsvc_hosts.slots[i].host;
      }
      // The refresh worker is running now: touch the table as it does.
      hostdir::TableLock lock;
      HostTable builtin{};
      std::swap(builtin, gs_qvcsvc_hosts);
      qvcsvc_load_entries(hostdir::testing::kBuiltinPlain, 160);
      EXPECT_EQ(entries_of(gs_qvcsvc_hosts), entries_of(builtin));
      qvcsvc_table_ctl(CSVC_TABLE_FREE, &builtin, 0);
    });
  }
  // The undamaged file loads.
  Sandbox box;
  box.write_file(kStore, good);
  in_child([&good_content] {
    start_served();
    EXPECT_EQ(qvcsvc_crc32(good_content.data(), static_cast<int32_t>(good_content.size())), gs_qvcsvc_crc);
    HostEntry* out = nullptr;
    const int32_t n = qvcsvc_get(1, &out);
    ASSERT_GE(n, 2);
    EXPECT_STREQ("stored-one.example", out[0].host);
    EXPECT_STREQ("stored-two.example", out[1].host);
    std::free(out);
  });
}

TEST(store, LoaderSkipsUnservedAndDeadEntriesAndStopsAtMalformedOnes) {
  in_child([] {
    ASSERT_EQ(0, qvcsvc_init_1());
    ASSERT_EQ(0, qvcsvc_enable(5, 1));
    EXPECT_EQ(-1, qvcsvc_load_entries(nullptr, 10));
    EXPECT_EQ(-1, qvcsvc_load_entries("x", 0));
    const std::string data = serialized(record(5, 80, 0, CSVC_INUSE | CSVC_F_NVM, "served")) +
                             serialized(record(6, 80, 0, CSVC_INUSE | CSVC_F_NVM, "unserved")) +
                             serialized(record(5, 81, 0, CSVC_F_NVM, "dead")) +
                             serialized(record(5, 82, 0, CSVC_INUSE | CSVC_F_NVM, "second")) +
                             serialized(record(5, 83, 0, CSVC_INUSE | CSVC_F_NVM, "z"));  // ends with 6 bytes left
    EXPECT_EQ(2, qvcsvc_load_entries(data.data(), static_cast<uint32_t>(data.size())));
    EXPECT_EQ((std::vector<std::string>{"5:served:80", "5:second:82"}), entries_of(gs_qvcsvc_hosts));

    qvcsvc_table_ctl(CSVC_TABLE_FREE, &gs_qvcsvc_hosts, 0);
    const std::string malformed = serialized(record(5, 80, 0, CSVC_INUSE, "first")) +
                                  bytes({0xC5, 0x28, 0, 0}) + std::string(36, 'L') + std::string(1, '\0') +
                                  serialized(record(5, 90, 0, CSVC_INUSE, "after"));
    EXPECT_EQ(1, qvcsvc_load_entries(malformed.data(), static_cast<uint32_t>(malformed.size())));
    const std::string unterminated = serialized(record(5, 80, 0, CSVC_INUSE, "x")) + bytes({0xC5, 0x28, 0, 0}) + "abc";
    EXPECT_EQ(1, qvcsvc_load_entries(unterminated.data(), static_cast<uint32_t>(unterminated.size())));
    EXPECT_EQ((std::vector<std::string>{"5:first:80", "5:x:80"}), entries_of(gs_qvcsvc_hosts));
  });
}

TEST(store, FixedCapacityFitsTheLargestPrefix) {
  Sandbox box;
  box.make_dirs(kStoreDir);
  in_child([&box] {
    start_with({}, {});
    for (int i = 0; i < 4; ++i) {  // 4 x 30 = 120 bytes of content
      HostRecord r = record(1, static_cast<uint16_t>(10 + i), 0, CSVC_INUSE | CSVC_F_NVM, std::string(25, 'a' + i));
      ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
    }
    // Budgets 120, 89, 61 give 120, 60, 60 bytes; 33 gives the first entry.
    ASSERT_EQ(0, save_with_capacity(64));
    const std::string file = box.read_file(kStore);
    ASSERT_EQ(64u, file.size());
    EXPECT_EQ(bytes({0, 30, 0, 30}), file.substr(0, 4));
    std::string area = file.substr(8);
    qvcsvc_nvm_crypt(area.data(), area.data(), 16, 0);
    const std::string first = serialized(record(1, 10, 0, CSVC_INUSE | CSVC_F_NVM, std::string(25, 'a')));
    EXPECT_EQ(first, area.substr(0, 30));
    EXPECT_EQ(std::string(26, '\0'), area.substr(30));
  });
  in_child([] {
    ASSERT_EQ(0, qvcsvc_init_1());
    load_store(64);
    EXPECT_EQ((std::vector<std::string>{"1:" + std::string(25, 'a') + ":10"}), entries_of(gs_qvcsvc_hosts));
  });
  // With room for no entry at all the writer gives up.
  std::remove(box.path(kStore).c_str());
  in_child([&box] {
    start_with({}, {});
    for (int i = 0; i < 8; ++i) {  // 8 x 15 bytes, a data area of 12
      HostRecord r = record(1, static_cast<uint16_t>(10 + i), 0, CSVC_INUSE | CSVC_F_NVM, std::string(10, 'a' + i));
      ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
    }
    EXPECT_EQ(2, save_with_capacity(20));
    EXPECT_FALSE(box.exists(kStore));
    EXPECT_EQ(-1, save_with_capacity(8));
    EXPECT_EQ(-1, save_with_capacity(0));
  });
}

// The 16-bit length fields hold at most 65535 bytes of content: the writer
// stores the leading entries that fit, and they load back.
TEST(store, ContentBeyondTheLengthFieldsKeepsTheLeadingEntries) {
  Sandbox box;
  box.make_dirs(kStoreDir);
  in_child([&box] {
    start_with({}, {});
    for (int i = 0; i < 1700; ++i) {  // 1700 x 40 = 68000 bytes
      HostRecord r = record(1, static_cast<uint16_t>(1 + i), 0, CSVC_INUSE | CSVC_F_NVM, std::string(35, 'h'));
      ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
    }
    ASSERT_EQ(0, qvcsvc_save());
    const std::string file = box.read_file(kStore);
    EXPECT_EQ(bytes({0, 0, 0xFF, 0xF0}), file.substr(0, 4));  // 1638 entries, 65520 bytes
    EXPECT_EQ(8u + 65520u, file.size());
  });
  in_child([] {
    start_served();
    HostEntry* out = nullptr;
    const int32_t n = qvcsvc_get(1, &out);
    ASSERT_GE(n, 1638);
    EXPECT_EQ(1, out[0].port);
    EXPECT_EQ(1638, out[1637].port);
    std::free(out);
  });
}

// A write that fails leaves the checksum alone, so the next save retries.
TEST(store, FailedWriteIsRetried) {
  Sandbox box;
  in_child([&box] {
    start_with({}, {record(1, 80, 2, CSVC_INUSE | CSVC_F_NVM, "boot.example")});
    EXPECT_EQ(2, qvcsvc_save());  // the data directory is missing
    EXPECT_EQ(0u, gs_qvcsvc_crc);
    box.make_dirs(kStoreDir);
    EXPECT_EQ(0, qvcsvc_save());
    EXPECT_NE(0u, gs_qvcsvc_crc);
    EXPECT_TRUE(box.exists(kStore));
  });
}

// The old store is replaced whole, never rewritten in place: a reader of
// the old file (or a power cut mid-write) still sees complete old content.
TEST(store, RewriteReplacesTheFileWhole) {
  Sandbox box;
  box.make_dirs(kStoreDir);
  const std::string old_content = serialized(record(1, 80, 2, CSVC_INUSE | CSVC_F_NVM, "old.example"));
  const std::string old_file = store_file(old_content);
  box.write_file(kStore, old_file);
  box.write_file(std::string(kStore) + ".new", "partial leftover of an earlier cut");
  const int old_fd = ::open(box.path(kStore).c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  in_child([&box] {
    start_served();
    const HostEntry e = entry(2, 80, "old.example");
    ASSERT_EQ(0, qvcsvc_set_work(1, &e));
    EXPECT_FALSE(box.exists(std::string(kStore) + ".new"));
  });
  std::string seen(old_file.size() + 8, '\0');
  EXPECT_EQ(static_cast<ssize_t>(old_file.size()), ::pread(old_fd, seen.data(), seen.size(), 0));
  seen.resize(old_file.size());
  EXPECT_EQ(old_file, seen);
  ::close(old_fd);
  const std::string now = box.read_file(kStore);
  EXPECT_NE(old_file, now);
  EXPECT_EQ(old_file.size(), now.size());
  struct stat st {};
  ASSERT_EQ(0, ::stat(box.path(kStore).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}
