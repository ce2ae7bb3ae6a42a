// What the suites expect of the build they are compiled against, written out.
#pragma once

#include <stb/testing/sandbox.h>

#include <string>

namespace expect {
#if defined(STB_PROVISION_SUNXI)
inline constexpr bool kSunxi = true;
inline constexpr char kPlatform[] = "allwinner";
inline constexpr char kChipset[] = "h3";
inline constexpr char kChipFile[] = "/sys/class/sunxi_info/sys_info";
inline constexpr char kChipEntry[] = "sunxi_chipid";
#else
inline constexpr bool kSunxi = false;
inline constexpr char kPlatform[] = "am";
inline constexpr char kChipset[] = "s905d";
inline constexpr char kChipFile[] = "/proc/cpuinfo";
inline constexpr char kChipEntry[] = "Serial";
#endif
}  // namespace expect

namespace report_box {

// The properties of the tests' box, one per line.
inline constexpr char kProps[] =
    "ro.product.manufacturer=Pell\n"
    "ro.product.brand=Tav\n"
    "ro.product.model=TB-4K\n"
    "ro.product.firmware=2.4.1\n"
    "ro.build.date.utc=1766400000\n"
    "ro.serialno=SN0001\n";

// The files the device report reads: properties, the MAC address and the
// chip id (behind a comment line, which the reader skips).
inline void write(const stb::testing::Sandbox& box) {
  box.write_file("/system/build.prop", kProps);
  box.write_file("/sys/class/net/eth0/address", "AA:BB:CC:DD:EE:0F\n");
  box.write_file(expect::kChipFile, std::string("# chip\n") + expect::kChipEntry + "\t: 0123abcd\n");
}

}  // namespace report_box
