// The configuration file: every value checked when it is read, each refusal
// naming its line, and a key that others may read refused.
#include "config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace stb::factory {
namespace {

const char kGood[] =
    "# a line of the factory\n"
    "listen = 127.0.0.1\n"
    "port = 0\n"
    "metrics_port = 9200\n"
    "envelope_key_hex = 4b7037237651326d21527839734c6434\n"
    "database = sqlite:/var/lib/provisiond/ledger.db\n"
    "[platform allwinner]\n"
    "csid_digits = 32\n"
    "[platform am]\n"
    "csid_digits = 16, 32\n"
    "[serial aw]\n"
    "prefix = TAV-AW\n"
    "width = 6\n"
    "[pool hall-a]\n"
    "range = 02a0b0000100-02a0b00001ff\n"
    "range = 02a0b0000000-02a0b000000f   # an earlier block, listed later\n"
    "warn_below = 16\n"
    "[model TB-H3]\n"
    "serial = aw\n"
    "pool = hall-a\n"
    "[model *]\n"
    "serial = aw\n"
    "pool = hall-a\n";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/config-test-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
    path_ = dir_ + "/provisiond.conf";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  bool load(const std::string& text, mode_t mode, Config* c, std::string* error, bool need_key = true) {
    std::ofstream(path_) << text;
    ::chmod(path_.c_str(), mode);
    return load_config(path_.c_str(), need_key, c, error);
  }
  std::string dir_, path_;
};

TEST_F(ConfigTest, GoodFileGivesEveryValue) {
  Config c;
  std::string error;
  ASSERT_TRUE(load(kGood, 0600, &c, &error)) << error;
  EXPECT_EQ(0, c.port);
  EXPECT_EQ("127.0.0.1", c.metrics_listen);
  EXPECT_EQ(0x4b, c.key.bytes[0]);
  EXPECT_EQ(0x34, c.key.bytes[15]);
  ASSERT_EQ(2u, c.platforms.size());
  EXPECT_EQ((std::vector<std::size_t>{16, 32}), c.platforms[1].lengths);
  const MacPool* pool = c.pool("hall-a");
  ASSERT_NE(nullptr, pool);
  EXPECT_EQ(0x02a0b0000000u, pool->ranges[0].first) << "ranges are kept in ascending order";
  EXPECT_EQ(272u, pool->size());
  EXPECT_EQ("TB-H3", c.rule_for("TB-H3")->model);
  EXPECT_EQ("*", c.rule_for("TB-S905D")->model);
}

TEST_F(ConfigTest, EachBadValueIsRefusedWithItsLine) {
  const struct {
    std::string replace, with, error;
  } cases[] = {
      {"port = 0", "port = 65536", ":3: port takes a number from 0 (any free port) to 65535: 65536"},
      {"port = 0", "port = 80x", ":3: port takes a number from 0 (any free port) to 65535: 80x"},
      {"envelope_key_hex = 4b7037237651326d21527839734c6434", "envelope_key_hex = 4b70",
       ":5: envelope_key_hex takes 32 hexadecimal digits: 4b70"},
      {"database = sqlite:", "database = mysql:", ":6: database takes sqlite:PATH or postgresql:CONNINFO"},
      {"csid_digits = 32", "csid_digits = 0", ":8: csid_digits takes counts of digits"},
      {"width = 6", "width = 19", ":13: width takes a number from 1 to 18: 19"},
      {"range = 02a0b0000100-02a0b00001ff", "range = 02a0b00001ff-02a0b0000100", ":15: range takes FIRST-LAST"},
      {"range = 02a0b0000000-02a0b000000f", "range = 02a0b0000000-02a0b0000100",
       "MAC ranges overlap: 02a0b0000000-02a0b0000100 (pool hall-a) and 02a0b0000100-02a0b00001ff (pool hall-a)"},
      {"[model TB-H3]\nserial = aw", "[model TB-H3]\nserial = bw", "model TB-H3: no serial scheme \"bw\""},
      {"[pool hall-a]", "[pool hall a]", ":14: a section needs a name"},
      {"[serial aw]", "[counter aw]", ":11: unknown section kind \"counter\""},
      {"listen = 127.0.0.1", "listne = 127.0.0.1", ":2: unknown setting \"listne\""},
      {"prefix = TAV-AW", "prefix = TAV AW", ":12: prefix takes at most 20 letters"},
      {"database = sqlite:/var/lib/provisiond/ledger.db\n", "", "no database setting"},
  };
  for (const auto& c : cases) {
    std::string text = kGood;
    const std::size_t at = text.find(c.replace);
    ASSERT_NE(std::string::npos, at) << c.replace;
    text.replace(at, c.replace.size(), c.with);
    Config config;
    std::string error;
    EXPECT_FALSE(load(text, 0600, &config, &error)) << c.with;
    EXPECT_NE(std::string::npos, error.find(c.error)) << c.with << "\n  gave: " << error;
  }
}

TEST_F(ConfigTest, KeyInAFileOthersMayReadIsRefused) {
  for (mode_t mode : {0640, 0604, 0620, 0666}) {
    Config c;
    std::string error;
    EXPECT_FALSE(load(kGood, mode, &c, &error)) << std::oct << mode;
    EXPECT_NE(std::string::npos, error.find(":5: holds the envelope key but its mode is 0")) << error;
    EXPECT_NE(std::string::npos, error.find("chmod 600")) << error;
  }
  // The operator tool reads only the database: it needs no key.
  Config c;
  std::string error;
  EXPECT_TRUE(load(kGood, 0644, &c, &error, false)) << error;
  EXPECT_TRUE(load(kGood, 0400, &c, &error)) << error;
}

}  // namespace
}  // namespace stb::factory
