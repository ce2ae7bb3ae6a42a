// Allocation failure and descriptor exhaustion in Open and Colse of the
// shipped library (full or lite, FRONTPANEL_LITE), against the FD650
// stand-in and a FIFO in place of the input device. Each case runs in a child
// process (LeakSanitizer checks each child as it exits): Open fails with its
// code, Colse releases what Open took, and the next Open works.
#include "../../keybridge/tests/thread_start_faults.h"
#include "frontpanel.h"
#include "input_device.h"
#include "process_probes.h"

#include <stb/fd650.h>
#include <stb/testing/sandbox.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using hostdir::testing::open_fd_count;
using stb::fd650::Panel;
using stb::testing::InputDevice;
using stb::testing::Sandbox;

namespace {

constexpr bool kLite = FRONTPANEL_LITE != 0;
constexpr unsigned kMostAllocations = 500;

jint Open() { return Java_com_example_jni_TestJNI_Open(nullptr, nullptr); }
jint Colse() { return Java_com_example_jni_TestJNI_Colse(nullptr, nullptr); }

// The full build keeps the input device open past Colse.
void CloseKeptInput() {
  if (fd_kbd >= 0) ::close(fd_kbd);
  fd_kbd = -1;
}

template <typename Body>
void in_child(Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    std::exit(::testing::Test::HasFailure() ? 1 : 0);  // an exit LeakSanitizer checks
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child process failed (status " << status << ")";
}

// Leaves `spare` descriptors free while it lives (limit lowered to a little
// above those in use, the rest filled with duplicates).
class DescriptorsUsedUp {
 public:
  explicit DescriptorsUsedUp(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    int highest = 2;
    for (int fd = 0; fd < 4096; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    const auto wanted = static_cast<rlim_t>(highest + 1 + 32);
    if (low.rlim_cur == RLIM_INFINITY || low.rlim_cur > wanted) low.rlim_cur = wanted;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    fill_.reserve(static_cast<std::size_t>(low.rlim_cur));
    const int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (source < 0) return;
    fill_.push_back(source);
    for (int fd; (fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0)) >= 0;) fill_.push_back(fd);
    full_ = errno == EMFILE;
    for (int i = 0; i < spare && !fill_.empty(); ++i) {
      ::close(fill_.back());
      fill_.pop_back();
    }
  }
  ~DescriptorsUsedUp() {
    for (int fd : fill_) ::close(fd);
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;
  bool full() const { return full_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  bool full_ = false;
  std::vector<int> fill_;
};

// After a failed or successful Open and its Colse: the next Open starts the
// reader and a panel key arrives as a key stroke.
void ExpectOpenWorks(Panel& panel, InputDevice& input) {
  ASSERT_EQ(1, Open());
  EXPECT_TRUE(panel.send_key(0x57, 0));
  stb::testing::ExpectKeyStroke(input.take(4), KEY_ENTER);
  EXPECT_EQ(0, Colse());
  CloseKeptInput();
}

}  // namespace

// Open allocates the reader's state and creates its thread: either failing
// gives the error number (ENOMEM, EAGAIN), with the devices open as Open
// leaves them; Colse closes them.
TEST(faults, OpenAndColseAtEachAllocation) {
  for (unsigned nth = 1; nth <= kMostAllocations; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    Sandbox box;
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    in_child([&] {
      Panel panel;
      ASSERT_TRUE(panel.ok());
      InputDevice input(box);
      const int before = open_fd_count();
      stb::testing::thread_start::arm(nth);
      const jint opened = Open();
      const jint closed = Colse();
      const bool reached = stb::testing::thread_start::allocations() >= nth;
      stb::testing::thread_start::disarm();
      CloseKeptInput();
      EXPECT_TRUE(opened == 1 || opened == ENOMEM || opened == EAGAIN) << opened;
      EXPECT_EQ(0, closed);
      EXPECT_EQ(before, open_fd_count()) << "a descriptor leaked";
      ExpectOpenWorks(panel, input);
      const char more = reached ? 1 : 0;
      (void)!::write(fds[1], &more, 1);
    });
    ::close(fds[1]);
    char more = 0;
    const bool got = ::read(fds[0], &more, 1) == 1;
    ::close(fds[0]);
    ASSERT_TRUE(got) << "the child ended before its call";
    // Every call here allocates: a first allocation never reached means the
    // faults are not in place, and the loop would pass without testing.
    if (nth == 1 && more == 0) ADD_FAILURE() << "the call reached no allocation";
    if (HasFailure() || more == 0) return;
  }
  FAIL() << "Open still allocates after " << kMostAllocations << " allocations";
}

// Open needs the panel, the input device and three descriptors of the
// reader (two wake-up channels and its own copy of the panel). With fewer it
// fails with the code of the step that could not open, Colse closes what
// was opened, and once descriptors are back Open works.
TEST(faults, OpenWithoutDescriptors) {
  static const struct {
    int spare;
    jint opened;
    jint closed;
  } cases[] = {
      {0, -1, -1},                     // no panel: Colse has nothing to close
      {1, -1, kLite ? -1 : 0},         // the panel, no input device
      {2, EMFILE, 0},                  // both devices, no reader
      {4, EMFILE, 0},
      {5, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.spare) + " descriptors free");
    Sandbox box;
    in_child([&] {
      Panel panel;
      ASSERT_TRUE(panel.ok());
      InputDevice input(box);
      const int before = open_fd_count();
      jint opened, closed;
      {
        DescriptorsUsedUp table(c.spare);
        ASSERT_TRUE(table.full());
        opened = Open();
        closed = Colse();
      }
      CloseKeptInput();
      EXPECT_EQ(c.opened, opened);
      EXPECT_EQ(c.closed, closed);
      EXPECT_EQ(before, open_fd_count()) << "a descriptor leaked";
      ExpectOpenWorks(panel, input);
    });
  }
}
