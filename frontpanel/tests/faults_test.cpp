// Allocation failure and descriptor exhaustion in Open and Colse of the
// shipped library (full or lite, FRONTPANEL_LITE), against the FD650
// stand-in and a FIFO in place of the input device. Each case runs in a child
// process (LeakSanitizer checks each child as it exits): Open fails with its
// code, Colse releases what Open took, and the next Open works.
#include <frontpanel/frontpanel.h>
#include "input_device.h"
#include <stb/testing/process_probes.h>

#include <stb/fd650.h>
#include <stb/testing/allocations.h>
#include <stb/testing/child.h>
#include <stb/testing/resources.h>
#include <stb/testing/sandbox.h>
#include <stb/testing/thread_start.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>

using hostdir::testing::open_fd_count;
using stb::fd650::Panel;
using stb::testing::DescriptorsUsedUp;
using stb::testing::in_child;
using stb::testing::InputDevice;
using stb::testing::Sandbox;

namespace {

constexpr bool kLite = FRONTPANEL_LITE != 0;

jint Open() { return Java_com_example_jni_TestJNI_Open(nullptr, nullptr); }
jint Colse() { return Java_com_example_jni_TestJNI_Colse(nullptr, nullptr); }

// The full build keeps the input device open past Colse.
void CloseKeptInput() {
  if (fd_kbd >= 0) ::close(fd_kbd);
  fd_kbd = -1;
}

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
  stb::testing::at_each_allocation(
      [&](unsigned nth) {
        Sandbox box;
        return stb::testing::reached_in_child([&](bool& reached) {
          Panel panel;
          ASSERT_TRUE(panel.ok());
          InputDevice input(box);
          const int before = open_fd_count();
          stb::testing::thread_start::arm(nth);
          const jint opened = Open();
          const jint closed = Colse();
          reached = stb::testing::thread_start::allocations() >= nth;
          stb::testing::thread_start::disarm();
          CloseKeptInput();
          EXPECT_TRUE(opened == 1 || opened == ENOMEM || opened == EAGAIN) << opened;
          EXPECT_EQ(0, closed);
          EXPECT_EQ(before, open_fd_count()) << "a descriptor leaked";
          ExpectOpenWorks(panel, input);
        });
      },
      "Open");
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
