/*
 * Checks the host's box paths, property lookup and Android log functions through their public
 * calls. Path and property tests put files under a temporary sandbox root and read them back by
 * their box names, while log tests compare captured records, or a log file, with what was sent.
 * The environment and the minimum log priority belong to the whole process, so tests that change
 * them put the earlier state back before they end.
 */
#include <stb/debug_log.h>
#include <stb/platform.h>
#include <stb/testing/sandbox.h>

#include <stb/log.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

using stb::testing::LogCapture;
using stb::testing::Sandbox;

TEST(paths, UnderSandboxRoot) {
  Sandbox box;
  EXPECT_STREQ((box.root() + "/dev/input/event0").c_str(), stb::BoxPath("/dev/input/event0").c_str());
  box.write_file("/proc/cpuinfo", "Hardware\t: sun8i\n");
  int fd = stb::box_open("/proc/cpuinfo", O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[64] = {};
  // The 17 bytes are the whole line with its tab and newline; the zeroed buffer supplies the
  // terminator for the string comparison below.
  EXPECT_EQ(17, ::read(fd, buf, sizeof buf));
  EXPECT_STREQ("Hardware\t: sun8i\n", buf);
  ::close(fd);
}

TEST(paths, WithoutRootThePathItself) {
  const char* saved = std::getenv("STB_ROOT");
  // Copied before the variable is removed, because the pointer from getenv need not stay valid
  // after the environment changes.
  std::string keep = saved != nullptr ? saved : "";
  ::unsetenv("STB_ROOT");
  EXPECT_STREQ("/sys/class/net/eth0/address", stb::BoxPath("/sys/class/net/eth0/address").c_str());
  // A path that cannot fit the fixed buffer is refused, not cut.
  const std::string deep(PATH_MAX, 'a');
  // Cleared first so that ENAMETOOLONG below can only come from this construction. PATH_MAX
  // characters leave no room for the terminator.
  errno = 0;
  EXPECT_EQ(nullptr, stb::BoxPath(deep.c_str()).c_str());
  EXPECT_EQ(ENAMETOOLONG, errno);
  EXPECT_EQ(-1, stb::box_open(deep.c_str(), O_RDONLY));
  if (saved != nullptr) ::setenv("STB_ROOT", keep.c_str(), 1);
}

TEST(properties, LastDefinitionWins) {
  Sandbox box;
  char value[stb::kPropertyValueMax];
  EXPECT_EQ(0, stb::property_get("ro.product.model", value));
  EXPECT_STREQ("", value);
  box.write_file("/system/build.prop",
                 "# comment\nro.product.model=first\nro.product.model.x=other\nro.product.model=VBX-1\n" +
                     std::string("ro.long=") + std::string(200, 'z') + "\n");
  // The later of the two exact definitions wins, giving the 5 characters of VBX-1; the longer name
  // ending in ".x" does not count as a match.
  EXPECT_EQ(5, stb::property_get("ro.product.model", value));
  EXPECT_STREQ("VBX-1", value);
  // A name that is only the beginning of defined names is unset.
  EXPECT_EQ(0, stb::property_get("ro.product", value));
  // The 200 characters are cut to 91, which leaves the last of the 92 bytes for the terminator.
  EXPECT_EQ(static_cast<int>(stb::kPropertyValueMax - 1), stb::property_get("ro.long", value));
}

TEST(log, CaptureSeesTextAndPriority) {
  LogCapture log;
  __android_log_print(ANDROID_LOG_ERROR, "csvc", "JNI_OnLoad\n");
  stb::debug_log("myKey", "keyboardinput", 76, "code %d", 28);
  auto records = log.records();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(6, records[0].prio);
  EXPECT_EQ("csvc", records[0].tag);
  EXPECT_EQ("JNI_OnLoad\n", records[0].text);
  EXPECT_EQ(4, records[1].prio);
  // debug_log logs at INFO (4) and builds the tag from its first three arguments; only the format
  // and what follows become the text.
  EXPECT_EQ("<TAVDEBUG myKey: keyboardinput : 76>", records[1].tag);
  EXPECT_EQ("code 28", records[1].text);
  // A line longer than the platform library's buffer is cut, not dropped.
  log.clear();
  const std::string longer(3000, 'x');
  // The result counts the 1023 characters kept, not the 3000 offered.
  EXPECT_EQ(1023, __android_log_print(ANDROID_LOG_INFO, "t", "%s", longer.c_str()));
  records = log.records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(longer.substr(0, 1023), records[0].text);
}

namespace {

// Sets an environment variable for a scope, and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* prev = std::getenv(name)) {
      // The value is copied because setenv may invalidate the pointer. had_ is kept apart from it
      // so that a variable set to an empty string is not restored as unset.
      previous_ = prev;
      had_ = true;
    }
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, previous_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is held, so the name must outlive this object; the tests pass literals.
  const char* name_;
  std::string previous_;
  bool had_ = false;
};

// The minimum priority set for a scope; the one before is put back.
class ScopedMinimum {
 public:
  // The setter returns the minimum it replaces, so one call both applies the new one and saves the
  // old.
  explicit ScopedMinimum(int32_t prio) : previous_(__android_log_set_minimum_priority(prio)) {}
  ~ScopedMinimum() { __android_log_set_minimum_priority(previous_); }

 private:
  int32_t previous_;
};

// The priorities of every line that got through, one letter each.
std::string logged_at_each_priority() {
  LogCapture log;
  for (int prio = ANDROID_LOG_VERBOSE; prio <= ANDROID_LOG_FATAL; ++prio) {
    __android_log_print(prio, "t", "line");
  }
  std::string kept;
  // The priority indexes the string directly: VERBOSE is 2, hence the two placeholders in front,
  // and ERROR, 6, gives 'E'.
  for (const auto& r : log.records()) kept += "??VDIWEF"[r.prio];
  return kept;
}

}  // namespace

TEST(log, MinimumPriority) {
  // Removes any choice made outside the test, which would otherwise change the default results.
  ScopedEnv no_env("STB_LOG_PRIORITY", nullptr);
  // None set: the platform's default, which drops VERBOSE only.
  EXPECT_EQ(ANDROID_LOG_DEFAULT, __android_log_get_minimum_priority());
  EXPECT_EQ("DIWEF", logged_at_each_priority());
  LogCapture log;
  EXPECT_LT(__android_log_print(ANDROID_LOG_VERBOSE, "t", "dropped"), 0);
  EXPECT_LT(__android_log_write(ANDROID_LOG_VERBOSE, "t", "dropped"), 0);
  EXPECT_TRUE(log.records().empty());

  struct Case {
    int32_t minimum;
    const char* env;
    const char* kept;
  } cases[] = {
      {ANDROID_LOG_VERBOSE, nullptr, "VDIWEF"},
      {ANDROID_LOG_WARN, nullptr, "WEF"},
      {ANDROID_LOG_FATAL, nullptr, "F"},
      {ANDROID_LOG_SILENT, nullptr, ""},
      // The environment's choice holds while a program sets none ...
      {ANDROID_LOG_DEFAULT, "E", "EF"},
      {ANDROID_LOG_DEFAULT, "v", "VDIWEF"},
      {ANDROID_LOG_DEFAULT, "S", ""},
      // ... and anything but one priority letter is no choice.
      {ANDROID_LOG_DEFAULT, "ERROR", "DIWEF"},
      {ANDROID_LOG_DEFAULT, "X", "DIWEF"},
      {ANDROID_LOG_DEFAULT, "", "DIWEF"},
      {ANDROID_LOG_DEFAULT, " ", "DIWEF"},
      // What a program sets wins over the environment.
      {ANDROID_LOG_INFO, "E", "IWEF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "minimum " << c.minimum << ", STB_LOG_PRIORITY "
                                      << (c.env != nullptr ? c.env : "unset"));
    ScopedEnv env("STB_LOG_PRIORITY", c.env);
    // Both guards end with each pass, so no row inherits the setting of the one before.
    ScopedMinimum minimum(c.minimum);
    // The getter reports only what the program set: with DEFAULT and "E" it still gives DEFAULT,
    // although just "EF" gets through.
    EXPECT_EQ(c.minimum, __android_log_get_minimum_priority());
    EXPECT_EQ(c.kept, logged_at_each_priority());
  }
  // Setting gives back the minimum it replaces.
  EXPECT_EQ(ANDROID_LOG_DEFAULT, __android_log_set_minimum_priority(ANDROID_LOG_ERROR));
  // Also leaves the default in place for the tests that follow.
  EXPECT_EQ(ANDROID_LOG_ERROR, __android_log_set_minimum_priority(ANDROID_LOG_DEFAULT));
  EXPECT_EQ(ANDROID_LOG_DEFAULT, __android_log_get_minimum_priority());
}

TEST(log, WriteTakesTheTextAsItIs) {
  LogCapture log;
  // The text is not treated as a format: its percent signs survive and all 7 characters are
  // counted.
  EXPECT_EQ(7, __android_log_write(ANDROID_LOG_WARN, "w", "100% %s"));
  // A null tag is the program's name; a null text is refused.
  EXPECT_EQ(2, __android_log_write(ANDROID_LOG_INFO, nullptr, "up"));
  EXPECT_EQ(2, __android_log_print(ANDROID_LOG_INFO, nullptr, "%s", "on"));
  EXPECT_LT(__android_log_write(ANDROID_LOG_INFO, "w", nullptr), 0);
  const std::string longer(3000, 'y');
  EXPECT_EQ(1023, __android_log_write(ANDROID_LOG_INFO, "w", longer.c_str()));
  const auto records = log.records();
  // Five calls leave four records, since the null text adds none; the long line is therefore at
  // index 3.
  ASSERT_EQ(4u, records.size());
  EXPECT_EQ(5, records[0].prio);
  EXPECT_EQ("w", records[0].tag);
  EXPECT_EQ("100% %s", records[0].text);
  EXPECT_EQ("platform_test", records[1].tag);
  EXPECT_EQ("platform_test", records[2].tag);
  EXPECT_EQ(longer.substr(0, 1023), records[3].text);
}

TEST(log, FileHasOneLinePerRecord) {
  Sandbox box;
  const std::string file = box.path("/log.txt");
  ScopedEnv env("STB_LOG_FILE", file.c_str());
  __android_log_print(ANDROID_LOG_ERROR, "csvc", "JNI_OnLoad\n");
  __android_log_print(ANDROID_LOG_VERBOSE, "csvc", "dropped");
  __android_log_write(ANDROID_LOG_INFO, nullptr, "two words");
  // A line is the priority number, a blank, the tag, a tab and the text. The newline already
  // ending the first text is not doubled, and the VERBOSE call, below the default minimum, leaves
  // no line.
  EXPECT_EQ("6 csvc\tJNI_OnLoad\n4 platform_test\ttwo words\n", box.read_file("/log.txt"));
}
