// The virtual box's remote control: writes key strokes into the input device
// ("/dev/input/event0" under STB_ROOT) as the kernel would hand them out.
//
//   keybridge_remote KEY[:N]...
//
// KEY is a key name without its KEY_ prefix (ENTER, UP, KP6, ...); ":N" holds
// it for N autorepeats. Each stroke is a press, SYN_REPORT, N times
// autorepeat and SYN_REPORT, then release and SYN_REPORT, one write each.
// It works only inside a virtual box: without STB_ROOT its strokes would go
// into the PC's own keyboard device, so it refuses to run.
#include "keybridge_int.h"

#include <stb/cli.h>
#include <stb/io.h>
#include <stb/platform.h>
#include <stb/unique_fd.h>

#include <fcntl.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Far more than any held key needs; a stroke of that many records still
// leaves a launcher's reader a bounded amount to drain.
constexpr uint64_t kMaxRepeats = 1000;

const stb::cli::Tool kTool{
    "keybridge_remote",
    "usage: keybridge_remote KEY[:N]...\n"
    "Writes remote-control key strokes into the virtual box's input device\n"
    "($STB_ROOT/dev/input/event0), in the order given.\n"
    "  KEY   a key name without KEY_: ESC ENTER KP6 HOME UP PAGEUP LEFT RIGHT END\n"
    "        DOWN POWER MENU BACK VOLUMEUP VOLUMEDOWN MUTE\n"
    "  :N    holds the key for N autorepeats (0 to 1000; none: a tap)\n"
    "  --help, -h   this text\n"
    "  --version    the version\n"
    "STB_ROOT must name the virtual box's root directory (not \"/\").\n"};

struct Key {
  const char* name;
  int code;
};
constexpr Key kKeys[] = {
    {"ESC", KEY_ESC},     {"ENTER", KEY_ENTER},   {"KP6", KEY_KP6},     {"HOME", KEY_HOME},
    {"UP", KEY_UP},       {"PAGEUP", KEY_PAGEUP}, {"LEFT", KEY_LEFT},   {"RIGHT", KEY_RIGHT},
    {"END", KEY_END},     {"DOWN", KEY_DOWN},     {"POWER", KEY_POWER}, {"MENU", KEY_MENU},
    {"BACK", KEY_BACK},   {"VOLUMEUP", KEY_VOLUMEUP}, {"VOLUMEDOWN", KEY_VOLUMEDOWN}, {"MUTE", KEY_MUTE},
};

int code_of(const std::string& name) {
  for (const Key& k : kKeys) {
    if (name == k.name) return k.code;
  }
  return -1;
}

struct Stroke {
  std::string name;
  int code;
  int repeats;
};

// One argument as a stroke; a wrong one ends the program before any key is
// written.
Stroke parse_stroke(const char* arg) {
  if (arg[0] == '-') stb::cli::usage_error(kTool, "unknown option: %s", arg);
  const std::string text = arg;
  const std::size_t colon = text.find(':');
  Stroke s{text.substr(0, colon), code_of(text.substr(0, colon)), 0};
  if (s.code < 0) stb::cli::usage_error(kTool, "unknown key: %s", s.name.c_str());
  if (colon != std::string::npos) {
    uint64_t n = 0;
    if (!stb::cli::parse_number(arg + colon + 1, 0, kMaxRepeats, &n)) {
      stb::cli::usage_error(kTool, "autorepeat count of %s is not a number from 0 to %u: %s", s.name.c_str(),
                            static_cast<unsigned>(kMaxRepeats), arg + colon + 1);
    }
    s.repeats = static_cast<int>(n);
  }
  return s;
}

bool put(int fd, int type, int code, int value) {
  keybridge::Record r{};
  timeval now{};
  ::gettimeofday(&now, nullptr);
  r.input_event_sec = now.tv_sec;
  r.input_event_usec = now.tv_usec;
  r.type = static_cast<uint16_t>(type);
  r.code = static_cast<uint16_t>(code);
  r.value = value;
  return stb::write_fully(fd, &r, keybridge::kRecordSize) == static_cast<ssize_t>(keybridge::kRecordSize);
}

// The box root the strokes go under: STB_ROOT, set and not this machine's own root.
bool in_sandbox() {
  const char* root = std::getenv("STB_ROOT");
  if (root == nullptr || *root == '\0') return false;
  char real[PATH_MAX];
  return ::realpath(root, real) == nullptr || std::strcmp(real, "/") != 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) stb::cli::help_or_version(kTool, argv[i]);
  if (argc < 2) stb::cli::usage_error(kTool, "no key given");
  std::vector<Stroke> strokes;
  for (int i = 1; i < argc; ++i) strokes.push_back(parse_stroke(argv[i]));

  if (!in_sandbox()) {
    std::fprintf(stderr,
                 "keybridge_remote: STB_ROOT names no sandbox root; refusing to write into this machine's "
                 "/dev/input/event0 (set STB_ROOT to the virtual box's root directory)\n");
    return stb::cli::kUsageExit;
  }
  const stb::BoxPath shown(keybridge::kDevicePath);
  const char* device = shown ? shown.c_str() : keybridge::kDevicePath;
  // Non-blocking open: with nobody reading the device there is nothing to do.
  stb::unique_fd fd(stb::box_open(keybridge::kDevicePath, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fcntl(fd.get(), F_SETFL, 0) != 0) {
    stb::cli::fail(kTool, "cannot open %s: %s", device, std::strerror(errno));
  }
  for (const Stroke& s : strokes) {
    if (s.repeats > 0) {
      std::printf("keybridge_remote: KEY_%s held for %d autorepeats\n", s.name.c_str(), s.repeats);
    } else {
      std::printf("keybridge_remote: KEY_%s tapped\n", s.name.c_str());
    }
    bool ok = put(fd.get(), EV_KEY, s.code, 1) && put(fd.get(), EV_SYN, SYN_REPORT, 0);
    for (int r = 0; ok && r < s.repeats; ++r) {
      ok = put(fd.get(), EV_KEY, s.code, 2) && put(fd.get(), EV_SYN, SYN_REPORT, 0);
    }
    ok = ok && put(fd.get(), EV_KEY, s.code, 0) && put(fd.get(), EV_SYN, SYN_REPORT, 0);
    if (!ok) {
      const int err = errno;
      std::fflush(stdout);
      stb::cli::fail(kTool, "cannot write %s: %s", device, std::strerror(err));
    }
  }
  std::fflush(stdout);
  return 0;
}
