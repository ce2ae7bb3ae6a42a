/*
 * Forks the driver double, waits for it to mount itself over the sandbox directory, then steers it
 * through files in a shared state directory. The constructor returns once the child has reported
 * ready or has failed to, so the mount can be used at once when mounted() is true. After that the
 * methods write control files for the double or read files it keeps, with no other channel to the
 * child. The destructor stops the child and reaps it.
 */
#include "unifykeys_driver.h"

#include <stb/io.h>
#include <stb/unique_fd.h>
#include <stb/unifykeys_state.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace stb::testing {
namespace {

// Limits each wait for output from the child, so it starts again after every chunk read.
constexpr int kMountWaitMs = 10000;

// A variable that is set but empty counts as unset.
std::string double_program() {
  if (const char* env = std::getenv("STB_UNIFYKEYS_DOUBLE"); env != nullptr && *env != '\0') return env;
  return STB_UNIFYKEYS_DOUBLE_PATH;
}

using stb::unifykeys_state::from_hex;

}  // namespace

UnifykeysDriver::UnifykeysDriver(const Sandbox& box) : box_(box), state_(box.path("/unifykeys-state")) {
  const std::string program = double_program();
  if (program.empty()) {
    error_ = "no unifykeys driver double: build it or set STB_UNIFYKEYS_DOUBLE";
    return;
  }
  // Both directories must exist before the child starts: one is its mount point, the other its
  // --state argument.
  box.make_dirs("/sys/class/unifykeys");
  box.make_dirs("/unifykeys-state");
  int out[2];
  // Close-on-exec drops both pipe ends in the double; the copy that dup2 puts on its standard
  // output lacks the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  unique_fd read_end(out[0]);
  unique_fd write_end(out[1]);
  const std::string mountpoint = box.path("/sys/class/unifykeys");
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that dies (a sanitizer report) takes the double with it, rather
    // than leaving a mount and an open output pipe for the time-out.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(write_end.get(), STDOUT_FILENO);
    ::execl(program.c_str(), program.c_str(), "--state", state_.c_str(), "--timeout", "300", mountpoint.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // While the parent held this end, a child that died would cause no end of file, and the loop
  // below would sit out its full wait.
  write_end.reset();
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  // The double says "ready" once mounted, or ends (closing the pipe) if it cannot.
  std::string said;
  // Searches all the text so far, since the line may arrive split, as "rea" and then "dy\n".
  while (said.find("ready\n") == std::string::npos) {
    if (stb::wait_ready(read_end.get(), POLLIN, kMountWaitMs) <= 0) break;
    char buf[64];
    const ssize_t n = stb::retry_eintr([&] { return ::read(read_end.get(), buf, sizeof buf); });
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  mounted_ = said.find("ready\n") != std::string::npos;
  if (!mounted_) error_ = "the unifykeys driver double (" + program + ") did not mount " + mountpoint;
}

UnifykeysDriver::~UnifykeysDriver() {
  // Without a child pid_ is still -1, and kill(-1) would signal every process this one may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  (void)stb::retry_eintr([&] { return ::waitpid(pid_, &status, 0); });
}

void UnifykeysDriver::set_attach(const std::string& state) const { box_.write_file("/unifykeys-state/attach", state); }

std::string UnifykeysDriver::attach_written() const { return box_.read_file("/unifykeys-state/attach.written"); }

void UnifykeysDriver::fail_writes(const std::string& name) const {
  box_.write_file("/unifykeys-state/fail_write", name + "\n");
}

void UnifykeysDriver::shorten_writes(const std::string& name) const {
  box_.write_file("/unifykeys-state/short_write", name + "\n");
}

void UnifykeysDriver::drop_writes(const std::string& name) const {
  box_.write_file("/unifykeys-state/drop_write", name + "\n");
}

void UnifykeysDriver::clear_faults() const {
  // The attach state, the journal and the stored keys are left as they are.
  for (const char* file : {"fail_write", "short_write", "drop_write", "key_table", "read_newline", "fail_attach"}) {
    ::unlink(box_.path(std::string("/unifykeys-state/") + file).c_str());
  }
}

void UnifykeysDriver::key_table(const std::string& names) const {
  box_.write_file("/unifykeys-state/key_table", names);
}

void UnifykeysDriver::newline_reads() const { box_.write_file("/unifykeys-state/read_newline", ""); }

void UnifykeysDriver::fail_attach() const { box_.write_file("/unifykeys-state/fail_attach", ""); }

std::string UnifykeysDriver::take_journal() const {
  std::string text = box_.read_file("/unifykeys-state/journal");
  box_.write_file("/unifykeys-state/journal", "");
  return text;
}

// Names and values are stored as hexadecimal pairs split by white space. A null value asks just
// whether the key exists; a missing key leaves *value untouched.
bool UnifykeysDriver::key(const std::string& name, std::string* value) const {
  std::istringstream lines(box_.read_file("/unifykeys-state/keys"));
  std::string hex_name, hex_value;
  while (lines >> hex_name >> hex_value) {
    if (from_hex(hex_name) != name) continue;
    if (value != nullptr) *value = from_hex(hex_value);
    return true;
  }
  return false;
}

}  // namespace stb::testing
