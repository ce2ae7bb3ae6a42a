// fd650_standin: the FD650 panel stand-in as a process, for JVM tests and the
// demo. Its usage text below says what it prints and which commands it
// obeys. It works only inside a virtual box: without STB_ROOT it would
// replace the PC's own /dev/fd650_dev, so it refuses to start.
#include <stb/cli.h>
#include <stb/fd650.h>
#include <stb/fd650_display.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

namespace {

// Runs a Panel as a command-line process and turns its traffic into text lines. The arguments are
// judged first, then the box root, and only then is the device made. After that three threads work
// side by side: the panel's server thread reports driver requests through a callback, a second
// thread waits for display frames, and main obeys commands from standard input. They print through
// one locked function, so their lines never mix. At the end of input the frame thread is joined
// before the panel it reads from is destroyed.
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
                          "Options:\n"
                          "  --display    show each frame as the display's text and a seven-segment\n"
                          "               picture, and each request in words\n"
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

std::string hex(const stb::fd650::Frame& frame) {
  std::string s;
  // Room for a space, two digits and the terminator. The leading space lets callers put the word
  // "frame" right before the result.
  char b[4];
  for (uint8_t byte : frame) {
    std::snprintf(b, sizeof b, " %02X", byte);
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

// The frame's picture, three rows below its "display shows" line.
std::string picture(const stb::fd650::Frame& frame) {
  std::string rows;
  // Each row brings its own newline in front, so the picture can be appended to a line and go out
  // in the same say() call.
  for (const std::string& row : stb::fd650::draw(frame)) rows += "\n[panel]     " + row;
  return rows;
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
  stb::fd650::Panel panel;
  if (!panel.ok()) {
    // Saved before the calls in the next statement can change it.
    const int error = errno;
    stb::cli::fail(kTool, "cannot create the panel device at %s%s: %s", std::getenv("STB_ROOT"),
                   stb::fd650::kDevicePath, std::strerror(error));
  }
  // Runs on the panel's server thread before the reply is sent, so the request's line is out by
  // the time the requester gets its answer.
  panel.on_request([display](const stb::fd650::Request& r) {
    if (display) {
      say("[panel] driver request " + std::to_string(r.request) + " with argument " + std::to_string(r.argument));
    } else {
      say("request " + std::to_string(r.request) + " " + std::to_string(r.argument));
    }
  });

  std::atomic<bool> done{false};
  std::thread frames([&] {
    stb::fd650::Frame frame{};
    while (!done.load()) {
      // Short waits so that the end of the input is noticed soon.
      if (!panel.read_frame(frame, 100)) continue;
      if (display) {
        say("[panel] display shows \"" + shown(frame) + "\"   (frame" + hex(frame) + ")" + picture(frame));
      } else {
        say("frame" + hex(frame));
      }
    }
  });

  // Printed only once the callback and the frame thread are in place, so a caller that waits for
  // this line before using the device misses no output.
  say("ready " + panel.terminal());
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "send") {
      std::vector<uint8_t> bytes;
      std::string b;
      while (in >> b) bytes.push_back(static_cast<uint8_t>(std::strtoul(b.c_str(), nullptr, 16)));
      if (!panel.send(bytes.data(), bytes.size())) say("error send");
    } else if (word == "result") {
      // A number left out stays 0: "result -1" sets error 0, "result -1 5" sets error 5. The
      // answer names only the result.
      int result = 0, error = 0;
      in >> result >> error;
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
          // The server thread loads the mode anew for each message, so the change holds from the
          // next one on. An unknown name leaves the mode as it was.
          panel.set_mode(m.mode);
          known = true;
        }
      }
      say(known ? "mode " + name : "error unknown mode " + name);
    } else if (word == "hangup") {
      // No more frames can come; stop watching before the panel side goes.
      done = true;
      // read_frame uses the master descriptor without a lock, so its thread must be over before
      // hang_up closes it. After this join, joinable() is false, which lets a second hangup and
      // the end of input pass without joining again.
      if (frames.joinable()) frames.join();
      panel.hang_up();
    } else if (!word.empty()) {
      say("error unknown command " + word);
    }
  }
  done = true;
  // A std::thread destroyed while still joinable ends the process through std::terminate. The
  // panel goes after this, on return, and removes its link.
  if (frames.joinable()) frames.join();
  return 0;
}
