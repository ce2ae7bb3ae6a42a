// The unifykeys key storage against the driver double mounted over the
// sandbox's "/sys/class/unifykeys".
#include "unifykeys_driver.h"

#include <provision/provision.h>
#include <stb/testing/sandbox.h>
#include <stb/unique_fd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using stb::testing::Sandbox;
using stb::testing::UnifykeysDriver;

namespace {

class Unifykeys : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(driver.mounted()) << driver.error(); }
  std::string key(const char* name) {
    std::string value;
    EXPECT_TRUE(driver.key(name, &value)) << "no key " << name;
    return value;
  }
  Sandbox box;
  UnifykeysDriver driver{box};  // declared after box: unmounted before the root goes
};

TEST_F(Unifykeys, SerialStoredUnderUsidAndVerified) {
  char value[32] = "SN2026-0001";
  EXPECT_EQ(0, doPrivatePatch("usid", value));
  EXPECT_EQ("SN2026-0001", key("usid"));
  EXPECT_FALSE(driver.key("specialstr", nullptr));
}

TEST_F(Unifykeys, MacStoredInColonFormAsReceived) {
  char value[32] = "a1b2c3D4E5F6";
  EXPECT_EQ(0, doPrivatePatch("mac", value));
  EXPECT_STREQ("a1:b2:c3:D4:E5:F6", value);
  EXPECT_EQ("a1:b2:c3:D4:E5:F6", key("mac"));
}

TEST_F(Unifykeys, BadMacWritesNothing) {
  for (const char* mac : {"a1b2c3d4e5f", "a1b2c3d4e5fg", "a1:b2:c3:d4:e5:f6"}) {
    SCOPED_TRACE(mac);
    char value[32] = {};
    std::strcpy(value, mac);
    EXPECT_EQ(-1, doPrivatePatch("mac", value));
    EXPECT_STREQ(mac, value);
  }
  EXPECT_FALSE(driver.key("mac", nullptr));
}

TEST_F(Unifykeys, ReadBackDecides) {
  // Only 32 bytes verify: a longer value is written but never verifies.
  char longer[64] = {};
  std::memset(longer, 'L', 33);
  EXPECT_EQ(-1, doPrivatePatch("usid", longer));
  EXPECT_EQ(std::string(33, 'L'), key("usid"));
  char exact[64] = {};
  std::memset(exact, 'E', 32);
  EXPECT_EQ(0, doPrivatePatch("usid", exact));
  EXPECT_EQ(std::string(32, 'E'), key("usid"));
}

// A driver that answers a write in full but keeps another value: only the
// exact value read back (one trailing newline allowed) counts as stored.
TEST_F(Unifykeys, ReadBackMustBeExactlyTheValue) {
  static const struct {
    std::string stored;
    const char* value;
    bool newline;
    int32_t result;
  } cases[] = {
      {"TAV2026000123", "TAV20260001", false, -1},
      {"TAV20", "TAV20260001", false, -1},
      {std::string(33, 'E'), "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE", false, -1},
      {"TAV20260001X", "TAV20260001", true, -1},
      {"TAV20260001", "TAV20260001", false, 0},
      {"TAV20260001", "TAV20260001", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + (c.newline ? " read with a newline" : ""));
    driver.clear_faults();
    char stored[64] = {};
    c.stored.copy(stored, sizeof stored - 1);
    doPrivatePatch("usid", stored);
    ASSERT_EQ(c.stored, key("usid"));
    driver.drop_writes("usid");
    if (c.newline) driver.newline_reads();
    char value[64] = {};
    std::strcpy(value, c.value);
    EXPECT_EQ(c.result, doPrivatePatch("usid", value));
    EXPECT_EQ(c.stored, key("usid"));
  }
}

// A refused or shortened value write fails at once: nothing is read back,
// and a shortened value is not taken for stored.
TEST_F(Unifykeys, FailedValueWriteEndsTheOperation) {
  static const struct {
    void (UnifykeysDriver::*fault)(const std::string&) const;
    const char* journal;
    const char* left;
  } cases[] = {
      {&UnifykeysDriver::fail_writes, "name usid\nwrite! usid\n", "SN-KEPT"},
      {&UnifykeysDriver::shorten_writes, "name usid\nwrite~ usid\n", "TAV20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journal);
    driver.clear_faults();
    char kept[32] = "SN-KEPT";
    ASSERT_EQ(0, doPrivatePatch("usid", kept));
    (driver.*c.fault)("usid");
    driver.take_journal();
    char value[32] = "TAV20260001";
    EXPECT_EQ(-1, doPrivatePatch("usid", value));
    EXPECT_EQ(c.journal, driver.take_journal());
    EXPECT_EQ(c.left, key("usid"));
  }
}

// The driver keeps its previous selection when it refuses a name: no value
// may go to, or be read from, the key that was selected before.
TEST_F(Unifykeys, RefusedNameEndsTheOperation) {
  char serial[32] = "SN-KEPT";
  ASSERT_EQ(0, doPrivatePatch("usid", serial));
  driver.key_table("usid\n");
  driver.take_journal();
  char mac[32] = "001122334455";
  EXPECT_EQ(-1, doPrivatePatch("mac", mac));
  EXPECT_EQ(-1, setBurnFlag());
  EXPECT_EQ(-1, getBurnFlag());
  EXPECT_EQ("name! mac\nname! deviceid\nname! deviceid\n", driver.take_journal());
  EXPECT_EQ("SN-KEPT", key("usid"));
  EXPECT_FALSE(driver.key("mac", nullptr));
  EXPECT_FALSE(driver.key("deviceid", nullptr));
}

// An empty name would leave the previous selection in place, and an empty
// value cannot be written: both are refused before any node is touched.
TEST_F(Unifykeys, EmptyNameOrValueTouchesNothing) {
  char serial[32] = "SN-KEPT";
  ASSERT_EQ(0, doPrivatePatch("usid", serial));
  driver.take_journal();
  char value[32] = "deviceid";
  EXPECT_EQ(-1, doPrivatePatch("", value));
  char empty[32] = {};
  EXPECT_EQ(-1, doPrivatePatch("usid", empty));
  EXPECT_EQ("", driver.take_journal());
  EXPECT_EQ("SN-KEPT", key("usid"));
}

// An application polling the burn flag while the serial is written: each
// selection stays with the write or read it serves.
TEST_F(Unifykeys, SelectionsOfTwoThreadsDoNotInterleave) {
  constexpr int kWrites = 100;
  int pipe_fds[2];
  ASSERT_EQ(0, ::pipe2(pipe_fds, O_CLOEXEC));
  stb::unique_fd polled(pipe_fds[0]);
  stb::unique_fd first_poll(pipe_fds[1]);
  std::atomic<bool> done{false};
  std::thread poller([&] {
    getBurnFlag();
    EXPECT_EQ(1, ::write(first_poll.get(), "p", 1));
    while (!done.load()) getBurnFlag();
  });
  char byte;
  ASSERT_EQ(1, ::read(polled.get(), &byte, 1));  // the poller runs from here on
  int failed = 0;
  char value[32] = {};
  for (int i = 0; i < kWrites; ++i) {
    std::snprintf(value, sizeof value, "SN-%04d", i);
    if (doPrivatePatch("usid", value) != 0) ++failed;
  }
  done = true;
  poller.join();
  EXPECT_EQ(0, failed);
  EXPECT_EQ(value, key("usid"));
  EXPECT_FALSE(driver.key("deviceid", nullptr));
  // Every selection is followed by its own write and read, and by nothing else.
  std::istringstream journal(driver.take_journal());
  std::string line, selected;
  int writes = 0;
  int strays = 0;
  while (std::getline(journal, line)) {
    if (line.rfind("name ", 0) == 0) {
      if (!selected.empty()) ++strays;
      selected = line.substr(5);
    } else if (!selected.empty() && line == "write " + selected) {
      ++writes;
    } else if (!selected.empty() && line == "read " + selected) {
      selected.clear();
    } else {
      ++strays;
    }
  }
  EXPECT_EQ(0, strays);
  EXPECT_EQ(kWrites, writes);
}

TEST_F(Unifykeys, BurnFlag) {
  EXPECT_EQ(-2, getBurnFlag());
  EXPECT_EQ(0, setBurnFlag());
  EXPECT_EQ("deviceid", key("deviceid"));
  EXPECT_EQ(0, getBurnFlag());
  // Any bytes under the flag's key count.
  char other[32] = "x";
  EXPECT_EQ(0, doPrivatePatch("deviceid", other));
  EXPECT_EQ(0, getBurnFlag());
}

TEST_F(Unifykeys, BurnFlagWriteRefused) {
  driver.fail_writes("deviceid");
  EXPECT_EQ(-1, setBurnFlag());
  EXPECT_EQ(-2, getBurnFlag());
}

TEST_F(Unifykeys, AttachNodeFailing) {
  driver.set_attach("yes");
  driver.fail_attach();
  init();
  EXPECT_EQ("", driver.attach_written());
  char serial[32] = "SN-1";
  EXPECT_EQ(0, doPrivatePatch("usid", serial));
}

TEST_F(Unifykeys, AttachHandshake) {
  static const struct {
    const char* state;
    const char* written;
  } cases[] = {{"yes", "1"}, {"yes\n", ""}, {"no", ""}, {"", ""}, {"yesyes", ""}, {"Yes", ""}};
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    driver.set_attach(c.state);
    init();
    expected += c.written;
    EXPECT_EQ(expected, driver.attach_written());
  }
}

TEST(UnifykeysWithoutDriver, NodesMissing) {
  Sandbox box;
  char value[32] = "SN1";
  EXPECT_EQ(-1, doPrivatePatch("usid", value));
  EXPECT_EQ(-1, getBurnFlag());
  EXPECT_EQ(-1, setBurnFlag());
  init();  // nothing to attach to, and no harm done
  // Only the name node: the write node is missing.
  box.write_file("/sys/class/unifykeys/name", "");
  EXPECT_EQ(-1, doPrivatePatch("usid", value));
  box.write_file("/sys/class/unifykeys/write", "");
  EXPECT_EQ(-1, doPrivatePatch("usid", value));  // no read node
  EXPECT_EQ(-1, getBurnFlag());
}

}  // namespace
