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

TEST(platform, BoxPathUnderSandboxRoot) {
  Sandbox box;
  EXPECT_STREQ((box.root() + "/dev/input/event0").c_str(), stb::BoxPath("/dev/input/event0").c_str());
  box.write_file("/proc/cpuinfo", "Hardware\t: sun8i\n");
  int fd = stb::box_open("/proc/cpuinfo", O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[64] = {};
  EXPECT_EQ(17, ::read(fd, buf, sizeof buf));
  EXPECT_STREQ("Hardware\t: sun8i\n", buf);
  ::close(fd);
}

TEST(platform, BoxPathWithoutRootIsThePathItself) {
  const char* saved = std::getenv("STB_ROOT");
  std::string keep = saved != nullptr ? saved : "";
  ::unsetenv("STB_ROOT");
  EXPECT_STREQ("/sys/class/net/eth0/address", stb::BoxPath("/sys/class/net/eth0/address").c_str());
  // A path that cannot fit the fixed buffer is refused, not cut.
  const std::string deep(PATH_MAX, 'a');
  errno = 0;
  EXPECT_EQ(nullptr, stb::BoxPath(deep.c_str()).c_str());
  EXPECT_EQ(ENAMETOOLONG, errno);
  EXPECT_EQ(-1, stb::box_open(deep.c_str(), O_RDONLY));
  if (saved != nullptr) ::setenv("STB_ROOT", keep.c_str(), 1);
}

TEST(platform, PropertyGet) {
  Sandbox box;
  char value[stb::kPropertyValueMax];
  EXPECT_EQ(0, stb::property_get("ro.product.model", value));
  EXPECT_STREQ("", value);
  box.write_file("/system/build.prop",
                 "# comment\nro.product.model=first\nro.product.model.x=other\nro.product.model=VBX-1\n" +
                     std::string("ro.long=") + std::string(200, 'z') + "\n");
  EXPECT_EQ(5, stb::property_get("ro.product.model", value));
  EXPECT_STREQ("VBX-1", value);
  EXPECT_EQ(0, stb::property_get("ro.product", value));
  EXPECT_EQ(static_cast<int>(stb::kPropertyValueMax - 1), stb::property_get("ro.long", value));
}

TEST(platform, LogCaptureSeesTextAndPriority) {
  LogCapture log;
  __android_log_print(ANDROID_LOG_ERROR, "csvc", "JNI_OnLoad\n");
  stb::debug_log("myKey", "keyboardinput", 76, "code %d", 28);
  auto records = log.records();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(6, records[0].prio);
  EXPECT_EQ("csvc", records[0].tag);
  EXPECT_EQ("JNI_OnLoad\n", records[0].text);
  EXPECT_EQ(4, records[1].prio);
  EXPECT_EQ("<TAVDEBUG myKey: keyboardinput : 76>", records[1].tag);
  EXPECT_EQ("code 28", records[1].text);
  // A line longer than the platform library's buffer is cut, not dropped.
  log.clear();
  const std::string longer(3000, 'x');
  EXPECT_EQ(1023, __android_log_print(ANDROID_LOG_INFO, "t", "%s", longer.c_str()));
  records = log.records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(longer.substr(0, 1023), records[0].text);
}
