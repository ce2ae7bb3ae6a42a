// The store file: checksum, block routine, file format, writer, loader,
// the built-in list, and what a damaged file does.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>

#include "hostdir_builtin_plain.h"
#include "hostdir_testing.h"
#include "store_view.h"
#include <stb/testing/process_probes.h>

#include <stb/testing/faults.h>
#include <stb/testing/sandbox.h>

#include <dirent.h>
#include <atomic>
#include <cstring>
#include <thread>
#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

using namespace hostdir;
using hostdir::testing::entries_of;
using hostdir::testing::entry;
using hostdir::testing::in_child;
using hostdir::testing::kStore;
using hostdir::testing::kStoreDir;
using hostdir::testing::open_fd_count;
using hostdir::testing::record;
using hostdir::testing::start_served;
using hostdir::testing::serialized;
using hostdir::testing::start_with;
using hostdir::testing::store_file;
using hostdir::testing::Step;
using hostdir::testing::traced_steps;
using stb::testing::Sandbox;

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

std::array<uint8_t, 16> configured_key() {
  const std::string hex = HOSTDIR_TEST_STORE_KEY;
  std::array<uint8_t, 16> key{};
  for (size_t i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return key;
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

// "Unchanged" is decided on the whole content, not on the checksum, which
// covers only (length mod 256) bytes: past about 256 bytes of content a
// change behind the covered bytes was acknowledged and lost.
TEST(store, ChangesBehindTheChecksumAreStored) {
  Sandbox box;
  box.make_dirs(kStoreDir);
  in_child([&box] {
    // 300 bytes of content: the CRC covers its first 44 bytes only.
    start_with({}, {});
    for (int i = 0; i < 10; ++i) {
      HostRecord r = record(1, static_cast<uint16_t>(1000 + i), 0, CSVC_INUSE | CSVC_F_NVM,
                            std::string(24, static_cast<char>('a' + i)) + "x");
      ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
    }
    ASSERT_EQ(0, qvcsvc_save());
    const std::string first = box.read_file(kStore);
    ASSERT_EQ(8u + 304u, first.size());
    EXPECT_EQ(2, qvcsvc_save());  // nothing changed: nothing written
    gs_qvcsvc_hosts.slots[5].host[3] = 'Q';  // behind byte 44, same length and checksum
    EXPECT_EQ(0, qvcsvc_save());
    EXPECT_NE(first, box.read_file(kStore));
    // The user's choice among eleven stored hosts (a setter that says 0).
    HostRecord r = record(1, 1010, 0, CSVC_INUSE | CSVC_F_NVM, std::string(24, 'k') + "x");
    ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
    ASSERT_EQ(0, qvcsvc_save());
    const HostEntry choice = entry(0, 1007, std::string(24, 'h') + "x");
    ASSERT_EQ(0, qvcsvc_set_usr_cfg(1, &choice));
  });
  in_child([] {
    ASSERT_TRUE(start_served());
    HostEntry chosen{};
    ASSERT_EQ(1, qvcsvc_get_usr_cfg(1, &chosen));
    EXPECT_EQ(1007, chosen.port);
    EXPECT_EQ(std::string(24, 'h') + "x", chosen.host);
    HostEntry* out = nullptr;
    const int32_t n = qvcsvc_get(1, &out);
    ASSERT_GE(n, 11);
    bool changed_seen = false;
    for (int32_t i = 0; i < n; ++i) changed_seen |= std::string(out[i].host) == "fffQ" + std::string(20, 'f') + "x";
    std::free(out);
    EXPECT_TRUE(changed_seen) << "the change behind the checksum did not come back";
  });
}

// Content whose length is a multiple of 256 has checksum 0, the value the
// checksum has before anything was stored; it is stored all the same.
TEST(store, ContentOf256BytesIsStoredThoughItsChecksumIsZero) {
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
    EXPECT_EQ(0, qvcsvc_save());
    const std::string file = box.read_file(kStore);
    ASSERT_EQ(8u + 256u, file.size());
    EXPECT_EQ(std::string(4, '\0'), file.substr(4, 4));
    EXPECT_EQ(2, qvcsvc_save());
  });
  in_child([] {
    ASSERT_TRUE(start_served());
    HostEntry* out = nullptr;
    const int32_t n = qvcsvc_get(1, &out);
    ASSERT_GE(n, 7);
    int stored = 0;
    for (int32_t i = 0; i < n; ++i) stored += out[i].port >= 1 && out[i].port <= 7;
    std::free(out);
    EXPECT_EQ(7, stored);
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
    ASSERT_TRUE(start_served());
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
      ASSERT_TRUE(start_served());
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
    ASSERT_TRUE(start_served());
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
    ASSERT_TRUE(start_served());
    HostEntry* out = nullptr;
    const int32_t n = qvcsvc_get(1, &out);
    ASSERT_GE(n, 1638);
    EXPECT_EQ(1, out[0].port);
    EXPECT_EQ(1638, out[1637].port);
    std::free(out);
  });
}

// Fixed capacity with the largest content (65520 bytes) and a data area of
// 1000: the budgets fall from 655 tenths of the area to 10, whose 25 entries fit.
TEST(store, FixedCapacityFitsTheLargestContent) {
  Sandbox box;
  box.make_dirs(kStoreDir);
  in_child([&box] {
    start_with({}, {});
    for (int i = 0; i < 1700; ++i) {
      HostRecord r = record(1, static_cast<uint16_t>(1 + i), 0, CSVC_INUSE | CSVC_F_NVM, std::string(35, 'h'));
      ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
    }
    ASSERT_EQ(0, save_with_capacity(1008));
    const std::string file = box.read_file(kStore);
    ASSERT_EQ(1008u, file.size());
    EXPECT_EQ(bytes({0x03, 0xE8, 0x03, 0xE8}), file.substr(0, 4));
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
    ASSERT_TRUE(start_served());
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

namespace {

std::string stored_hosts_file() {
  return store_file(serialized(record(1, 80, 2, CSVC_INUSE | CSVC_F_NVM, "kept-one.example")) +
                    serialized(record(1, 81, 2, CSVC_INUSE | CSVC_F_USR | CSVC_F_NVM, "kept-two.example")));
}

// The self hosts a fresh process loads from the store, as "host:port".
std::vector<std::string> stored_after_restart() {
  std::vector<std::string> hosts;
  int fds[2];
  if (::pipe(fds) != 0) return hosts;
  in_child([&fds] {
    ASSERT_TRUE(start_served());
    HostEntry* out = nullptr;
    const int32_t n = qvcsvc_get(1, &out);
    std::string text;
    for (int32_t i = 0; i < n; ++i) {
      if (std::strcmp(out[i].host, "127.0.0.1") != 0) text += std::string(out[i].host) + ":" + std::to_string(out[i].port) + "\n";
    }
    std::free(out);
    (void)!::write(fds[1], text.data(), text.size());
  });
  ::close(fds[1]);
  std::string all;
  char buf[512];
  for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(r));
  ::close(fds[0]);
  for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) hosts.push_back(all.substr(at, nl - at));
  std::sort(hosts.begin(), hosts.end());
  return hosts;
}

}  // namespace

namespace {

using stb::testing::Call;

const char* name_of(Call c) {
  switch (c) {
    case Call::open: return "open";
    case Call::fopen: return "fopen";
    case Call::read: return "read";
    case Call::write: return "write";
    case Call::fsync: return "fsync";
    case Call::close: return "close";
    case Call::rename: return "rename";
    default: return "other";
  }
}

// The calls of the kinds in `kinds` that `path` makes once `setup` has run,
// over a box with the stored hosts, in order.
template <typename Setup, typename Path>
std::vector<Step> steps_of(Setup setup, Path path, std::initializer_list<Call> kinds, size_t* first_rename = nullptr) {
  Sandbox box;
  box.write_file(kStore, stored_hosts_file());
  std::vector<Step> steps;
  for (const Step& s : traced_steps(setup, path)) {
    if (s.call == Call::rename && first_rename != nullptr && s.nth == 1) *first_rename = s.at;
    if (std::find(kinds.begin(), kinds.end(), s.call) != kinds.end()) steps.push_back(s);
  }
  return steps;
}

const std::vector<std::string> kOldHosts = {"kept-one.example:80", "kept-two.example:81"};
const std::vector<std::string> kNewHosts = {"kept-one.example:80", "kept-two.example:81", "new-choice.example:82"};

void add_new_choice() {
  HostRecord r = record(1, 82, 2, CSVC_INUSE | CSVC_F_USR, "new-choice.example");
  ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
}

constexpr int kDiskErrors[] = {ENOSPC, EIO, EROFS, EACCES};
// Beside the store, where no library call looks.
const std::string kAfterFault = std::string(kStore) + ".after-fault";

}  // namespace

// Every call of a save fails in turn as a disk does. Up to the last sync
// each gives "nothing written", with no descriptor and no temporary file
// left; a fault up to the rename leaves the old store whole; and the next
// save stores the change. What a save reports is what a restart finds.
TEST(store, FailureOfEachCallOfASave) {
  size_t rename_at = SIZE_MAX;
  const std::vector<Step> steps = steps_of(
      [] {
        ASSERT_TRUE(start_served());
        add_new_choice();
      },
      [] {
        TableLock lock;
        EXPECT_EQ(0, qvcsvc_save());
      },
      {Call::open, Call::write, Call::fsync, Call::close, Call::rename}, &rename_at);
  ASSERT_NE(SIZE_MAX, rename_at) << "a save renames no file";
  size_t last_sync = 0;
  for (const Step& s : steps) last_sync = s.call == Call::fsync ? s.at : last_sync;
  std::string walked;
  for (const Step& s : steps) walked += std::string(" ") + name_of(s.call) + std::to_string(s.nth);
  // The file and the directory: opened, synced and closed; the file written and renamed.
  ASSERT_GE(steps.size(), 8u) << walked;

  Sandbox box;
  const std::string old_file = stored_hosts_file();
  for (const Step& step : steps) {
    std::vector<int> errors(std::begin(kDiskErrors), std::end(kDiskErrors));
    if (step.call == Call::open) errors.push_back(EMFILE);  // no descriptor left
    for (const int error : errors) {
      SCOPED_TRACE(std::string(name_of(step.call)) + " " + std::to_string(step.nth) + ", " + std::strerror(error));
      box.write_file(kStore, old_file);
      int fds[2];
      ASSERT_EQ(0, ::pipe(fds));
      in_child([&] {
        ASSERT_TRUE(start_served());
        const int before = open_fd_count();
        const uint32_t crc = gs_qvcsvc_crc;
        int32_t result;
        {
          TableLock lock;
          add_new_choice();
          stb::testing::FaultScope fault(step.call, step.nth, error);
          result = qvcsvc_save();
          EXPECT_GE(stb::testing::calls_of(step.call), step.nth) << "the fault was not reached";
        }
        EXPECT_EQ(before, open_fd_count()) << "a descriptor leaked";
        EXPECT_FALSE(box.exists(std::string(kStore) + ".new")) << "a temporary file was left";
        if (step.at <= last_sync) {
          EXPECT_EQ(2, result) << "a failed save said it wrote";
        }
        // What a process started now would find, for the parent to load.
        box.write_file(kAfterFault, box.read_file(kStore));
        (void)!::write(fds[1], &result, sizeof result);
        if (result == 0) return;
        EXPECT_EQ(crc, gs_qvcsvc_crc);
        TableLock lock;
        EXPECT_EQ(0, qvcsvc_save()) << "the next save did not write again";
      });
      ::close(fds[1]);
      int32_t result = -100;
      const bool got = ::read(fds[0], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
      ::close(fds[0]);
      ASSERT_TRUE(got);
      const std::string after = box.read_file(kAfterFault);
      if (step.at <= rename_at) {
        EXPECT_EQ(old_file, after) << "the old store was touched";
      }
      {
        Sandbox restart;
        restart.write_file(kStore, after);
        const std::vector<std::string> found = stored_after_restart();
        if (result == 0) {
          EXPECT_EQ(kNewHosts, found) << "a save that said it wrote did not store";
        } else if (step.at <= rename_at) {
          EXPECT_EQ(kOldHosts, found);
        } else {
          EXPECT_TRUE(found == kOldHosts || found == kNewHosts) << "the store is neither the old nor the new one";
        }
      }
      EXPECT_EQ(kNewHosts, stored_after_restart()) << "the next save did not store the change";
    }
  }
}

// A short write is no failure: the writer moves the rest, at each write
// of a save and when every write comes up short.
TEST(store, ShortWritesAreCompleted) {
  const std::vector<Step> writes = steps_of(
      [] {
        ASSERT_TRUE(start_served());
        add_new_choice();
      },
      [] {
        TableLock lock;
        EXPECT_EQ(0, qvcsvc_save());
      },
      {Call::write});
  ASSERT_FALSE(writes.empty());
  struct Case {
    unsigned nth, times;
  };
  std::vector<Case> cases;
  for (const Step& w : writes) cases.push_back({w.nth, 1});
  cases.push_back({1, 1000});
  Sandbox box;
  for (const Case& c : cases) {
    SCOPED_TRACE("write " + std::to_string(c.nth) + ", " + std::to_string(c.times) + " short");
    box.write_file(kStore, stored_hosts_file());
    in_child([&] {
      ASSERT_TRUE(start_served());
      const int before = open_fd_count();
      stb::testing::FaultScope fault(Call::write, c.nth, EIO, c.times, true);
      {
        TableLock lock;
        add_new_choice();
        EXPECT_EQ(0, qvcsvc_save());
      }
      EXPECT_GT(stb::testing::calls_of(Call::write), writes.size());
      EXPECT_EQ(before, open_fd_count()) << "a descriptor leaked";
    });
    EXPECT_EQ(kNewHosts, stored_after_restart());
    EXPECT_FALSE(box.exists(std::string(kStore) + ".new"));
  }
}

// Only a missing file means "no store". A store that could not be read at
// start-up (each open and read of the loader failing as a disk does, no
// descriptor or memory left) is not loaded, is read again before the first
// save, and is never replaced while it cannot be read.
TEST(store, ReadErrorAtStartNeverErasesTheStore) {
  const std::vector<Step> steps = steps_of([] {}, [] { ASSERT_TRUE(start_served()); }, {Call::fopen, Call::read});
  std::string walked;
  for (const Step& s : steps) walked += std::string(" ") + name_of(s.call) + std::to_string(s.nth);
  ASSERT_GE(steps.size(), 4u) << walked;  // the header, then the whole file
  struct Case {
    Call call;
    unsigned nth;
    int error;
  };
  std::vector<Case> cases;
  for (const Step& s : steps) {
    for (const int error : kDiskErrors) cases.push_back({s.call, s.nth, error});
  }
  cases.push_back({Call::fopen, 1, EMFILE});
  cases.push_back({Call::alloc, 1, ENOMEM});
  Sandbox box;
  const std::string old_file = stored_hosts_file();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call == Call::alloc ? "alloc" : name_of(c.call)) + " " + std::to_string(c.nth) +
                 ", " + std::strerror(c.error));
    box.write_file(kStore, old_file);
    in_child([&] {
      stb::testing::LogCapture log;
      const int before = open_fd_count();
      {
        stb::testing::FaultScope fault(c.call, c.nth, c.error);
        ASSERT_TRUE(start_served());
        EXPECT_GE(stb::testing::calls_of(c.call), c.nth) << "the fault was not reached";
      }
      EXPECT_EQ(before, open_fd_count()) << "a descriptor leaked";
      HostEntry none{};
      EXPECT_EQ(0, qvcsvc_get_usr_cfg(1, &none)) << "the store was read after all";
      bool said = false;
      for (const auto& r : log.records()) {
        said |= r.tag == "csvc" && r.text.find("csvc.dat not read") != std::string::npos &&
                r.text.find(std::strerror(c.error)) != std::string::npos;
      }
      EXPECT_TRUE(said) << "no log line says why the store was not read";
      EXPECT_EQ(old_file, box.read_file(kStore));
      // The user picks a host: the save reads the store first and keeps it.
      const HostEntry chosen = entry(2, 82, "new-choice.example");
      ASSERT_EQ(0, qvcsvc_set_usr_cfg(1, &chosen));
    });
    EXPECT_EQ(kNewHosts, stored_after_restart());
  }
  // A store that stays unreadable is left as it is, and said so once per
  // cause, not at every save.
  for (const Call call : {Call::fopen, Call::read}) {
    SCOPED_TRACE(std::string("always failing ") + name_of(call));
    box.write_file(kStore, old_file);
    in_child([&] {
      stb::testing::LogCapture log;
      auto said = [&log] {
        std::vector<std::string> lines;
        for (const auto& r : log.records()) {
          if (r.text.find("csvc.dat not read") != std::string::npos) lines.push_back(r.text);
        }
        return lines;
      };
      stb::testing::FaultScope fault(call, 1, EIO, 1000);
      ASSERT_TRUE(start_served());
      const HostEntry chosen = entry(2, 82, "new-choice.example");
      for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(0, qvcsvc_set_usr_cfg(1, &chosen));
        ASSERT_EQ(0, qvcsvc_set_work(1, &chosen));
      }
      EXPECT_EQ(1u, said().size());
      stb::testing::fail_call(call, 1, EACCES, 1000);
      ASSERT_EQ(0, qvcsvc_set_work(1, &chosen));
      ASSERT_EQ(0, qvcsvc_set_work(1, &chosen));
      const std::vector<std::string> lines = said();
      ASSERT_EQ(2u, lines.size());
      EXPECT_NE(std::string::npos, lines[1].find(std::strerror(EACCES))) << lines[1];
    });
    EXPECT_EQ(old_file, box.read_file(kStore));
    EXPECT_EQ(kOldHosts, stored_after_restart());
  }
  // A read error of the file itself (a directory in its place reads EISDIR).
  Sandbox dir_box;
  dir_box.make_dirs(kStore);
  in_child([&] {
    ASSERT_TRUE(start_served());
    const HostEntry chosen = entry(2, 82, "new-choice.example");
    ASSERT_EQ(0, qvcsvc_set_usr_cfg(1, &chosen));
  });
  struct stat st {};
  ASSERT_EQ(0, ::stat(dir_box.path(kStore).c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The heap runs out at each allocation a save makes in turn: the save says
// so, the file stays whole, nothing aborts, and the next save stores.
TEST(store, AllocationFailureAtEachStepOfASave) {
  for (unsigned nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    Sandbox box;
    const std::string old_file = stored_hosts_file();
    box.write_file(kStore, old_file);
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    in_child([&] {
      ASSERT_TRUE(start_served());
      int32_t result;
      unsigned reached;
      {
        TableLock lock;
        HostRecord r = record(1, 82, 2, CSVC_INUSE | CSVC_F_USR, "new-choice.example");
        ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
        stb::testing::FaultScope fault(stb::testing::Call::alloc, nth, ENOMEM);
        result = qvcsvc_save();
        reached = stb::testing::calls_of(stb::testing::Call::alloc);
      }
      const std::string now = box.read_file(kStore);
      TableLock lock;
      if (result != 0) {
        EXPECT_EQ(old_file, now) << "result " << result;
        EXPECT_EQ(0, qvcsvc_save());
      }
      const char more = reached >= nth ? 1 : 0;
      (void)!::write(fds[1], &more, 1);
    });
    ::close(fds[1]);
    char more = 0;
    const bool got = ::read(fds[0], &more, 1) == 1;
    ::close(fds[0]);
    ASSERT_TRUE(got);
    EXPECT_EQ((std::vector<std::string>{"kept-one.example:80", "kept-two.example:81", "new-choice.example:82"}),
              stored_after_restart());
    if (more == 0) break;  // this save needs fewer allocations: all were failed once
  }
}

namespace {

// The choices in a store file: the hosts of its live user-chosen self
// entries, as the loader would take them. Empty for a file that is missing
// or that the loader ignores.
std::vector<std::string> chosen_in(const std::string& file) {
  std::vector<std::string> hosts;
  const hostdir::tools::StoreView view =
      hostdir::tools::view_store(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  if (view.ignored != hostdir::tools::StoreIgnored::none) return hosts;
  for (const hostdir::tools::StoreEntry& e : view.entries.list) {
    if (e.live && e.type == CSVC_TYPE_SELF && (e.flags & CSVC_F_USR) != 0) hosts.push_back(e.host);
  }
  return hosts;
}

HostRecord chosen_record(const std::string& host) { return record(1, 82, 2, CSVC_INUSE | CSVC_F_USR, host); }

}  // namespace

// A save whose content equals an image still being written (the same
// choice again, a working host of another type, a plain save) waits for
// that write's outcome: when it fails, the save writes the content itself.
// The second save's stages are taken apart to force the interleaving: its
// image is built while the first write waits in its file sync.
TEST(store, SaveOverlappingAFailingWriteOfItsContentStillStores) {
  struct Case {
    const char* name;
    bool first_write_fails;
  };
  for (const Case c : {Case{"first write fails", true}, Case{"first write succeeds", false}}) {
    for (const char* second : {"same choice", "work host of another type", "plain save"}) {
      SCOPED_TRACE(std::string(c.name) + ", second save: " + second);
      Sandbox box;
      box.make_dirs(kStoreDir);
      in_child([&] {
        ASSERT_TRUE(start_served());
        using stb::testing::Call;
        if (c.first_write_fails) stb::testing::fail_call(Call::fsync, 1, EIO);
        stb::testing::hold_call(Call::fsync, 1);
        const HostEntry chosen = entry(2, 82, "choice.example");
        std::thread first([&] { EXPECT_EQ(0, qvcsvc_set_usr_cfg(1, &chosen)); });
        stb::testing::wait_held();
        StoreImage again;
        {
          TableLock lock;
          if (std::strcmp(second, "same choice") == 0) {
            HostRecord r = chosen_record("choice.example");
            ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
          } else if (std::strcmp(second, "work host of another type") == 0) {
            mark_work(5, entry(2, 8080, "portal.example"));
          }
          EXPECT_EQ(0, build_store_image(qvcsvc_nvm_get_size(), again)) << "the save was dropped";
        }
        stb::testing::release_held();
        first.join();
        const unsigned renames = stb::testing::calls_of(Call::rename);
        EXPECT_EQ(c.first_write_fails ? 0 : 2, write_store_image(again));
        // A copy of a stored image is not written twice.
        EXPECT_EQ(c.first_write_fails ? renames + 1 : renames, stb::testing::calls_of(Call::rename));
        stb::testing::reset_faults();
        EXPECT_EQ(std::vector<std::string>{"choice.example"}, chosen_in(box.read_file(kStore)));
      });
    }
  }
}

// Once a write has renamed its file into place, that image is what the
// file holds even when the directory's sync then fails: an older image
// still waiting for the writer is not written over it, and the next save
// writes again.
TEST(store, OlderImageNeverReplacesOneRenamedIntoPlace) {
  Sandbox box;
  box.make_dirs(kStoreDir);
  in_child([&] {
    ASSERT_TRUE(start_served());
    StoreImage older, newer;
    {
      TableLock lock;
      HostRecord r = chosen_record("u1.example");
      ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
      ASSERT_EQ(0, build_store_image(qvcsvc_nvm_get_size(), older));
      qvcsvc_table_ctl(CSVC_TABLE_FREE, &gs_qvcsvc_hosts, 0);
      r = chosen_record("u2.example");
      ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
      ASSERT_EQ(0, build_store_image(qvcsvc_nvm_get_size(), newer));
    }
    using stb::testing::Call;
    {
      // The file's sync, then the directory's: the second one fails.
      stb::testing::FaultScope fault(Call::fsync, 2, EIO);
      EXPECT_EQ(2, write_store_image(newer));
      EXPECT_EQ(2u, stb::testing::calls_of(Call::fsync));
    }
    EXPECT_EQ(std::vector<std::string>{"u2.example"}, chosen_in(box.read_file(kStore)));
    EXPECT_EQ(2, write_store_image(older));
    EXPECT_EQ(std::vector<std::string>{"u2.example"}, chosen_in(box.read_file(kStore)));
    // The failed sync still counts: the next save of that content writes.
    stb::testing::reset_faults();
    TableLock lock;
    EXPECT_EQ(0, qvcsvc_save());
    EXPECT_EQ(1u, stb::testing::calls_of(Call::rename));
  });
}

// Savers, setters and queries at once while the storage fails a sync now
// and then: the file never steps back to an earlier choice, and after the
// storm (and one save once the storage works) it loads, its checksum holds
// and it holds the last choice the user made.
TEST(store, StormOfSavesWithFailingSyncsKeepsTheLastChoice) {
  constexpr int kChoices = 120;
  Sandbox box;
  box.make_dirs(kStoreDir);
  in_child([&] {
    ASSERT_TRUE(start_served());
    stb::testing::fail_every(stb::testing::Call::fsync, 5, EIO);
    std::atomic<bool> done{false};
    std::vector<std::thread> others;
    for (int i = 0; i < 3; ++i) {
      others.emplace_back([&] {
        while (!done.load()) {
          TableLock lock;
          (void)qvcsvc_save();
        }
      });
    }
    for (ServiceType type : {5u, 11u}) {
      others.emplace_back([&, type] {
        // Ports 1-1000 in turn: however long the storm lasts, never the invalid port 0.
        for (unsigned n = 0; !done.load(); ++n) {
          const HostEntry e = entry(2, static_cast<uint16_t>(n % 1000 + 1), "work.example");
          EXPECT_EQ(0, qvcsvc_set_work(type, &e));
        }
      });
    }
    for (int i = 0; i < 2; ++i) {
      others.emplace_back([&] {
        while (!done.load()) {
          HostEntry* out = nullptr;
          if (qvcsvc_get(1, &out) > 0) std::free(out);
          HostEntry choice{};
          (void)qvcsvc_get_usr_cfg(1, &choice);
        }
      });
    }
    int last_seen = 0, backwards = 0;
    for (int i = 1; i <= kChoices; ++i) {
      const HostEntry e = entry(2, 82, "u" + std::to_string(i) + ".example");
      ASSERT_EQ(0, qvcsvc_set_usr_cfg(1, &e));
      const std::vector<std::string> in_file = chosen_in(box.read_file(kStore));
      if (in_file.size() != 1) continue;  // no store yet
      const int seen = std::stoi(in_file[0].substr(1));
      if (seen < last_seen) ++backwards;
      last_seen = std::max(last_seen, seen);
    }
    done.store(true);
    for (std::thread& t : others) t.join();
    EXPECT_EQ(0, backwards) << "the file went back to an earlier choice";
    EXPECT_GE(stb::testing::calls_of(stb::testing::Call::fsync), 10u) << "no sync failed";
    stb::testing::reset_faults();
    TableLock lock;
    (void)qvcsvc_save();
  });
  const std::string file = box.read_file(kStore);
  EXPECT_EQ(std::vector<std::string>{"u" + std::to_string(kChoices) + ".example"}, chosen_in(file));
  in_child([] {
    ASSERT_TRUE(start_served());
    HostEntry choice{};
    ASSERT_EQ(1, qvcsvc_get_usr_cfg(1, &choice));
    EXPECT_STREQ(("u" + std::to_string(kChoices) + ".example").c_str(), choice.host);
  });
}
