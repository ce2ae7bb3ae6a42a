// Record layout, the service map, the table routines and the merge rules.
#include "hostdir_testing.h"

#include <cstring>

using namespace hostdir;
using hostdir::testing::entries_of;
using hostdir::testing::record;

namespace {

// Puts the first four bytes together with the lowest first, so the expected constants describe the
// layout in memory whatever the byte order of the machine.
uint32_t word(const HostRecord& r) {
  uint8_t b[4];
  std::memcpy(b, &r, 4);
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Frees the slots when the test's scope ends, also when a failed ASSERT returns early.
struct Table {
  HostTable t{};
  ~Table() { qvcsvc_table_ctl(CSVC_TABLE_FREE, &t, 0); }
};

}  // namespace

TEST(record, FieldsPackWithoutTouchingNeighbours) {
  HostRecord r = record(1, 1, 0, CSVC_INUSE, "h");
  uint8_t bytes[4];
  std::memcpy(bytes, &r, 4);
  EXPECT_EQ(0xC1, bytes[0]);  // type 1, INUSE 0x40, port bit 0 as 0x80
  EXPECT_EQ(0, bytes[1]);
  EXPECT_EQ(0, bytes[2]);
  EXPECT_EQ(0, bytes[3]);

  r = record(22, 65535, 4, 0, "h");
  // 22 is 0x16, 65535 << 7 is 0x7FFF80 and 4 << 23 is 0x2000000. Their sum is this word, so a port
  // with all bits set spills neither into INUSE below it nor into the protocol above it.
  EXPECT_EQ(0x027FFF96u, word(r));
  EXPECT_EQ(22u, type_of(r));
  EXPECT_EQ(65535, port_of(r));
  EXPECT_EQ(4, protocol_of(r));
  EXPECT_FALSE(has(r.bits, CSVC_INUSE));

  r = record(1, 80, CSVC_PROTO_HTTP, CSVC_INUSE | CSVC_F_NVM | CSVC_F_WORK, "h");
  std::memcpy(bytes, &r, 4);
  EXPECT_EQ(0x41, bytes[0]);
  // Port 80 starts at bit 7, and 80 << 7 is 0x2800, which leaves 0x28 in the second byte and
  // nothing in the first.
  EXPECT_EQ(0x28, bytes[1]);
  EXPECT_EQ(0x00, bytes[2]);
  EXPECT_EQ(0x51, bytes[3]);  // protocol bit 1 as 0x01, NVM 0x10, WORK 0x40
  // INUSE and WORK are set in the record too, but the provenance leaves them out.
  EXPECT_EQ(CSVC_F_NVM, provenance_of(r.bits));
}

// A valid record has a type from 1 to 22, a port other than 0 and a host of 1 to 35 characters.
// Flags play no part: the two valid cases carry none, while the invalid ones have INUSE set.
TEST(record, ValidityRule) {
  const std::string h35(35, 'a'), h36(36, 'a');
  struct {
    HostRecord r;
    bool valid;
  } cases[] = {
      {record(1, 80, 0, 0, "a"), true},
      {record(22, 1, 7, 0, h35), true},
      {record(0, 80, 0, CSVC_INUSE, "a"), false},
      {record(23, 80, 0, CSVC_INUSE, "a"), false},
      {record(63, 80, 0, CSVC_INUSE, "a"), false},
      {record(1, 0, 0, CSVC_INUSE, "a"), false},
      {record(1, 80, 0, CSVC_INUSE, ""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.valid, is_valid(c.r)) << c.r.host << " " << std::hex << c.r.bits;
  HostRecord longest = record(1, 80, 0, CSVC_INUSE, "");
  std::memcpy(longest.host, h36.data(), 36);  // no terminator within the field
  EXPECT_FALSE(is_valid(longest));
  // Being live takes INUSE on top of validity; the same record without the flag is valid but not
  // live.
  EXPECT_TRUE(is_live(record(1, 80, 0, CSVC_INUSE, "a")));
  EXPECT_FALSE(is_live(record(1, 80, 0, 0, "a")));
}

// Keys match in any letter case. The result 0 stands for "none", for an unknown key and for a null
// pointer alike, so a caller cannot tell these apart.
TEST(record, TypeByKey) {
  EXPECT_EQ(1, qvcsvc_type_by_key("SELF"));
  EXPECT_EQ(22, qvcsvc_type_by_key("app_uniform"));
  EXPECT_EQ(11, qvcsvc_type_by_key("Tv_Juliet"));
  EXPECT_EQ(0, qvcsvc_type_by_key("none"));
  EXPECT_EQ(0, qvcsvc_type_by_key("tv_zulu"));
  EXPECT_EQ(0, qvcsvc_type_by_key(nullptr));
  // Each entry's value equals its position, which lets other code index the map directly by type
  // number.
  for (int32_t i = 0; i < 23; ++i) EXPECT_EQ(i, gs_qvcsvc_map[i].value);
  EXPECT_STREQ("app_november", gs_qvcsvc_map[15].key);
}

TEST(table, Control) {
  Table tab;
  EXPECT_EQ(-1, qvcsvc_table_ctl(CSVC_TABLE_INIT, nullptr, 3));
  EXPECT_EQ(-1, qvcsvc_table_merge(nullptr, nullptr));
  // A count of 0 succeeds and leaves the slot pointer null, so code that walks or copies a table
  // must go by slot_count.
  EXPECT_EQ(0, qvcsvc_table_ctl(CSVC_TABLE_INIT, &tab.t, 0));
  EXPECT_EQ(0u, tab.t.slot_count);
  EXPECT_EQ(nullptr, tab.t.slots);
  ASSERT_EQ(0, qvcsvc_table_ctl(CSVC_TABLE_INIT, &tab.t, 3));
  tab.t.slots[1] = record(1, 80, 0, CSVC_INUSE, "b");
  tab.t.slots[2] = record(1, 81, 0, CSVC_INUSE, "c");
  ASSERT_EQ(0, qvcsvc_table_ctl(CSVC_TABLE_GROW, &tab.t, 0));
  EXPECT_EQ(3u, tab.t.slot_count);
  // GROW adds to the present count (3 + 2 = 5), while RESIZE below sets the count itself. The
  // records stay in their slots and the added slots are free.
  ASSERT_EQ(0, qvcsvc_table_ctl(CSVC_TABLE_GROW, &tab.t, 2));
  EXPECT_EQ(5u, tab.t.slot_count);
  EXPECT_EQ((std::vector<std::string>{"1:b:80", "1:c:81"}), entries_of(tab.t));
  EXPECT_TRUE(is_free(tab.t.slots[4]));
  // Shrinking to two slots discards slot 2 and the record "c" in it.
  ASSERT_EQ(0, qvcsvc_table_ctl(CSVC_TABLE_RESIZE, &tab.t, 2));
  EXPECT_EQ(2u, tab.t.slot_count);
  EXPECT_EQ((std::vector<std::string>{"1:b:80"}), entries_of(tab.t));
  // An unknown command returns 0 and ignores its count; the table keeps its two slots.
  EXPECT_EQ(0, qvcsvc_table_ctl(9, &tab.t, 7));
  EXPECT_EQ(2u, tab.t.slot_count);
  EXPECT_EQ(0, qvcsvc_table_ctl(CSVC_TABLE_RESIZE, &tab.t, 0));
  EXPECT_EQ(0u, tab.t.slot_count);
  EXPECT_EQ(nullptr, tab.t.slots);
}

TEST(table, MergeAllocatesGrowsAndReusesSlots) {
  Table tab;
  HostRecord bad = record(1, 0, 0, CSVC_INUSE, "a");
  // An invalid record is refused with -2 before any slot is allocated.
  EXPECT_EQ(-2, qvcsvc_table_merge(&tab.t, &bad));
  EXPECT_EQ(0u, tab.t.slot_count);
  for (uint16_t i = 0; i < 10; ++i) {
    // Type and host stay the same, so the port alone makes each record a new entry. The first
    // merge allocates ten slots and the next nine fill them.
    HostRecord r = record(2, static_cast<uint16_t>(100 + i), 0, CSVC_INUSE, "h");
    ASSERT_EQ(0, qvcsvc_table_merge(&tab.t, &r));
    EXPECT_EQ(10u, tab.t.slot_count);
  }
  HostRecord eleventh = record(2, 200, 0, CSVC_INUSE, "h");
  ASSERT_EQ(0, qvcsvc_table_merge(&tab.t, &eleventh));
  // With all ten slots taken, the eleventh record makes the table grow by ten and lands in the
  // first new slot.
  EXPECT_EQ(20u, tab.t.slot_count);
  EXPECT_EQ(200, port_of(tab.t.slots[10]));

  erase(tab.t.slots[4]);
  HostRecord next = record(2, 300, 0, CSVC_INUSE, "h");
  // The freed slot 4 is taken before the free slots from 11 on, and the table does not grow.
  ASSERT_EQ(0, qvcsvc_table_merge(&tab.t, &next));
  EXPECT_EQ(300, port_of(tab.t.slots[4]));
  EXPECT_EQ(20u, tab.t.slot_count);
}

// An entry matches by type, port and host in any letter case. A match folds flags into the entry
// and leaves its protocol and the spelling of its host as they were.
TEST(table, MergeFoldsFlagsAndKeepsTheEntry) {
  Table tab;
  const HostRecord first = record(3, 80, CSVC_PROTO_HTTP, CSVC_INUSE | CSVC_F_NVM, "Boot.Example");
  ASSERT_EQ(0, qvcsvc_table_merge(&tab.t, &first));
  const uint32_t base = first.bits;
  // Provenance flags are or-ed in. INUSE is different: a DOWNLOAD record hands over its own INUSE
  // bit, so one without it switches the entry off, while a record without DOWNLOAD and INUSE
  // clears nothing.
  struct {
    uint32_t flags;   // of the merged record (other protocol, other case)
    uint32_t expect;  // resulting first word of the entry
  } cases[] = {
      {CSVC_INUSE | CSVC_F_USR, base | CSVC_F_USR},
      {CSVC_INUSE | CSVC_F_DEFAULT, base | CSVC_F_DEFAULT},
      {0, base},  // nothing to add, nothing cleared
      {CSVC_F_WORK, base},  // WORK without INUSE is not passed on
      {CSVC_INUSE | CSVC_F_WORK, base | CSVC_F_WORK},
      {CSVC_F_DOWNLOAD, (base & ~CSVC_INUSE) | CSVC_F_DOWNLOAD},  // DOWNLOAD carries INUSE over
      {CSVC_INUSE | CSVC_F_DOWNLOAD, base | CSVC_F_DOWNLOAD},
  };
  for (const auto& c : cases) {
    // Slot 0 goes back to the first record for each case, so flags folded by one case do not reach
    // the next.
    tab.t.slots[0] = first;
    HostRecord r = record(3, 80, CSVC_PROTO_FTP, c.flags, "boot.EXAMPLE");
    ASSERT_EQ(0, qvcsvc_table_merge(&tab.t, &r));
    EXPECT_EQ(c.expect, tab.t.slots[0].bits) << std::hex << c.flags;
    EXPECT_STREQ("Boot.Example", tab.t.slots[0].host);
    EXPECT_TRUE(is_free(tab.t.slots[1]));
  }
  // Flags once set stay through any later merge.
  tab.t.slots[0] = record(3, 80, 2, CSVC_INUSE | kFlagsMask, "Boot.Example");
  HostRecord plain = record(3, 80, 2, CSVC_INUSE, "boot.example");
  ASSERT_EQ(0, qvcsvc_table_merge(&tab.t, &plain));
  EXPECT_EQ(kFlagsMask, tab.t.slots[0].bits & kFlagsMask);
  // Another port or type is another entry.
  HostRecord other_port = record(3, 81, 2, CSVC_INUSE, "boot.example");
  HostRecord other_type = record(4, 80, 2, CSVC_INUSE, "boot.example");
  ASSERT_EQ(0, qvcsvc_table_merge(&tab.t, &other_port));
  ASSERT_EQ(0, qvcsvc_table_merge(&tab.t, &other_type));
  EXPECT_EQ(3u, entries_of(tab.t).size());
}

TEST(table, ReorderGroupsByPriorityAndCompacts) {
  Table tab;
  ASSERT_EQ(0, qvcsvc_table_ctl(CSVC_TABLE_INIT, &tab.t, 25));
  // The array holds type numbers in their order of priority, and zeros name no type. Types 1, 5
  // and 11 are served here; type 6 is not.
  int32_t order[CSVC_TYPE_COUNT] = {1};
  order[5] = 5;
  order[11] = 11;
  auto put = [&](uint32_t slot, const HostRecord& r) { tab.t.slots[slot] = r; };
  put(0, record(11, 1, 0, CSVC_INUSE, "t11-plain"));
  put(2, record(1, 1, 0, CSVC_INUSE | CSVC_F_NVM, "self-plain"));
  put(3, record(5, 1, 0, CSVC_INUSE | CSVC_F_WORK, "t5-work"));
  put(5, record(1, 2, 0, CSVC_INUSE | CSVC_F_USR, "self-usr"));
  put(7, record(6, 1, 0, CSVC_INUSE | CSVC_F_WORK, "t6-not-served"));
  put(9, record(1, 3, 0, CSVC_INUSE | CSVC_F_WORK, "self-work"));
  put(10, record(11, 2, 0, CSVC_INUSE | CSVC_F_WORK, "t11-work"));
  put(12, record(5, 2, 0, CSVC_F_NVM, "t5-not-live"));
  put(20, record(5, 3, 0, CSVC_INUSE, "t5-plain"));
  // All "self" records come first: WORK, then USR, then the rest. The WORK records of the other
  // types follow in the order of types, and then their remaining records. Of the nine records, the
  // unserved type 6 and the one without INUSE are dropped, which leaves seven in slots 0 to 6.
  ASSERT_EQ(0, reorder(&tab.t, order));
  EXPECT_EQ(25u, tab.t.slot_count);
  EXPECT_EQ((std::vector<std::string>{"1:self-work:3", "1:self-usr:2", "1:self-plain:1", "5:t5-work:1",
                                      "11:t11-work:2", "5:t5-plain:3", "11:t11-plain:1"}),
            entries_of(tab.t));
  for (uint32_t i = 7; i < 25; ++i) EXPECT_TRUE(is_free(tab.t.slots[i])) << i;
}

TEST(table, ReorderOfThreeInTwentyFiveAndOfNothing) {
  Table tab;
  ASSERT_EQ(0, qvcsvc_table_ctl(CSVC_TABLE_INIT, &tab.t, 25));
  int32_t order[CSVC_TYPE_COUNT] = {1};
  tab.t.slots[4] = record(1, 1, 0, CSVC_INUSE, "a");
  tab.t.slots[13] = record(1, 2, 0, CSVC_INUSE, "b");
  tab.t.slots[24] = record(1, 3, 0, CSVC_INUSE, "c");
  // Records of equal rank keep their relative order when they move from slots 4, 13 and 24 to 0, 1
  // and 2.
  ASSERT_EQ(0, reorder(&tab.t, order));
  EXPECT_EQ((std::vector<std::string>{"1:a:1", "1:b:2", "1:c:3"}), entries_of(tab.t));
  EXPECT_EQ(1, port_of(tab.t.slots[0]));
  EXPECT_EQ(3, port_of(tab.t.slots[2]));

  // Nothing live of a served type: the table keeps its slots, all free.
  tab.t.slots[0].bits &= ~CSVC_INUSE;
  tab.t.slots[1] = record(9, 2, 0, CSVC_INUSE, "unserved");
  erase(tab.t.slots[2]);
  // The result 1 says that no record was kept. Those still in the table are cleared, not left
  // where they were.
  EXPECT_EQ(1, reorder(&tab.t, order));
  EXPECT_EQ(25u, tab.t.slot_count);
  EXPECT_TRUE(entries_of(tab.t).empty());
  HostTable empty{};
  EXPECT_EQ(1, reorder(&empty, order));
}

// Host texts handed to Java: well-formed modified UTF-8 stays, every other
// byte becomes '?', and the length never changes.
TEST(record, JavaTextIsAlwaysValidModifiedUtf8) {
  // Bad bytes are replaced one by one: after a lone 0xC3 the "(" stays, and a cut three-byte
  // letter gives two "?". A four-byte sequence gives four, because modified UTF-8 writes such
  // characters as two surrogate halves. C0 80, its form for NUL, is replaced as well.
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"ASCII", "boot-1.example.net", "boot-1.example.net"},
      {"two-byte letter", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"three-byte letter", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"surrogate half, as modified UTF-8 writes them", "\xED\xA0\x80", "\xED\xA0\x80"},
      {"stray byte", "a\xFF" "b", "a?b"},
      {"lead without continuation", "\xC3(", "?("},
      {"cut sequence at the end", "x\xE2\x82", "x??"},
      {"overlong forms", "\xC0\x80\xE0\x80\x80", "?????"},
      {"four-byte sequence", "\xF0\x9F\x98\x80", "????"},
      {"lone continuation", "\x80z", "?z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char out[CSVC_HOST_SIZE];
    java_text(c.in.c_str(), out);
    EXPECT_EQ(c.out, out);
  }
  // A field without a terminator gives its 35 characters.
  HostRecord r{};
  std::memset(r.host, 'h', sizeof r.host);
  char out[CSVC_HOST_SIZE];
  java_text(r.host, out);
  EXPECT_EQ(std::string(35, 'h'), out);
}
