// The device report and its helpers, against the build's own values.
#include "test_build.h"

#include <provision/provision.h>
#include <stb/testing/sandbox.h>

#include <cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

using stb::testing::LogCapture;
using stb::testing::Sandbox;

namespace {

using report_box::kProps;

// Checks the JSON device report of getLocalInfo and the helpers for chip info, trimming and MAC
// formats. The fixture fills a Sandbox with a complete set of input files before each of its
// tests; a test then changes or removes one file and calls report() with a kind and the result it
// expects. report() also checks that the last buffer byte is still zero before it returns the
// text. The helper tests do without the fixture, and those that read the chip file make their own
// Sandbox.
class Report : public ::testing::Test {
 protected:
  void SetUp() override { report_box::write(box); }
  std::string report(uint32_t kind, int expected_result = 0) {
    char buf[512] = {};
    EXPECT_EQ(expected_result, getLocalInfo(buf, kind)) << "kind " << kind;
    EXPECT_EQ('\0', buf[511]);
    return buf;
  }
  Sandbox box;
};

// Whole strings are compared, so the order of the fields counts as well as their values. Kinds 0
// and 1 differ only in the "manual" digit; kind 2 leaves out "version" and "swtime".
TEST_F(Report, FieldsInOrderForEachKind) {
  const std::string common = std::string("\"platform\":\"") + expect::kPlatform + "\",\"chipset\":\"" +
                             expect::kChipset + "\",";
  const std::string full_tail = "\"swtime\":\"1766400000\",\"csid\":\"0123abcd\",\"sn\":\"SN0001\",\"mac\":\"AABBCCDDEE0F\"}";
  EXPECT_EQ("{\"customer\":\"Pell\",\"manual\":\"0\",\"brand\":\"Tav\",\"model\":\"TB-4K\",\"version\":\"2.4.1\"," +
                common + full_tail,
            report(0));
  EXPECT_EQ("{\"customer\":\"Pell\",\"manual\":\"1\",\"brand\":\"Tav\",\"model\":\"TB-4K\",\"version\":\"2.4.1\"," +
                common + full_tail,
            report(1));
  EXPECT_EQ("{\"customer\":\"Pell\",\"manual\":\"2\",\"brand\":\"Tav\",\"model\":\"TB-4K\"," + common +
                "\"csid\":\"0123abcd\",\"sn\":\"SN0001\",\"mac\":\"AABBCCDDEE0F\"}",
            report(2));
}

// An unknown kind returns 0 just as a written report does, so the result alone does not tell a
// caller that the buffer was filled.
TEST_F(Report, OtherKindsWriteNothing) {
  for (uint32_t kind : {3u, 5u, 0xffffffffu}) {
    char buf[512];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(0, getLocalInfo(buf, kind));
    EXPECT_EQ(std::string(512, 'x'), std::string(buf, sizeof buf));
  }
}

// One property is missing at a time. Firmware and build date feed only "version" and "swtime",
// which kind 2 does not carry, so it still succeeds without them.
TEST_F(Report, UnsetPropertyFailsTheKindsThatCarryIt) {
  static const struct {
    const char* property;
    bool in_kind2;
  } cases[] = {
      {"ro.product.manufacturer", true}, {"ro.product.brand", true}, {"ro.product.model", true},
      {"ro.product.firmware", false},    {"ro.build.date.utc", false}, {"ro.serialno", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.property);
    std::string props;
    // Copies kProps line by line without the property under test. Each line there must end in a
    // newline, as the result of strchr is used unchecked.
    for (const char* line = kProps; *line != '\0';) {
      const char* end = std::strchr(line, '\n');
      std::string one(line, end + 1);
      // rfind with position 0 matches only at the start of the line, and the "=" keeps a longer
      // name with the same beginning from being dropped too.
      if (one.rfind(std::string(c.property) + "=", 0) != 0) props += one;
      line = end + 1;
    }
    box.write_file("/system/build.prop", props);
    report(0, -1);
    report(1, -1);
    report(2, c.in_kind2 ? -1 : 0);
  }
}

TEST_F(Report, MacFile) {
  static const struct {
    const char* content;
    const char* digits;  // null: the report fails
  } cases[] = {
      {"AA:BB:CC:DD:EE:FF\n", "AABBCCDDEEFF"},
      {"aa:bb:cc:dd:ee:ff\n", "aabbccddeeff"},
      {"aa:bb:cc:dd:ee:f\n", nullptr},
      {"aa-bb-cc-dd-ee-ff", nullptr},
      {"aa:bb:cc:dd:ee:fg", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    box.write_file("/sys/class/net/eth0/address", c.content);
    const std::string doc = report(2, c.digits != nullptr ? 0 : -1);
    if (c.digits != nullptr) {
      // The closing quote and brace are part of the search, so this also shows that nothing
      // follows the twelve digits and that "mac" is the last field.
      EXPECT_NE(std::string::npos, doc.find(std::string("\"mac\":\"") + c.digits + "\"}"));
    }
  }
}

TEST_F(Report, MissingMacFileFailsAndSunxiLogsIt) {
  ::unlink(box.path("/sys/class/net/eth0/address").c_str());
  for (uint32_t kind : {0u, 2u}) {
    LogCapture log;
    report(kind, -1);
    bool logged = false;
    for (const auto& r : log.records()) {
      // Other records may be logged on the way; only the one about the address file is examined.
      if (r.text.find("open mac failed") == std::string::npos) continue;
      logged = true;
      EXPECT_EQ(4, r.prio);
      // The number in the tag differs by kind, so both kinds are run to cover both messages.
      EXPECT_EQ(kind == 2 ? "<TAVDEBUG csvc: getLocalInfo : 416>" : "<TAVDEBUG csvc: getLocalInfo : 289>", r.tag);
      EXPECT_EQ("open mac failed fd = -1 \n", r.text);
    }
    // Both builds fail the report, but the message is expected from the sunxi build alone.
    EXPECT_EQ(expect::kSunxi, logged);
  }
}

TEST_F(Report, ValuesAreEscapedSoTheServerReadsThem) {
  // Tab, quote and backslash in one property; every other value unchanged.
  box.write_file("/system/build.prop", std::string(kProps) + "ro.product.model=TB \"4K\"\\x\ty\n");
  // The model line was appended after the one in kProps, so the expected text also shows that the
  // later of two equal names wins.
  const std::string doc = report(2);
  EXPECT_NE(std::string::npos, doc.find("\"model\":\"TB \\\"4K\\\"\\\\x\\u0009y\""));
  cJSON* parsed = cJSON_Parse(doc.c_str());
  ASSERT_NE(nullptr, parsed);
  // Parsing gives back the original characters, so the escaping loses nothing.
  EXPECT_STREQ("TB \"4K\"\\x\ty", cJSON_GetObjectItem(parsed, "model")->valuestring);
  EXPECT_STREQ("Pell", cJSON_GetObjectItem(parsed, "customer")->valuestring);
  cJSON_Delete(parsed);
}

TEST_F(Report, DocumentOverTheBufferFails) {
  // Kind 2 carries four of the six values: 4 * 91 = 364 bytes, which leaves 147 of the 511 usable
  // ones for names, punctuation and the other fields.
  const std::string v91(91, 'v');
  box.write_file("/system/build.prop", "ro.product.manufacturer=" + v91 + "\nro.product.brand=" + v91 +
                                           "\nro.product.model=" + v91 + "\nro.product.firmware=" + v91 +
                                           "\nro.build.date.utc=" + v91 + "\nro.serialno=" + v91 + "\n");
  report(0, -1);  // 546 bytes of values alone: the helper checks byte 511 stayed zero
  // Kind 2 carries four of them and still fits.
  EXPECT_EQ(std::string::npos, report(2).find("version"));
}

// The result is the length of the value, or 0 when the entry is absent or empty. Names must match
// in full and in case, blanks around name and value are dropped, and the first match wins. With a
// size of 60, 59 characters and the terminator fit; 60 characters give -3.
TEST(ReadCpuinfo, EntryRules) {
  const std::string e = expect::kChipEntry;
  // The name with its first letter in the other case.
  std::string flipped = e;
  // toupper and tolower are undefined for negative values, which a plain char can hold.
  const auto first = static_cast<unsigned char>(flipped[0]);
  flipped[0] = static_cast<char>(std::isupper(first) ? std::tolower(first) : std::toupper(first));
  const struct {
    std::string content;
    int result;
    std::string value;
  } cases[] = {
      {e + "\t\t: 0123abcd\n", 8, "0123abcd"},
      {"  " + e + " :  spaced out  \r\n", 10, "spaced out"},
      {"#" + e + ": hidden\n" + e + ": shown\n", 5, "shown"},
      {flipped + ": other case\n", 0, ""},
      {e + "x: longer name\nno colon here\n", 0, ""},
      {e + ": first\n" + e + ": second\n", 5, "first"},
      {e + ": " + std::string(59, 'a') + "\n", 59, std::string(59, 'a')},
      {e + ": " + std::string(60, 'a') + "\n", -3, ""},
      {e + ":\n", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Sandbox box;
    box.write_file(expect::kChipFile, c.content);
    char dest[64];
    std::memset(dest, 'x', sizeof dest);
    EXPECT_EQ(c.result, read_cpuinfo(expect::kChipEntry, dest, 60));
    // dest was filled with 'x', so an empty string here shows that a terminator is written even
    // when no entry matched.
    EXPECT_EQ(c.value, std::string(dest));
    if (c.result < 0) {
      // A value that is too long leaves no cut-off piece behind: all 60 bytes the call was given
      // are zeroed.
      EXPECT_EQ(std::string(60, '\0'), std::string(dest, 60));
    }
  }
}

// The chip file is missing throughout, so the -1 results show that arguments are checked before
// the file is opened. A missing file gives -2 and leaves dest alone, unlike a value that is too
// long, which clears it.
TEST(ReadCpuinfo, ArgumentsAndMissingFile) {
  Sandbox box;
  char dest[64] = "untouched";
  EXPECT_EQ(-1, read_cpuinfo(nullptr, dest, 60));
  EXPECT_EQ(-1, read_cpuinfo(expect::kChipEntry, nullptr, 60));
  EXPECT_EQ(-1, read_cpuinfo(expect::kChipEntry, dest, 0));
  EXPECT_EQ(-2, read_cpuinfo(expect::kChipEntry, dest, 60));
  EXPECT_STREQ("untouched", dest);
}

TEST(ReadCpuinfo, LogLines) {
  Sandbox box;
  box.write_file(expect::kChipFile, std::string(expect::kChipEntry) + ": c0ffee\n");
  LogCapture log;
  char dest[64];
  ASSERT_EQ(6, read_cpuinfo(expect::kChipEntry, dest, 60));
  const auto records = log.records();
  if (!expect::kSunxi) {
    EXPECT_TRUE(records.empty());
    return;
  }
  ASSERT_EQ(2u, records.size());
  for (const auto& r : records) {
    EXPECT_EQ(6, r.prio);
    EXPECT_EQ("bexil_cpuinfo", r.tag);
  }
  EXPECT_EQ("name=sunxi_chipid, max_sz=60\n", records[0].text);
  EXPECT_EQ("sunxi_chipid=c0ffee\n", records[1].text);
}

TEST(Trim, InPlace) {
  static const struct {
    char* (*fn)(char*);
    const char* in;
    const char* out;
  } cases[] = {
      {str_trim, "  a b  ", "a b"},
      {str_trim, "\t\r\n\v\f x \n", "x"},
      {str_trim_left, "   ", ""},
      {str_trim_left, "  ab ", "ab "},
      {str_trim_left, "ab  ", "ab  "},
      {str_trim_right, "  ab \n", "  ab"},
      {str_trim_right, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[32];
    // The 'z' fill shows whether the bytes freed by trimming were really zeroed. "  a b  " shrinks
    // from 7 to 3 characters, so bytes 3 to 6 must be zero.
    std::memset(buf, 'z', sizeof buf);
    std::strcpy(buf, c.in);
    // The text moves to the front of the buffer and the same pointer comes back, so a caller can
    // go on using, or free, the one it had.
    EXPECT_EQ(buf, c.fn(buf));
    EXPECT_STREQ(c.out, buf);
    // The vacated tail is zeros up to the old length.
    EXPECT_EQ(std::string(std::strlen(c.in) - std::strlen(c.out), '\0'),
              std::string(buf + std::strlen(c.out), std::strlen(c.in) - std::strlen(c.out)));
  }
  EXPECT_EQ(nullptr, str_trim(nullptr));
  EXPECT_EQ(nullptr, str_trim_left(nullptr));
  EXPECT_EQ(nullptr, str_trim_right(nullptr));
}

// Direction 0 strips the colons into plain, 1 inserts them into colon, and other values give -1. A
// wrong length gives -2 or -5, a wrong separator -3, a character that is no hex digit -4 or -6. In
// "AA:BB:CX:DD-EE:FF" the bad digit comes before the bad separator, so the result is -4.
TEST(FormatMac, EveryResult) {
  static const struct {
    const char* colon;
    const char* plain;
    int direction;
    int result;
    const char* out;  // expected destination
  } cases[] = {
      {"AA:bb:CC:dd:EE:ff", "", 0, 0, "AAbbCCddEEff"},
      {"AA:BB:CC:DD:EE:F", "", 0, -2, nullptr},
      {"AA:BB:CC:DD:EE:FF0", "", 0, -2, nullptr},
      {"AA-BB-CC-DD-EE-FF", "", 0, -3, ""},
      {"AA:BB:CC:DD:EE:FG", "", 0, -4, ""},
      {"AA:BB:CX:DD-EE:FF", "", 0, -4, ""},
      {"", "a1b2c3D4E5F6", 1, 0, "a1:b2:c3:D4:E5:F6"},
      {"", "a1b2c3D4E5F", 1, -5, nullptr},
      {"", "a1b2c3D4E5F67", 1, -5, nullptr},
      {"", "a1b2c3D4E5Fz", 1, -6, ""},
      {"", "a1b2c3D4E5F6", 2, -1, nullptr},
      {"", "a1b2c3D4E5F6", -1, -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.colon) + "|" + c.plain);
    char colon[24] = {};
    char plain[24] = {};
    std::strcpy(colon, c.colon);
    std::strcpy(plain, c.plain);
    // Only the destination is overwritten, 13 bytes for plain or 18 for colon, so that stale
    // content would show in the checks below.
    if (c.direction == 0) std::memset(plain, 'q', 13);
    if (c.direction == 1) std::memset(colon, 'q', 18);
    EXPECT_EQ(c.result, format_mac(colon, plain, c.direction));
    // Rows refused for their length or direction have null here: nothing is claimed about what the
    // destination holds then.
    if (c.out != nullptr) {
      EXPECT_STREQ(c.out, c.direction == 0 ? plain : colon);
    }
    // When a character is refused partway, the whole destination is cleared, so no half-converted
    // address is left to be used by mistake.
    if (c.result == -3 || c.result == -4) {
      EXPECT_EQ(std::string(13, '\0'), std::string(plain, 13));
    }
    if (c.result == -6) {
      EXPECT_EQ(std::string(18, '\0'), std::string(colon, 18));
    }
  }
  char buf[18] = {};
  EXPECT_EQ(-1, format_mac(nullptr, buf, 0));
  EXPECT_EQ(-1, format_mac(buf, nullptr, 1));
}

}  // namespace
