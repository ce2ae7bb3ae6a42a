// The fixed values in which the two provisioning builds differ, in one table.
// Each library is compiled with STB_PROVISION_SUNXI or STB_PROVISION_UNIFYKEYS
// and reads its own row as kBuild.
#pragma once

#include <cstddef>

namespace stb::provision {

struct BuildValues {
  const char* platform;         // "platform" of the device report
  const char* chipset;          // "chipset" of the device report
  const char* chip_file;        // file that read_cpuinfo reads
  const char* chip_entry;       // its entry that becomes "csid"
  const char* serial_storage;   // where the logical key "usid" is stored
  bool logs_cpuinfo;            // read_cpuinfo logs under "bexil_cpuinfo"
  bool logs_mac_open_failure;   // getLocalInfo logs a failed address-file open
  bool logs_request_info;       // the Java getLocalInfo logs the report
  bool logs_burn_flag_query;    // the Java getBurnFlag logs its call
};

enum class Build : std::size_t { sunxi = 0, unifykeys = 1 };

inline constexpr BuildValues kBuildValues[] = {
    // sunxi: Allwinner boxes, secure storage through libsst.
    {"allwinner", "h3", "/sys/class/sunxi_info/sys_info", "sunxi_chipid", "specialstr", true, true, false,
     true},
    // unifykeys: Amlogic boxes, the unifykeys driver.
    {"am", "s905d", "/proc/cpuinfo", "Serial", "usid", false, false, true, false},
};

#if defined(STB_PROVISION_SUNXI)
inline constexpr Build kThisBuild = Build::sunxi;
#elif defined(STB_PROVISION_UNIFYKEYS)
inline constexpr Build kThisBuild = Build::unifykeys;
#else
#error "compile with STB_PROVISION_SUNXI or STB_PROVISION_UNIFYKEYS"
#endif

inline constexpr const BuildValues& kBuild = kBuildValues[static_cast<std::size_t>(kThisBuild)];

}  // namespace stb::provision
