// Allocation failure and descriptor exhaustion in the provisioning calls:
// the device report, the envelope and the reply step fail at each allocation
// they make in turn, in a child process (LeakSanitizer checks each child as
// it exits); the report's file reads meet a full descriptor table. Each gives
// its failure code and the next call without a fault works.
#include "envelope.h"
#include <stb/testing/process_probes.h>
#include "provision_int.h"
#include "test_build.h"

#include <provision/provision.h>
#include <stb/testing/allocations.h>
#include <stb/testing/child.h>
#include <stb/testing/faults.h>
#include <stb/testing/resources.h>
#include <stb/testing/sandbox.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using hostdir::testing::open_fd_count;
using stb::testing::Call;
using stb::testing::DescriptorsUsedUp;
using stb::testing::HeapFails;
using stb::testing::in_child;
using stb::testing::Sandbox;

namespace {


std::string full_report() {
  return std::string("{\"customer\":\"Pell\",\"manual\":\"0\",\"brand\":\"Tav\",\"model\":\"TB-4K\",\"version\":\"2.4.1\","
                     "\"platform\":\"") +
         expect::kPlatform + "\",\"chipset\":\"" + expect::kChipset +
         "\",\"swtime\":\"1766400000\",\"csid\":\"0123abcd\",\"sn\":\"SN0001\",\"mac\":\"AABBCCDDEE0F\"}";
}

// In a fresh box for each allocation, in a child process: `child(box, nth,
// reached)` fails the nth allocation of its call (stb::testing::HeapFails).
template <typename Child>
void at_each_allocation(Child child) {
  stb::testing::at_each_allocation([&](unsigned nth) {
    Sandbox box;
    report_box::write(box);
    return stb::testing::reached_in_child([&](bool& reached) { child(static_cast<const Sandbox&>(box), nth, reached); });
  });
}

}  // namespace

// The report reads properties, the chip file and the address file; a value
// it could not read fails it with -1. Sealing it needs no heap at all. The
// log stand-in also writes a log file here, so its open meets the faults too.
TEST(faults, ReportAndEnvelopeAtEachAllocation) {
  const std::string want = full_report();
  at_each_allocation([&](const Sandbox& box, unsigned nth, bool& reached) {
    ::setenv("STB_LOG_FILE", box.path("/report.log").c_str(), 1);
    const int fds = open_fd_count();
    char report[stb::provision::kReportSize] = {};
    unsigned char sealed[stb::provision::kSealedMax] = {};
    int32_t result, n = 0;
    unsigned sealing_allocations = 0;
    {
      HeapFails heap(nth);
      result = getLocalInfo(report, 0);
      reached = heap.reached(nth);
      const unsigned before = stb::testing::calls_of(Call::alloc);
      if (result == 0) n = encrypt(reinterpret_cast<unsigned char*>(report), static_cast<int32_t>(std::strlen(report)), sealed);
      sealing_allocations = stb::testing::calls_of(Call::alloc) - before;
    }
    EXPECT_EQ(fds, open_fd_count()) << "a descriptor leaked";
    EXPECT_EQ(0u, sealing_allocations);
    if (result == 0) {
      EXPECT_EQ(want, report);
      EXPECT_EQ(static_cast<int32_t>((want.size() + 15) / 16 * 16), n);
      unsigned char opened[stb::provision::kSealedMax + 1] = {};
      EXPECT_EQ(static_cast<int32_t>(want.size()), decrypt(sealed, n, opened));
    } else {
      EXPECT_EQ(-1, result);
    }
    char again[stb::provision::kReportSize] = {};
    EXPECT_EQ(0, getLocalInfo(again, 0));
    EXPECT_EQ(want, again);
    if (expect::kSunxi) {
      EXPECT_NE(std::string::npos, box.read_file("/report.log").find("bexil_cpuinfo\tsunxi_chipid=0123abcd"));
    }
  });
}

// With no descriptor left each file read fails and so does the report; one
// free descriptor is enough, as no read holds one beyond its file.
TEST(faults, ReportWithoutDescriptors) {
  for (int spare : {0, 1}) {
    SCOPED_TRACE(std::to_string(spare) + " descriptors free");
    Sandbox box;
    report_box::write(box);
    in_child([&] {
      const int fds = open_fd_count();
      char report[stb::provision::kReportSize] = {};
      int32_t result;
      {
        DescriptorsUsedUp table(spare);
        ASSERT_TRUE(table.full());
        result = getLocalInfo(report, 0);
      }
      EXPECT_EQ(fds, open_fd_count()) << "a descriptor leaked";
      if (spare == 0) {
        EXPECT_EQ(-1, result);
      } else {
        EXPECT_EQ(0, result);
        EXPECT_EQ(full_report(), report);
      }
      char again[stb::provision::kReportSize] = {};
      EXPECT_EQ(0, getLocalInfo(again, 0));
      EXPECT_EQ(full_report(), again);
    });
  }
}

#if defined(STB_PROVISION_SUNXI)
namespace {

// The sealed reply of the server, framed as the Java side hands it over.
std::vector<unsigned char> reply_frame(const std::string& json) {
  unsigned char text[stb::provision::kSealedMax + 16] = {};
  std::memcpy(text, json.data(), json.size());
  std::vector<unsigned char> frame(stb::provision::kFrameMax, 0);
  const int32_t n = encrypt(text, static_cast<int32_t>(json.size()), frame.data() + 2);
  stb::provision::put_frame_length(frame.data(), static_cast<std::size_t>(n));
  return frame;
}

// setRemoteInfo's outcome without its JNI array: the reply step, then the
// burn flag when it succeeded.
int reply_step(const std::vector<unsigned char>& frame) {
  int outcome = stb::provision::take_reply(frame.data(), frame.size());
  if (outcome == 0 && setBurnFlag() != 0) outcome = -1;
  return outcome;
}

}  // namespace

// The reply step parses the reply and writes both keys and the burn flag
// through libsst: a failure is -1 or -2 and leaves the box unprovisioned;
// the same reply again without a fault provisions it.
TEST(faults, ReplyAtEachAllocation) {
  const std::vector<unsigned char> frame = reply_frame(R"({"sn":"SN2026-0001","mac":"a1b2c3d4e5f6"})");
  at_each_allocation([&](const Sandbox& box, unsigned nth, bool& reached) {
    const int fds = open_fd_count();
    int outcome;
    {
      HeapFails heap(nth);
      outcome = reply_step(frame);
      reached = heap.reached(nth);
    }
    EXPECT_EQ(fds, open_fd_count()) << "a descriptor leaked";
    if (outcome != 0) {
      EXPECT_TRUE(outcome == -1 || outcome == -2) << outcome;
      EXPECT_NE(0, getBurnFlag()) << "the burn flag was set by a failed reply";
    }
    EXPECT_EQ(0, reply_step(frame));
    EXPECT_EQ(0, getBurnFlag());
    const std::string entries = box.read_file("/data/sst/entries");
    EXPECT_NE(std::string::npos, entries.find("specialstr=SN2026-0001\n")) << entries;
    EXPECT_NE(std::string::npos, entries.find("mac=a1:b2:c3:d4:e5:f6\n")) << entries;
    EXPECT_NE(std::string::npos, entries.find("deviceid=deviceid\n")) << entries;
  });
}
#endif
