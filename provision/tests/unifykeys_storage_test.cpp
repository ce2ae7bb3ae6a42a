// The unifykeys key storage against the driver double mounted over the
// sandbox's "/sys/class/unifykeys".
#include "unifykeys_driver.h"

#include <provision/provision.h>
#include <stb/testing/sandbox.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
  // Only 32 bytes come back: a longer value is written but never verifies.
  char longer[64] = {};
  std::memset(longer, 'L', 33);
  EXPECT_EQ(-1, doPrivatePatch("usid", longer));
  EXPECT_EQ(std::string(33, 'L'), key("usid"));
  char exact[64] = {};
  std::memset(exact, 'E', 32);
  EXPECT_EQ(0, doPrivatePatch("usid", exact));
  // An empty value compares nothing.
  char empty[32] = {};
  EXPECT_EQ(0, doPrivatePatch("usid", empty));
  // The driver refusing the write shows only in what reads back.
  driver.fail_writes("usid");
  char other[32] = "SN-OTHER";
  EXPECT_EQ(-1, doPrivatePatch("usid", other));
  EXPECT_EQ(std::string(32, 'E'), key("usid"));
  char same[64] = {};
  std::memset(same, 'E', 32);
  EXPECT_EQ(0, doPrivatePatch("usid", same));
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
