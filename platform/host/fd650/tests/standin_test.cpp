// fd650_standin as its callers meet it: the command-line calls, its command
// language on standard input, and the display's picture of a frame the
// library writes to the device.
#include <stb/fd650.h>
#include <stb/io.h>
#include <stb/testing/emulation.h>
#include <stb/testing/sandbox.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using stb::testing::Sandbox;

enum class Root { kSandbox, kUnset };

// The stand-in started with `args`, its standard input and output on pipes.
class StandIn {
 public:
  StandIn(const std::vector<std::string>& args, Root root) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (root == Root::kUnset) ::unsetenv("STB_ROOT");
      // Under emulation the program is the emulator's to run, as this one is.
      std::vector<char*> argv;
      if (const char* emulator = stb::testing::emulator()) {
        argv = {const_cast<char*>(emulator), const_cast<char*>("-L"), const_cast<char*>("/")};
      }
      argv.push_back(const_cast<char*>(FD650_STANDIN));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~StandIn() {
    close_input();
    if (pid_ > 0) exit_code();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  void write_input(const std::string& text) {
    if (!text.empty()) {
      EXPECT_EQ(ssize_t(text.size()), stb::write_fully(in_, text.data(), text.size()));
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of standard output, without its newline; empty when none
  // came within the wait.
  std::string line(int wait_ms = 5000) {
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string l = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return l;
      }
      char buf[512];
      if (stb::wait_ready(out_, POLLIN, static_cast<uint32_t>(wait_ms)) <= 0) return {};
      const ssize_t r = stb::retry_eintr([&] { return ::read(out_, buf, sizeof buf); });
      if (r <= 0) return {};
      pending_.append(buf, static_cast<std::size_t>(r));
    }
  }

  // Closes the input, reads both outputs to their end, and waits for the exit.
  int exit_code() {
    close_input();
    out_text_ = pending_ + drain(out_);
    pending_.clear();
    err_text_ = drain(err_);
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  static std::string drain(int& fd) {
    std::string text;
    char buf[512];
    for (ssize_t r; fd >= 0 && (r = stb::retry_eintr([&] { return ::read(fd, buf, sizeof buf); })) > 0;) {
      text.append(buf, static_cast<std::size_t>(r));
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
    return text;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_, out_text_, err_text_;
};

bool contains(const std::string& text, const char* part) { return part == nullptr || text.find(part) != std::string::npos; }

struct Call {
  const char* name;
  std::vector<std::string> args;
  Root root;
  const char* input;
  int exit;
  bool starts;       // the panel is made ("ready ...")
  const char* out;   // a part of standard output; "" means it is empty
  const char* err;   // a part of standard error; "" means it is empty
};

const Call kCalls[] = {
    {"help", {"--help"}, Root::kSandbox, "", 0, false, "usage: fd650_standin [--display]", ""},
    {"help names the commands", {"-h"}, Root::kSandbox, "", 0, false, "mode terminal|nopoll|failread", ""},
    // No sandbox needed to ask, and no panel made for it.
    {"help without a sandbox", {"--help"}, Root::kUnset, "", 0, false, "send XX [XX...]", ""},
    {"version", {"--version"}, Root::kSandbox, "", 0, false, "fd650_standin 1.0.0\n", ""},
    {"wrong option", {"--displays"}, Root::kSandbox, "", 2, false, "", "fd650_standin: unknown option: --displays\nusage:"},
    {"argument", {"--display", "now"}, Root::kSandbox, "", 2, false, "", "fd650_standin: unexpected argument: now\n"},
    // A wrong call is refused as such before the sandbox is even looked at.
    {"wrong option without a sandbox", {"-x"}, Root::kUnset, "", 2, false, "", "unknown option: -x"},
    {"no sandbox", {}, Root::kUnset, "", 2, false, "", "refusing to replace this machine's /dev/fd650_dev"},
    {"display start", {"--display"}, Root::kSandbox, "", 0, true, "ready /dev/pts/", ""},
    {"commands",
     {},
     Root::kSandbox,
     "mode nopoll\nmode sideways\nresult -1 5\ndrain\nsend 47 00\nfrobnicate\n\n",
     0,
     true,
     "mode nopoll\nerror unknown mode sideways\nresult -1\n",
     ""},
    {"unknown command", {}, Root::kSandbox, "frobnicate\n", 0, true, "error unknown command frobnicate\n", ""},
};

TEST(standin, Calls) {
  for (const Call& c : kCalls) {
    Sandbox box;
    StandIn tool(c.args, c.root);
    tool.write_input(c.input);
    EXPECT_EQ(c.exit, tool.exit_code()) << c.name << "\n" << tool.out() << tool.err();
    if (*c.out == '\0') {
      EXPECT_EQ("", tool.out()) << c.name;
    } else {
      EXPECT_TRUE(contains(tool.out(), c.out)) << c.name << ": no \"" << c.out << "\" in\n" << tool.out();
    }
    if (*c.err == '\0') {
      EXPECT_EQ("", tool.err()) << c.name;
    } else {
      EXPECT_TRUE(contains(tool.err(), c.err)) << c.name << ": no \"" << c.err << "\" in\n" << tool.err();
    }
    EXPECT_EQ(c.starts, contains(tool.out(), "ready /dev/pts/")) << c.name << "\n" << tool.out();
    // No call leaves the device behind: a panel that started removes it as it ends.
    struct stat st{};
    EXPECT_NE(0, ::lstat(box.path(stb::fd650::kDevicePath).c_str(), &st)) << c.name << ": the device stayed";
  }
}

// The frames the library writes, shown as text and drawn below it.
TEST(standin, DisplayDrawsEachFrame) {
  Sandbox box;
  StandIn tool({"--display"}, Root::kSandbox);
  const std::string ready = tool.line();
  ASSERT_EQ(0u, ready.find("ready ")) << ready;
  const int device = ::open(box.path(stb::fd650::kDevicePath).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(device, 0);

  const uint8_t frame[8] = {0x01, 0x01, 0x01, 0x01, '1', '9', '0', '5'};
  ASSERT_EQ(8, stb::write_fully(device, frame, sizeof frame));
  EXPECT_EQ("[panel] display shows \"1905\"   (frame 01 01 01 01 31 39 30 35)", tool.line());
  EXPECT_EQ("[panel]          _   _   _  ", tool.line());
  EXPECT_EQ("[panel]       | |_| | | |_  ", tool.line());
  EXPECT_EQ("[panel]       |  _| |_|  _| ", tool.line());

  const uint8_t eight[8] = {'8', '8', '8', '8', '8', '8', '8', '8' | 0x80};
  ASSERT_EQ(8, stb::write_fully(device, eight, sizeof eight));
  EXPECT_EQ("[panel] display shows \"8888888?\"   (frame 38 38 38 38 38 38 38 B8)", tool.line());
  EXPECT_EQ("[panel]      _   _   _   _   _   _   _   _  ", tool.line());
  EXPECT_EQ("[panel]     |_| |_| |_| |_| |_| |_| |_| |_| ", tool.line());
  EXPECT_EQ("[panel]     |_| |_| |_| |_| |_| |_| |_| |_|.", tool.line());
  ::close(device);
  EXPECT_EQ(0, tool.exit_code()) << tool.err();
}

}  // namespace
