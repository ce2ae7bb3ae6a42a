// Allocation failure and descriptor exhaustion in OpenKey and CloseKey and
// in the local channel's server and connect: each fails with its code, in a
// child process (LeakSanitizer checks each child as it exits), leaks no
// descriptor, and works again once the heap or the descriptors are back.
#include "keybridge_int.h"
#include <stb/testing/process_probes.h>

#include <keybridge/keybridge.h>
#include <stb/testing/allocations.h>
#include <stb/testing/child.h>
#include <stb/testing/faults.h>
#include <stb/testing/resources.h>
#include <stb/testing/sandbox.h>
#include <stb/testing/thread_start.h>
#include <stb/unique_fd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

using hostdir::testing::open_fd_count;
using stb::testing::DescriptorsUsedUp;
using stb::testing::in_child;
using stb::testing::Sandbox;

namespace {

// The natives' own work, without a Java side (OpenKey adds only the VM and
// the target's global reference, which the JVM tests cover): a reader that
// ends at once, as the real one does when it cannot attach.
void* ends_at_once(void*) { return nullptr; }
jint open_key() { return keybridge::open_device() != 0 ? -1 : keybridge::start_reader(&ends_at_once, nullptr); }
jint close_key() { return Java_com_example_tavlaucher_KeyJni_myKeyJni_CloseKey(nullptr, nullptr); }

// The input device: a FIFO held open read-write, so opening it never waits.
class InputFifo {
 public:
  explicit InputFifo(const Sandbox& box) {
    box.make_dirs("/dev/input");
    const std::string path = box.path(keybridge::kDevicePath);
    ok_ = ::mkfifo(path.c_str(), 0600) == 0;
    holder_.reset(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ok_ = ok_ && holder_.ok();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  stb::unique_fd holder_;
};

}  // namespace

// OpenKey takes the device, the stop channel and the reader thread; a thread
// that cannot be made for lack of memory is its error number, and CloseKey
// still releases the device. The next OpenKey starts the reader.
TEST(faults, OpenKeyAndCloseKeyAtEachAllocation) {
  stb::testing::at_each_allocation(
      [&](unsigned nth) -> std::optional<bool> {
        Sandbox box;
        InputFifo device(box);
        EXPECT_TRUE(device.ok());
        if (!device.ok()) return std::nullopt;
        return stb::testing::reached_in_child([&](bool& reached) {
          const int before = open_fd_count();
          jint opened, closed;
          stb::testing::thread_start::arm(nth);
          opened = open_key();
          closed = close_key();
          reached = stb::testing::thread_start::allocations() >= nth;
          stb::testing::thread_start::disarm();
          if (opened != 0) {
            EXPECT_EQ(EAGAIN, opened) << "the device opened; only the thread can fail";
          }
          EXPECT_EQ(0, closed);
          EXPECT_FALSE(keybridge::reader_started());
          EXPECT_EQ(-1, fd_kbd);
          EXPECT_EQ(before, open_fd_count()) << "a descriptor leaked";
          EXPECT_EQ(0, open_key());
          EXPECT_TRUE(keybridge::reader_started());
          EXPECT_EQ(0, close_key());
        });
      },
      "OpenKey");
}

// With no descriptor left the device cannot be opened (-1); with one, the
// device opens but the stop channel cannot (its error number), and CloseKey
// releases the device. Once descriptors are back OpenKey works.
TEST(faults, OpenKeyWithoutDescriptors) {
  static const struct {
    int spare;
    jint opened;
    jint closed;
  } cases[] = {
      {0, -1, -1},
      {1, EMFILE, 0},
      {3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.spare) + " descriptors free");
    Sandbox box;
    InputFifo device(box);
    ASSERT_TRUE(device.ok());
    in_child([&] {
      const int before = open_fd_count();
      jint opened, closed;
      {
        DescriptorsUsedUp table(c.spare);
        ASSERT_TRUE(table.full());
        opened = open_key();
        closed = close_key();
      }
      EXPECT_EQ(c.opened, opened);
      EXPECT_EQ(c.closed, closed);
      EXPECT_EQ(before, open_fd_count()) << "a descriptor leaked";
      EXPECT_EQ(0, open_key());
      EXPECT_EQ(0, close_key());
    });
  }
}

// The channel's server and connect each need a socket: with none left both
// fail (-1, the result untouched, nothing leaked); once descriptors are back
// both work and a frame goes through.
TEST(faults, LocalChannelWithoutDescriptors) {
  Sandbox box;
  in_child([&] {
    const std::string listening = box.path("/listening");
    const std::string refused = box.path("/refused");
    int32_t server = -1;
    ASSERT_EQ(0, qvcom_local_srv(listening.c_str(), &server));
    const int before = open_fd_count();
    int32_t srv_out = -7, conn_out = -7;
    int32_t srv, conn;
    {
      DescriptorsUsedUp table(0);
      ASSERT_TRUE(table.full());
      srv = qvcom_local_srv(refused.c_str(), &srv_out);
      conn = qvcom_local_connect(listening.c_str(), &conn_out);
    }
    EXPECT_EQ(-1, srv);
    EXPECT_EQ(-1, conn);
    EXPECT_EQ(-7, srv_out);
    EXPECT_EQ(-7, conn_out);
    EXPECT_EQ(before, open_fd_count()) << "a descriptor leaked";

    int32_t second = -1, client = -1;
    ASSERT_EQ(0, qvcom_local_srv(refused.c_str(), &second));
    ASSERT_EQ(0, qvcom_local_connect(listening.c_str(), &client));
    const int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(0, qvcom_local_send_cmd(client, "abc", 3));
    char buf[8] = {};
    uint32_t len = sizeof buf;
    EXPECT_EQ(0, qvcom_local_get_cmd(accepted, buf, &len));
    EXPECT_EQ(3u, len);
    EXPECT_STREQ("abc", buf);
    for (int fd : {accepted, client, second, server}) ::close(fd);
  });
}
