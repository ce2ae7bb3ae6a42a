// Key storage of Amlogic boxes: the unifykeys driver's sysfs nodes. Each node
// is opened, used once and closed within one operation.
#include "../build_values.h"
#include "../provision_int.h"

#include <provision/provision.h>
#include <stb/export.h>
#include <stb/io.h>
#include <stb/platform.h>
#include <stb/unique_fd.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace stb::provision {
namespace {

constexpr char kAttachNode[] = "/sys/class/unifykeys/attach";
constexpr char kNameNode[] = "/sys/class/unifykeys/name";
constexpr char kWriteNode[] = "/sys/class/unifykeys/write";
constexpr char kReadNode[] = "/sys/class/unifykeys/read";
constexpr char kBurnFlag[] = "deviceid";
// The driver hands back at most this much of a key.
constexpr std::size_t kReadBack = 32;
constexpr std::size_t kMacBuffer = 24;
constexpr std::size_t kAttachRead = 10;

// Opens `node`, writes `text` (no terminator, no newline) and closes it.
// False only when the node cannot be opened; the write's own result is left
// to the read-back.
bool write_node(const char* node, const char* text) {
  unique_fd fd(box_open(node, O_RDWR));
  if (!fd) return false;
  (void)write_fully(fd.get(), text, std::strlen(text));
  return true;
}

// Reads up to kReadBack bytes of the selected key into `buf`; -1 when the
// node cannot be opened, otherwise the count read (0 on a read error).
ssize_t read_selected(char* buf) {
  unique_fd fd(box_open(kReadNode, O_RDONLY));
  if (!fd) return -1;
  std::size_t got = 0;
  while (got < kReadBack) {
    const ssize_t r = retry_eintr([&] { return ::read(fd.get(), buf + got, kReadBack - got); });
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

void prepare_storage(cJSON*) { init(); }

}  // namespace stb::provision

using namespace stb::provision;

extern "C" STB_EXPORT void init(void) {
  stb::unique_fd fd(stb::box_open(kAttachNode, O_RDWR));
  if (!fd) return;
  char state[kAttachRead] = {};
  const ssize_t n = stb::retry_eintr([&] { return ::read(fd.get(), state, sizeof state); });
  if (n == 3 && std::memcmp(state, "yes", 3) == 0) (void)stb::write_fully(fd.get(), "1", 1);
}

extern "C" STB_EXPORT int32_t doPrivatePatch(const char* name, char* value) {
  if (name == nullptr || value == nullptr) return -1;
  if (std::strcmp(name, "mac") == 0) {
    char colon[kMacBuffer] = {};
    if (format_mac(colon, value, 1) != 0) return -1;
    std::memcpy(value, colon, std::strlen(colon) + 1);
  }
  if (!write_node(kNameNode, name)) return -1;
  if (!write_node(kWriteNode, value)) return -1;
  char got[256] = {};
  if (read_selected(got) < 0) return -1;
  // Only kReadBack bytes come back, so a longer value never verifies.
  const std::size_t n = std::strlen(value);
  if (n > kReadBack) return -1;
  return std::memcmp(got, value, n) == 0 ? 0 : -1;
}

extern "C" STB_EXPORT int32_t getBurnFlag(void) {
  if (!write_node(kNameNode, kBurnFlag)) return -1;
  char got[64] = {};
  const ssize_t n = read_selected(got);
  if (n < 0) return -1;
  return n > 0 ? 0 : -2;
}

extern "C" STB_EXPORT int32_t setBurnFlag(void) {
  char value[32] = {};
  std::memcpy(value, kBurnFlag, sizeof kBurnFlag);
  return doPrivatePatch(kBurnFlag, value) == 0 ? 0 : -1;
}
