// Key storage of Allwinner boxes: secure storage through libsst.
#include "../box_interface.h"
#include "../build_values.h"
#include "../provision_int.h"
#include "sst.h"

#include <provision/provision.h>
#include <stb/debug_log.h>
#include <stb/export.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace stb::provision {
namespace {

// Exported C calls that keep the box's keys in libsst entries and turn its result into 0 or -1.
// doPrivatePatch picks the entry for a provisioning key, puts a MAC into colon form and hands the
// value to writePrivateData. The burn flag is an entry named after itself: getBurnFlag goes
// through readPrivateData, so it asks only whether the entry can be read, not what it holds.
constexpr char kBurnFlag[] = "deviceid";
constexpr int kEntrySize = 128;
constexpr int kReadBadArgLine = 108;
constexpr int kReadOkLine = 114;
constexpr int kReadFailLine = 119;
constexpr int kWriteBadArgLine = 131;
constexpr int kChangeMacLine = 446;
// Twelve digits, five colons and the terminator: 12 + 5 + 1 = 18.
constexpr std::size_t kColonSize = 18;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

void prepare_storage(cJSON* reply) { init(reply); }

}  // namespace stb::provision

using namespace stb::provision;

extern "C" STB_EXPORT void* init(void* context) { return context; }

extern "C" STB_EXPORT int32_t readPrivateData(const char* name) {
  if (name == nullptr) {
    stb::debug_log("csvc", "readPrivateData", kReadBadArgLine, "parameter err.");
    return -1;
  }
  // calloc gives the zero-filled buffer that private_data_read asks of its caller.
  std::unique_ptr<char, FreeDeleter> value(static_cast<char*>(std::calloc(kEntrySize, 1)));
  if (!value) return -1;
  int len = 0;
  if (private_data_read(name, value.get(), kEntrySize, &len) != 0) {
    stb::debug_log("csvc", "readPrivateData", kReadFailLine, "read key: %s fail", name);
    return -1;
  }
  // Secure-storage values stay out of the log: only their length shows.
  char masked[kEntrySize + 1] = {};
  // The bound matters when a value fills all 128 bytes without a terminator; masked has one byte
  // more and so still ends in zero.
  std::memset(masked, '*', strnlen(value.get(), kEntrySize));
  stb::debug_log("csvc", "readPrivateData", kReadOkLine, "read key: %s\tvalue:%s successful", name, masked);
  return 0;
}

extern "C" STB_EXPORT int32_t writePrivateData(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) {
    stb::debug_log("csvc", "writePrivateData", kWriteBadArgLine, "parameter err.");
    return -1;
  }
  return private_data_write(name, value, static_cast<int>(std::strlen(value))) == 0 ? 0 : -1;
}

extern "C" STB_EXPORT int32_t doPrivatePatch(const char* name, char* value) {
  if (name == nullptr) return -1;
  const char* storage;
  if (std::strcmp(name, kMacKey) == 0) {
    if (value == nullptr) return -1;
    char colon[kColonSize] = {};
    // Converted in a local buffer, so a refused MAC leaves the caller's value as it was.
    if (format_mac(colon, value, 1) != 0) return -1;
    // Writes 18 bytes over a 12-digit string, so the caller's buffer must have room for the longer
    // form.
    std::memcpy(value, colon, sizeof colon);
    stb::debug_log("csvc", "doPrivatePatch", kChangeMacLine, "change mac %s\n", value);
    storage = "mac";
  } else if (std::strcmp(name, kSerialKey) == 0) {
    // An empty serial would still count as stored.
    if (value != nullptr && *value == '\0') return -1;
    storage = kBuild.serial_storage;
  } else {
    return -1;
  }
  return writePrivateData(storage, value);
}

extern "C" STB_EXPORT int32_t getBurnFlag(void) { return readPrivateData(kBurnFlag); }

extern "C" STB_EXPORT int32_t setBurnFlag(void) {
  return private_data_write(kBurnFlag, kBurnFlag, static_cast<int>(sizeof kBurnFlag - 1)) == 0 ? 0 : -1;
}
