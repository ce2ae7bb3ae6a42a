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

namespace {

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
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s KEY[:N]...\n", argv[0]);
    return 2;
  }
  if (!in_sandbox()) {
    std::fprintf(stderr,
                 "remote: STB_ROOT names no sandbox root; refusing to write into this machine's "
                 "/dev/input/event0 (set STB_ROOT to the virtual box's root directory)\n");
    return 2;
  }
  // Non-blocking open: with nobody reading the device there is nothing to do.
  stb::unique_fd fd(stb::box_open(keybridge::kDevicePath, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fcntl(fd.get(), F_SETFL, 0) != 0) {
    const int err = errno;
    const stb::BoxPath shown(keybridge::kDevicePath);
    std::fprintf(stderr, "remote: cannot open %s: %s\n", shown ? shown.c_str() : keybridge::kDevicePath,
                 std::strerror(err));
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t colon = arg.find(':');
    const std::string name = arg.substr(0, colon);
    const int repeats = colon == std::string::npos ? 0 : std::atoi(arg.c_str() + colon + 1);
    const int code = code_of(name);
    if (code < 0) {
      std::fprintf(stderr, "remote: unknown key %s\n", name.c_str());
      return 2;
    }
    if (repeats > 0) {
      std::printf("remote: KEY_%s held for %d autorepeats\n", name.c_str(), repeats);
    } else {
      std::printf("remote: KEY_%s tapped\n", name.c_str());
    }
    bool ok = put(fd.get(), EV_KEY, code, 1) && put(fd.get(), EV_SYN, SYN_REPORT, 0);
    for (int r = 0; ok && r < repeats; ++r) ok = put(fd.get(), EV_KEY, code, 2) && put(fd.get(), EV_SYN, SYN_REPORT, 0);
    ok = ok && put(fd.get(), EV_KEY, code, 0) && put(fd.get(), EV_SYN, SYN_REPORT, 0);
    if (!ok) {
      std::fprintf(stderr, "remote: write failed: %s\n", std::strerror(errno));
      return 1;
    }
  }
  std::fflush(stdout);
  return 0;
}
