// fd650_standin: the FD650 panel stand-in as a process, for JVM tests and the
// demo. Its usage text below says what it prints and which commands it
// obeys. It works only inside a virtual box: without STB_ROOT it would
// replace the PC's own /dev/fd650_dev, so it refuses to start.
//
// However it ends (its input ends, SIGTERM, SIGINT or SIGHUP, or the process
// that started it goes) it removes the link first: a link left behind points
// at a pseudo-terminal that the system hands to the next program asking for
// one, and whatever then opens the box's panel writes into that program's
// terminal.
#include <stb/cli.h>
#include <stb/fd650.h>
#include <stb/fd650_display.h>
#include <stb/io.h>
#include <stb/parent_watch.h>
#include <stb/unique_fd.h>
#include <stb/wakeup.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

const stb::cli::Tool kTool{"fd650_standin",
                          "usage: fd650_standin [--display]\n"
                          "The FD650 front-panel driver of a virtual box: a pseudo-terminal linked at\n"
                          "$STB_ROOT/dev/fd650_dev (STB_ROOT must name the box's root directory).\n"
                          "It prints \"ready <terminal>\", then one line for each display frame and\n"
                          "driver request the library makes:\n"
                          "  frame XX XX XX XX XX XX XX XX    the frame's bytes (hexadecimal)\n"
                          "  request <number> <argument>      the request (decimal)\n"
                          "and obeys one command a line on standard input, until the input ends:\n"
                          "  send XX [XX...]                  the panel writes these bytes in one write\n"
                          "                                   (a key report is two: key, state)\n"
                          "  result <n> [errno]               what driver requests return from now on;\n"
                          "                                   says \"result <n>\"\n"
                          "  drain                            waits until the library has read every\n"
                          "                                   byte sent; says \"drained\"\n"
                          "  hangup                           the panel goes away: every read fails\n"
                          "  mode terminal|nopoll|failread    the driver the library meets: one that\n"
                          "                                   polls, one without poll, one without poll\n"
                          "                                   whose reads fail while no key is down;\n"
                          "                                   says \"mode <name>\"\n"
                          "A command it cannot do is answered with a line \"error ...\".\n"
                          "The driver's requests: 1 sleep (the display goes dark), 3 clock (the\n"
                          "display shows the time of day, hours:minutes); it answers any other too.\n"
                          "It removes the link as it ends: at the end of its input, on SIGTERM,\n"
                          "SIGINT or SIGHUP, and when the process that started it ends.\n"
                          "Options:\n"
                          "  --display    lines for people: each frame as the display's text and a\n"
                          "               seven-segment picture, each request by name with what it\n"
                          "               did (the clock drawn too), and each key report the panel\n"
                          "               sends, its key byte in decimal and \"up\" or \"down\", as\n"
                          "               the panel library logs it\n"
                          "  -h, --help   this text\n"
                          "  --version    the version\n"};

std::mutex g_out;

// Flushes after each call, because stdout is fully buffered on a pipe and a caller waiting for an
// answer would not see it. The text may hold several lines; the lock keeps them together.
void say(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_out);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string hex(const uint8_t* bytes, std::size_t n) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, " %02X", bytes[i]);
    s += b;
  }
  return s;
}

// What the display shows: four characters behind the 0x01 marks, or eight.
std::string shown(const stb::fd650::Frame& frame) {
  // The bytes 01 01 01 01 31 39 30 35 read as "1905". Without all four marks the text starts at
  // byte 0. A zero byte ends it, and a byte outside printable ASCII, such as B8, becomes '?'.
  const bool short_text = frame[0] == 1 && frame[1] == 1 && frame[2] == 1 && frame[3] == 1;
  std::string text;
  for (std::size_t i = short_text ? 4 : 0; i < frame.size(); ++i) {
    if (frame[i] == 0) break;
    text.push_back(frame[i] >= 0x20 && frame[i] < 0x7F ? static_cast<char>(frame[i]) : '?');
  }
  return text;
}

// The frame's picture, three rows below the line that announces it.
std::string picture(const stb::fd650::Frame& frame) {
  std::string rows;
  // Each row brings its own newline in front, so the picture can be appended to a line and go out
  // in the same say() call.
  for (const std::string& row : stb::fd650::draw(frame)) rows += "\n[panel]     " + row;
  return rows;
}

// The requests this driver knows. The library's Sleep is request 1; Time
// passes the application's number, and 3 is the one that shows the clock.
constexpr unsigned long kSleepRequest = 1;
constexpr unsigned long kClockRequest = 3;

// The clock as the driver lights it: four digits, hours:minutes, local time.
stb::fd650::Frame clock_frame(std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%02d%02d", local.tm_hour % 100, local.tm_min % 100);
  text = std::string(digits, 2) + ":" + std::string(digits + 2, 2);
  // Bit 7 of the second digit is the colon of the four-digit display.
  return {0x01, 0x01, 0x01, 0x01, static_cast<uint8_t>(digits[0]), static_cast<uint8_t>(digits[1] | 0x80),
          static_cast<uint8_t>(digits[2]), static_cast<uint8_t>(digits[3])};
}

// One request as --display shows it; `result` and `error` are its answer.
std::string described(const stb::fd650::Request& r, int32_t result, int32_t error) {
  const char* name = r.request == kSleepRequest ? "sleep" : r.request == kClockRequest ? "clock" : nullptr;
  std::string line = "[panel] driver request " + std::to_string(r.request) + " (" +
                     (name != nullptr ? std::string(name) + ", " : std::string()) + "argument " +
                     std::to_string(r.argument) + "): ";
  if (result == -1) {
    return line + "fails with errno " + std::to_string(error) + " (" + std::strerror(error) + ")";
  }
  if (name == nullptr) return line + "not a request of this driver; answered " + std::to_string(result);
  if (r.request == kSleepRequest) return line + "the display goes dark until the next frame";
  std::string clock;
  const stb::fd650::Frame frame = clock_frame(clock);
  return line + "the display shows the time of day, " + clock + picture(frame);
}

// A key report as the panel library logs it ("fd650_keyboard : 79   down"),
// then its bytes; anything else the panel sends as its bytes.
std::string described_send(const std::vector<uint8_t>& bytes) {
  if (bytes.size() != 2) {
    return "[panel] sends " + std::to_string(bytes.size()) + " bytes   (bytes" + hex(bytes.data(), bytes.size()) + ")";
  }
  const uint8_t key = bytes[0];
  std::string line = "[panel] key " + std::to_string(key);
  if (key >= 0x21 && key < 0x7F) line += std::string(" \"") + static_cast<char>(key) + "\"";
  return line + (bytes[1] == 1 ? " up" : " down") + "   (report" + hex(bytes.data(), 2) + ")";
}

struct ModeName {
  const char* name;
  stb::fd650::Mode mode;
};
constexpr ModeName kModes[] = {
    {"terminal", stb::fd650::Mode::kTerminal},
    {"nopoll", stb::fd650::Mode::kNoPoll},
    {"failread", stb::fd650::Mode::kFailingRead},
};

// The box root the device goes under: STB_ROOT, set and not this machine's own root.
bool in_sandbox() {
  const char* root = std::getenv("STB_ROOT");
  if (root == nullptr || *root == '\0') return false;
  char real[PATH_MAX];
  // Resolving the path first also catches other spellings of the root, such as "//" or "/./". A
  // directory that does not exist yet passes, since the panel makes missing directories itself.
  return ::realpath(root, real) == nullptr || std::strcmp(real, "/") != 0;
}

// The signals that end the stand-in: the handler only notes which and wakes
// the main loop, which removes the device before the process goes.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};
stb::WakeupFd g_stop;
volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_end_signal(int signal) {
  const int saved = errno;
  g_signal = signal;
  g_stop.signal();
  errno = saved;
}

void handle_end_signals() {
  struct sigaction action{};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  for (int signal : kEndSignals) ::sigaction(signal, &action, nullptr);
  // Output to a reader that has gone must not end the process past its clean-up.
  ::signal(SIGPIPE, SIG_IGN);
}

// What requests answer, as the last "result" command set it, for the lines
// that describe them (the panel's own copy is not readable from its callback).
class Answer {
 public:
  void set(int32_t result, int32_t error) {
    std::lock_guard<std::mutex> hold(lock_);
    result_ = result;
    error_ = error;
  }
  void get(int32_t& result, int32_t& error) const {
    std::lock_guard<std::mutex> hold(lock_);
    result = result_;
    error = error_;
  }

 private:
  mutable std::mutex lock_;
  int32_t result_ = 0;
  int32_t error_ = 0;
};

// Obeys one command line.
void obey(const std::string& line, stb::fd650::Panel& panel, bool display, std::thread& frames,
          stb::Wakeup& frames_stop, Answer& answer) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "send") {
    std::vector<uint8_t> bytes;
    std::string b;
    while (in >> b) bytes.push_back(static_cast<uint8_t>(std::strtoul(b.c_str(), nullptr, 16)));
    if (display) say(described_send(bytes));
    if (!panel.send(bytes.data(), bytes.size())) say("error send");
  } else if (word == "result") {
    int32_t result = 0, error = 0;
    in >> result >> error;
    answer.set(result, error);
    panel.set_result(result, error);
    say("result " + std::to_string(result));
  } else if (word == "drain") {
    say(panel.wait_drained(5000) ? "drained" : "error drain");
  } else if (word == "mode") {
    std::string name;
    in >> name;
    bool known = false;
    for (const ModeName& m : kModes) {
      if (name == m.name) {
        panel.set_mode(m.mode);
        known = true;
      }
    }
    say(known ? "mode " + name : "error unknown mode " + name);
  } else if (word == "hangup") {
    // No more frames can come; stop watching before the panel side goes.
    frames_stop.signal();
    if (frames.joinable()) frames.join();
    panel.hang_up();
  } else if (!word.empty()) {
    say("error unknown command " + word);
  }
}

// Runs the panel until the input ends, an end signal comes or the parent
// goes; the panel's destructor then removes the device.
int run(bool display, int parent_watch) {
  stb::fd650::Panel panel;
  if (!panel.ok()) {
    const int error = errno;
    std::fprintf(stderr, "%s: cannot create the panel device at %s%s: %s\n", kTool.name, std::getenv("STB_ROOT"),
                 stb::fd650::kDevicePath, std::strerror(error));
    return stb::cli::kFailureExit;
  }
  Answer answer;
  panel.on_request([&](const stb::fd650::Request& r) {
    if (display) {
      int32_t result = 0, error = 0;
      answer.get(result, error);
      say(described(r, result, error));
    } else {
      say("request " + std::to_string(r.request) + " " + std::to_string(r.argument));
    }
  });

  stb::Wakeup frames_stop;
  if (frames_stop.open() != 0) return stb::cli::kFailureExit;
  std::thread frames([&] {
    stb::fd650::Frame frame{};
    while (panel.wait_frame(frame, frames_stop.fd())) {
      if (display) {
        say("[panel] display shows \"" + shown(frame) + "\"   (frame" + hex(frame.data(), frame.size()) + ")" +
            picture(frame));
      } else {
        say("frame" + hex(frame.data(), frame.size()));
      }
    }
  });

  say("ready " + panel.terminal());
  std::string pending;
  for (bool input = true; input;) {
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {g_stop.fd(), POLLIN, 0}, {parent_watch, POLLIN, 0}};
    if (stb::poll_for(fds, parent_watch >= 0 ? 3 : 2, -1) < 0) break;
    if (fds[1].revents != 0 || fds[2].revents != 0) break;
    char buf[512];
    const ssize_t r = stb::retry_eintr([&] { return ::read(STDIN_FILENO, buf, sizeof buf); });
    if (r > 0) {
      pending.append(buf, static_cast<std::size_t>(r));
    } else {
      input = false;
      if (!pending.empty()) pending.push_back('\n');  // the last line, unended
    }
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      obey(pending.substr(0, end), panel, display, frames, frames_stop, answer);
    }
  }
  frames_stop.signal();
  if (frames.joinable()) frames.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool display = false;
  for (int i = 1; i < argc; ++i) {
    stb::cli::help_or_version(kTool, argv[i]);
    if (stb::cli::is(argv[i], "--display")) {
      display = true;
    } else if (argv[i][0] == '-') {
      stb::cli::usage_error(kTool, "unknown option: %s", argv[i]);
    } else {
      stb::cli::usage_error(kTool, "unexpected argument: %s", argv[i]);
    }
  }
  if (!in_sandbox()) {
    std::fprintf(stderr,
                 "fd650_standin: STB_ROOT names no sandbox root; refusing to replace this machine's "
                 "/dev/fd650_dev (set STB_ROOT to the virtual box's root directory)\n");
    return stb::cli::kUsageExit;
  }
  // Watched before the device exists, so that no end leaves it behind.
  if (g_stop.open() != 0) stb::cli::fail(kTool, "cannot make a wake-up descriptor: %s", std::strerror(errno));
  handle_end_signals();
  const stb::ParentWatch parent = stb::watch_parent(SIGTERM);
  if (parent.gone) return 0;

  const int code = run(display, parent.fd.get());
  if (g_signal != 0) {
    // Ended as the signal ends a process, for whoever waits for it.
    const int signal = g_signal;
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  }
  return code;
}
