// A descriptor table that is all but full, for the open paths' tests.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace stb::testing {

// Leaves `spare` descriptors free in this process while it lives: the limit
// comes down to a little above the descriptors in use (a small table fills
// quickly) and the rest of the table is filled with duplicates.
class DescriptorsUsedUp {
 public:
  explicit DescriptorsUsedUp(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    const auto wanted = static_cast<rlim_t>(highest_open() + 1 + 32);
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
  ~DescriptorsUsedUp() { release(); }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

  // Whether the table was filled up to the limit (else the test proves nothing).
  bool full() const { return full_; }
  // Gives the descriptors and the limit back before the object ends.
  void release() {
    for (int fd : fill_) ::close(fd);
    fill_.clear();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
  }

 private:
  static int highest_open() {
    int highest = 2;
    for (int fd = 0; fd < 4096; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    return highest;
  }

  rlimit saved_{};
  bool lowered_ = false;
  bool full_ = false;
  std::vector<int> fill_;
};

}  // namespace stb::testing
