// What the suites expect of the build they are compiled against, written out.
#pragma once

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
