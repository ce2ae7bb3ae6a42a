// fd650_standin as its callers meet it: the command-line calls, its command
// language on standard input, the display's lines for the frames, requests
// and key reports, and the device removed however the stand-in ends.
#include <stb/fd650.h>
#include <stb/fd650_display.h>
#include <stb/io.h>
#include <stb/testing/emulation.h>
#include <stb/testing/sandbox.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using stb::testing::Sandbox;

enum class Root { kSandbox, kUnset };
// Who starts the stand-in: this test, or a child of the test (its parent,
// which the test can kill) that does nothing else.
enum class Parent { kTest, kChild };

// The stand-in started with `args`, its standard input and output on pipes.
class StandIn {
 public:
  StandIn(const std::vector<std::string>& args, Root root, Parent parent = Parent::kTest) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    // Under emulation the program is the emulator's to run, as this one is.
    std::vector<char*> argv;
    if (const char* emulator = stb::testing::emulator()) {
      argv = {const_cast<char*>(emulator), const_cast<char*>("-L"), const_cast<char*>("/")};
    }
    argv.push_back(const_cast<char*>(FD650_STANDIN));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    parent_ = parent;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (parent == Parent::kChild) {
        // The parent never outlives the test, and keeps no end of the pipes:
        // the stand-in's input stays open while the test holds it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::fork() != 0) {
          for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
          for (;;) ::pause();
        }
      }
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (root == Root::kUnset) ::unsetenv("STB_ROOT");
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

  // The process this test started: the stand-in, or its parent.
  pid_t pid() const { return pid_; }

  // Reads both outputs to their end, which comes as the stand-in's process
  // ends, leaving its input open; false when they did not end within wait_ms.
  bool wait_end(int wait_ms) {
    const uint64_t deadline = stb::monotonic_ms() + static_cast<uint32_t>(wait_ms);
    char buf[512];
    while (out_ >= 0 || err_ >= 0) {
      const uint64_t now = stb::monotonic_ms();
      if (now >= deadline) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (stb::poll_for(fds, 2, static_cast<int>(deadline - now)) <= 0) return false;
      for (int i = 0; i < 2; ++i) {
        int& fd = i == 0 ? out_ : err_;
        if (fd < 0 || fds[i].revents == 0) continue;
        const ssize_t r = stb::retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
        if (r > 0) {
          (i == 0 ? pending_ : err_text_).append(buf, static_cast<std::size_t>(r));
        } else {
          ::close(fd);
          fd = -1;
        }
      }
    }
    return true;
  }

  // Closes the input, reads both outputs to their end, and waits for the exit.
  int exit_code() {
    close_input();
    out_text_ = pending_ + drain(out_);
    pending_.clear();
    err_text_ += drain(err_);
    int status = 0;
    const pid_t waited = pid_;
    pid_ = -1;
    if (waited <= 0) return -1;
    // A parent of the stand-in's own waits until it is killed.
    if (parent_ == Parent::kChild) ::kill(waited, SIGKILL);
    if (::waitpid(waited, &status, 0) != waited) return -1;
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

  Parent parent_ = Parent::kTest;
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
    // The input may end in the middle of its last line: that line counts.
    {"last line unended", {}, Root::kSandbox, "result 7", 0, true, "result 7\n", ""},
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

// The time of day as the panel's clock shows it.
std::string clock_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour % 100, local.tm_min % 100);
  return text;
}

// Driver requests by name with what they did, and what the panel sends in
// the library's own terms (key byte in decimal, "up" or "down").
TEST(standin, DisplayNamesRequestsAndKeyReports) {
  Sandbox box;
  StandIn tool({"--display"}, Root::kSandbox);
  ASSERT_EQ(0u, tool.line().find("ready "));
  // This program's ioctl hands requests on the device to the stand-in, as
  // the interposer preloaded into the panel application's JVM does.
  const int device = ::open(box.path(stb::fd650::kDevicePath).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(device, 0);

  const std::string before = clock_now();
  ASSERT_EQ(0, ::ioctl(device, 3UL, 2UL));
  const std::string after = clock_now();
  const std::string clock = tool.line();
  const std::string lead = "[panel] driver request 3 (clock, argument 2): the display shows the time of day, ";
  ASSERT_EQ(0u, clock.find(lead)) << clock;
  const std::string shown = clock.substr(lead.size());
  ASSERT_EQ(5u, shown.size()) << clock;
  EXPECT_TRUE(shown == before || shown == after) << shown << " is neither " << before << " nor " << after;
  // Drawn as the four-digit display lights it, the colon after the second digit.
  const stb::fd650::Frame lit = {1, 1, 1, 1, uint8_t(shown[0]), uint8_t(shown[1] | 0x80), uint8_t(shown[3]),
                                 uint8_t(shown[4])};
  for (const std::string& row : stb::fd650::draw(lit)) EXPECT_EQ("[panel]     " + row, tool.line());

  struct Case {
    const char* input;      // a command for the stand-in
    const char* answer;     // the line it answers with, waited for; nullptr: none
    unsigned long request;  // then a request made on the device; 0: none
    int result, error;      // what the request returns
    const char* line;       // and the line that shows what happened
  };
  const Case cases[] = {
      {"", nullptr, 1, 0, 0,
       "[panel] driver request 1 (sleep, argument 2): the display goes dark until the next frame"},
      {"", nullptr, 1234, 0, 0, "[panel] driver request 1234 (argument 2): not a request of this driver; answered 0"},
      {"result 9\n", "result 9", 1234, 9, 0,
       "[panel] driver request 1234 (argument 2): not a request of this driver; answered 9"},
      // A failing driver shows no clock.
      {"result -1 5\n", "result -1", 3, -1, EIO,
       "[panel] driver request 3 (clock, argument 2): fails with errno 5 (Input/output error)"},
      {"send 4F 00\n", nullptr, 0, 0, 0, "[panel] key 79 \"O\" down   (report 4F 00)"},
      {"send 5F 01\n", nullptr, 0, 0, 0, "[panel] key 95 \"_\" up   (report 5F 01)"},
      {"send FF 02\n", nullptr, 0, 0, 0, "[panel] key 255 down   (report FF 02)"},
      {"send 41 42 43\n", nullptr, 0, 0, 0, "[panel] sends 3 bytes   (bytes 41 42 43)"},
  };
  for (const Case& c : cases) {
    tool.write_input(c.input);
    if (c.answer != nullptr) {
      EXPECT_EQ(c.answer, tool.line()) << c.input;
    }
    if (c.request != 0) {
      errno = 0;
      EXPECT_EQ(c.result, ::ioctl(device, c.request, 2UL)) << c.request;
      EXPECT_EQ(c.error, c.result == -1 ? errno : 0) << c.request;
    }
    EXPECT_EQ(c.line, tool.line()) << c.input << c.request;
  }
  ::close(device);
  EXPECT_EQ(0, tool.exit_code()) << tool.err();
  EXPECT_EQ("", tool.out()) << "lines nobody expected";
}

// However the stand-in ends, the device link is gone once its process is,
// and so is the folder it made for it: a link left behind points at a
// pseudo-terminal the system gives the next program that asks for one.
TEST(standin, RemovesTheDeviceHoweverItEnds) {
  enum class End { kSignal, kInputEnds, kParentKilled };
  struct Case {
    const char* name;
    End end;
    int signal;
    int exit;  // -1: not the test's child, its parent is gone
  };
  const Case cases[] = {
      {"SIGTERM", End::kSignal, SIGTERM, 128 + SIGTERM},
      {"SIGINT", End::kSignal, SIGINT, 128 + SIGINT},
      {"SIGHUP", End::kSignal, SIGHUP, 128 + SIGHUP},
      {"end of input", End::kInputEnds, 0, 0},
      {"parent killed", End::kParentKilled, 0, -1},
  };
  for (const Case& c : cases) {
    Sandbox box;
    StandIn tool({"--display"}, Root::kSandbox, c.end == End::kParentKilled ? Parent::kChild : Parent::kTest);
    const std::string ready = tool.line();
    ASSERT_EQ(0u, ready.find("ready /dev/pts/")) << c.name << ": " << ready << tool.err();
    const std::string link = box.path(stb::fd650::kDevicePath);
    char target[PATH_MAX] = {};
    ASSERT_LT(0, ::readlink(link.c_str(), target, sizeof target - 1)) << c.name;
    EXPECT_EQ(ready.substr(6), target) << c.name;

    if (c.end == End::kSignal) {
      ASSERT_EQ(0, ::kill(tool.pid(), c.signal)) << c.name;
    } else if (c.end == End::kInputEnds) {
      tool.close_input();
    } else {
      ASSERT_EQ(0, ::kill(tool.pid(), SIGKILL)) << c.name;
    }
    ASSERT_TRUE(tool.wait_end(10000)) << c.name << ": the stand-in did not end";
    struct stat st{};
    EXPECT_NE(0, ::lstat(link.c_str(), &st)) << c.name << ": the link stayed";
    EXPECT_NE(0, ::lstat(box.path("/dev").c_str(), &st)) << c.name << ": the folder it made stayed";
    const int exit = tool.exit_code();
    if (c.exit >= 0) {
      EXPECT_EQ(c.exit, exit) << c.name << "\n" << tool.err();
    }
    EXPECT_EQ("", tool.err()) << c.name;
  }
}

// A stand-in that ends leaves alone the link a later one has put in its
// place, and a folder that still holds it.
TEST(standin, LeavesTheDeviceOfALaterPanel) {
  Sandbox box;
  StandIn first({}, Root::kSandbox);
  ASSERT_EQ(0u, first.line().find("ready "));
  StandIn second({}, Root::kSandbox);
  const std::string ready = second.line();
  ASSERT_EQ(0u, ready.find("ready /dev/pts/")) << ready;
  EXPECT_EQ(0, first.exit_code()) << first.err();

  const std::string link = box.path(stb::fd650::kDevicePath);
  char target[PATH_MAX] = {};
  ASSERT_LT(0, ::readlink(link.c_str(), target, sizeof target - 1)) << "the later panel's link went";
  EXPECT_EQ(ready.substr(6), target);
  EXPECT_EQ(0, second.exit_code()) << second.err();
  struct stat st{};
  EXPECT_NE(0, ::lstat(link.c_str(), &st));
}

}  // namespace
