// The sunxi key storage against the libsst stand-in, whose entries file
// shows what landed.
#include "../sunxi/sst.h"

#include <provision/provision.h>
#include <stb/testing/sandbox.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using stb::testing::LogCapture;
using stb::testing::Sandbox;

namespace {

constexpr char kEntries[] = "/data/sst/entries";

struct Line {
  int prio;
  std::string tag;
  std::string text;
};

std::vector<Line> lines(const LogCapture& log) {
  std::vector<Line> out;
  for (const auto& r : log.records()) out.push_back({r.prio, r.tag, r.text});
  return out;
}

void expect_one_line(const LogCapture& log, const std::string& tag, const std::string& text) {
  const auto got = lines(log);
  // Protects the index below. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(4, got[0].prio);
  EXPECT_EQ(tag, got[0].tag);
  EXPECT_EQ(text, got[0].text);
}

// The key "usid" and the entry "specialstr" have different names; the build settings tie them
// together. Unlike a MAC, the serial is stored and left in the caller's buffer unchanged.
TEST(SunxiStorage, SerialGoesToSpecialstr) {
  Sandbox box;
  char value[32] = "SN2026-0001";
  EXPECT_EQ(0, doPrivatePatch("usid", value));
  EXPECT_STREQ("SN2026-0001", value);
  EXPECT_EQ("specialstr=SN2026-0001\n", box.read_file(kEntries));
}

TEST(SunxiStorage, MacStoredInColonFormAsReceived) {
  Sandbox box;
  LogCapture log;
  // Twelve digits grow to 17 characters and a terminator in this same buffer, so 13 bytes would
  // not do.
  char value[32] = "a1b2c3D4E5F6";
  EXPECT_EQ(0, doPrivatePatch("mac", value));
  EXPECT_STREQ("a1:b2:c3:D4:E5:F6", value);
  EXPECT_EQ("mac=a1:b2:c3:D4:E5:F6\n", box.read_file(kEntries));
  expect_one_line(log, "<TAVDEBUG csvc: doPrivatePatch : 446>", "change mac a1:b2:c3:D4:E5:F6\n");
}

// The first three values are no twelve hex digits; the other three names match neither key, as the
// comparison is exact and "MAC" is not "mac". Refusing "deviceid" means the burn flag cannot be
// set through doPrivatePatch.
TEST(SunxiStorage, RefusedWithoutWriting) {
  static const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"mac", "a1b2c3d4e5f"},  {"mac", "a1b2c3d4e5fg"}, {"mac", "a1:b2:c3:d4"},
      {"sn", "SN1"},           {"MAC", "a1b2c3d4e5f6"}, {"deviceid", "deviceid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    Sandbox box;
    LogCapture log;
    char value[32] = {};
    std::strcpy(value, c.value);
    EXPECT_EQ(-1, doPrivatePatch(c.name, value));
    // A refused MAC must not come back half rewritten.
    EXPECT_STREQ(c.value, value);
    EXPECT_FALSE(box.exists(kEntries));
    EXPECT_TRUE(log.records().empty());
  }
}

TEST(SunxiStorage, NullArguments) {
  Sandbox box;
  {
    LogCapture log;
    // A null serial passes doPrivatePatch and is caught by writePrivateData, whose name is
    // therefore in the tag. A null name or a null MAC is refused earlier and logs nothing.
    EXPECT_EQ(-1, doPrivatePatch("usid", nullptr));
    expect_one_line(log, "<TAVDEBUG csvc: writePrivateData : 131>", "parameter err.");
  }
  {
    LogCapture log;
    EXPECT_EQ(-1, writePrivateData(nullptr, "x"));
    expect_one_line(log, "<TAVDEBUG csvc: writePrivateData : 131>", "parameter err.");
  }
  {
    LogCapture log;
    EXPECT_EQ(-1, readPrivateData(nullptr));
    expect_one_line(log, "<TAVDEBUG csvc: readPrivateData : 108>", "parameter err.");
  }
  EXPECT_EQ(-1, doPrivatePatch(nullptr, nullptr));
  EXPECT_EQ(-1, doPrivatePatch("mac", nullptr));
  EXPECT_FALSE(box.exists(kEntries));
}

TEST(SunxiStorage, BurnFlagAndMaskedRead) {
  Sandbox box;
  {
    LogCapture log;
    // On a fresh box the entry does not exist, which counts as a failed read and so as not
    // provisioned.
    EXPECT_EQ(-1, getBurnFlag());
    expect_one_line(log, "<TAVDEBUG csvc: readPrivateData : 119>", "read key: deviceid fail");
  }
  EXPECT_EQ(0, setBurnFlag());
  EXPECT_EQ("deviceid=deviceid\n", box.read_file(kEntries));
  {
    LogCapture log;
    EXPECT_EQ(0, getBurnFlag());
    // One star for each of the eight characters of "deviceid": the length is visible, the value is
    // not.
    expect_one_line(log, "<TAVDEBUG csvc: readPrivateData : 114>", "read key: deviceid\tvalue:******** successful");
  }
  // Any stored flag counts; its value is not compared.
  EXPECT_EQ(0, writePrivateData("deviceid", "x"));
  EXPECT_EQ(0, getBurnFlag());
  // The secret never reaches the log.
  ASSERT_EQ(0, writePrivateData("specialstr", "SECRET-SN"));
  LogCapture log;
  EXPECT_EQ(0, readPrivateData("specialstr"));
  for (const auto& r : log.records()) EXPECT_EQ(std::string::npos, r.text.find("SECRET")) << r.text;
}

TEST(SunxiStorage, StoreFailureIsReported) {
  Sandbox box;
  // One refused entry name to a line. "mac" is not listed, so its write below still succeeds and
  // is the only one in the file.
  box.write_file("/data/sst/fail_write", "specialstr\ndeviceid\n");
  char serial[32] = "SN1";
  EXPECT_EQ(-1, doPrivatePatch("usid", serial));
  EXPECT_EQ(-1, setBurnFlag());
  char mac[32] = "001122334455";
  EXPECT_EQ(0, doPrivatePatch("mac", mac));
  EXPECT_EQ("mac=00:11:22:33:44:55\n", box.read_file(kEntries));
}

TEST(SunxiStorage, ReadRefusalIsReported) {
  Sandbox box;
  ASSERT_EQ(0, setBurnFlag());
  ASSERT_EQ(0, writePrivateData("specialstr", "SN1"));
  // Written after the entries were stored, so the flag exists but cannot be read. getBurnFlag
  // reports that just as it reports a missing flag.
  box.write_file("/data/sst/fail_read", "deviceid\n");
  {
    LogCapture log;
    EXPECT_EQ(-1, getBurnFlag());
    expect_one_line(log, "<TAVDEBUG csvc: readPrivateData : 119>", "read key: deviceid fail");
  }
  EXPECT_EQ(0, readPrivateData("specialstr"));
}

// An empty serial would be stored as an empty entry and count as provisioned.
TEST(SunxiStorage, EmptyValueRefused) {
  Sandbox box;
  char empty[32] = {};
  // The two are stopped in different places: the serial by its own check for an empty string, the
  // MAC by format_mac, which wants twelve digits.
  EXPECT_EQ(-1, doPrivatePatch("usid", empty));
  EXPECT_EQ(-1, doPrivatePatch("mac", empty));
  EXPECT_FALSE(box.exists(kEntries));
}

// Entries other than the one written stay as they were, in their order.
TEST(SunxiStorage, WriteKeepsOtherEntries) {
  Sandbox box;
  ASSERT_EQ(0, writePrivateData("specialstr", "SN1"));
  ASSERT_EQ(0, writePrivateData("mac", "00:11:22:33:44:55"));
  // Replaces the first entry where it stands. The backslash and the newline are escaped in the
  // file, which keeps each entry on one line.
  ASSERT_EQ(0, writePrivateData("specialstr", "a\\b\nc"));
  EXPECT_EQ("specialstr=a\\\\b\\nc\nmac=00:11:22:33:44:55\n", box.read_file(kEntries));
  char value[128] = {};
  int len = 0;
  EXPECT_EQ(0, private_data_read("specialstr", value, sizeof value, &len));
  EXPECT_STREQ("a\\b\nc", value);
  // The length counts the value as written, not its escaped form: a, backslash, b, newline, c.
  EXPECT_EQ(5, len);
}

TEST(SunxiStorage, InitReturnsItsArgument) {
  int anything = 0;
  // The pointer is only passed through, so any address will do, null included.
  EXPECT_EQ(&anything, init(&anything));
  EXPECT_EQ(nullptr, init(nullptr));
}

}  // namespace
