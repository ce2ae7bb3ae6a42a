// What the provisioning libraries use of the box, in one place for the
// libraries and the bring-up check: the unifykeys driver's nodes and the key
// names the reply step writes, and the properties and files the device
// report reads.
#pragma once

#include <cstddef>

namespace stb::provision {

// The unifykeys driver's sysfs nodes.
inline constexpr char kUnifykeysAttach[] = "/sys/class/unifykeys/attach";
inline constexpr char kUnifykeysName[] = "/sys/class/unifykeys/name";
inline constexpr char kUnifykeysWrite[] = "/sys/class/unifykeys/write";
inline constexpr char kUnifykeysRead[] = "/sys/class/unifykeys/read";
// Longest value that verifies: the driver hands back at most this much.
inline constexpr std::size_t kUnifykeysReadBack = 32;

// The reply's members as the storage names doPrivatePatch is given, and the
// burn flag's key.
inline constexpr char kSerialKey[] = "usid";
inline constexpr char kMacKey[] = "mac";
inline constexpr char kBurnFlagKey[] = "deviceid";

// The address file of the report's MAC address.
inline constexpr char kMacFile[] = "/sys/class/net/eth0/address";

// The report's fields in their order, with where each comes from.
enum class Source { property, manual, platform, chipset, csid, mac };

struct Field {
  const char* key;
  Source source;
  const char* property;  // for Source::property
  bool in_short;         // carried by kind 2
};

inline constexpr Field kFields[] = {
    {"customer", Source::property, "ro.product.manufacturer", true},
    {"manual", Source::manual, nullptr, true},
    {"brand", Source::property, "ro.product.brand", true},
    {"model", Source::property, "ro.product.model", true},
    {"version", Source::property, "ro.product.firmware", false},
    {"platform", Source::platform, nullptr, true},
    {"chipset", Source::chipset, nullptr, true},
    {"swtime", Source::property, "ro.build.date.utc", false},
    {"csid", Source::csid, nullptr, true},
    {"sn", Source::property, "ro.serialno", true},
    {"mac", Source::mac, nullptr, true},
};

}  // namespace stb::provision
