// Key storage of Amlogic boxes: the unifykeys driver's sysfs nodes. Each node
// is opened, used once and closed within one operation.
#include "../box_interface.h"
#include "../build_values.h"
#include "../provision_int.h"

#include <provision/provision.h>
#include <stb/export.h>
#include <stb/io.h>
#include <stb/mutex_lock.h>
#include <stb/platform.h>
#include <stb/unique_fd.h>

#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace stb::provision {
namespace {

// What a read-back asks for: the longest value, the newline a driver may add,
// and one byte more, so that a longer stored value shows as a mismatch.
constexpr std::size_t kReadAsk = kUnifykeysReadBack + 2;
constexpr std::size_t kMacBuffer = 24;
constexpr std::size_t kAttachRead = 10;

// The driver's key selection is one state for the whole process: each
// select-then-write-or-read sequence runs under this lock, so that another
// thread's selection cannot land between a selection and its use.
pthread_mutex_t g_selection = PTHREAD_MUTEX_INITIALIZER;

struct SelectionLock : stb::MutexLock {
  SelectionLock() : MutexLock(g_selection) {}
};

// Opens `node`, writes `text` (no terminator, no newline) in one write and
// closes it. A refused or short write fails: the driver acts on each write
// as a whole, so the rest of a cut name or value cannot be sent after it.
bool write_node(const char* node, const char* text) {
  unique_fd fd(box_open(node, O_RDWR | O_CLOEXEC));
  if (!fd) return false;
  const std::size_t n = std::strlen(text);
  return retry_eintr([&] { return ::write(fd.get(), text, n); }) == static_cast<ssize_t>(n);
}

// Reads up to `limit` bytes of the selected key into `buf`: the count read,
// -1 when the node cannot be opened, -2 when a read fails.
ssize_t read_selected(char* buf, std::size_t limit) {
  unique_fd fd(box_open(kUnifykeysRead, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t r = retry_eintr([&] { return ::read(fd.get(), buf + got, limit - got); });
    if (r < 0) return -2;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Whether the `got` bytes read back are exactly `value`, allowing the one
// trailing newline a driver may add.
bool reads_back(const char* got, std::size_t got_len, const char* value, std::size_t n) {
  if (got_len != n && !(got_len == n + 1 && got[n] == '\n')) return false;
  return std::memcmp(got, value, n) == 0;
}

}  // namespace

void prepare_storage(cJSON*) { init(); }

}  // namespace stb::provision

using namespace stb::provision;

extern "C" STB_EXPORT void init(void) {
  stb::unique_fd fd(stb::box_open(kUnifykeysAttach, O_RDWR | O_CLOEXEC));
  if (!fd) return;
  char state[kAttachRead] = {};
  const ssize_t n = stb::retry_eintr([&] { return ::read(fd.get(), state, sizeof state); });
  if (n == 3 && std::memcmp(state, "yes", 3) == 0) (void)stb::write_fully(fd.get(), "1", 1);
}

extern "C" STB_EXPORT int32_t doPrivatePatch(const char* name, char* value) {
  // An empty name selects nothing (the previous key would take the value),
  // and an empty value writes nothing that a read-back could confirm.
  if (name == nullptr || value == nullptr || *name == '\0' || *value == '\0') return -1;
  if (std::strcmp(name, "mac") == 0) {
    char colon[kMacBuffer] = {};
    if (format_mac(colon, value, 1) != 0) return -1;
    std::memcpy(value, colon, std::strlen(colon) + 1);
  }
  const std::size_t n = std::strlen(value);
  char got[256] = {};
  ssize_t got_len;
  {
    SelectionLock lock;
    if (!write_node(kUnifykeysName, name)) return -1;
    if (!write_node(kUnifykeysWrite, value)) return -1;
    got_len = read_selected(got, kReadAsk);
  }
  if (got_len < 0 || n > kUnifykeysReadBack) return -1;
  return reads_back(got, static_cast<std::size_t>(got_len), value, n) ? 0 : -1;
}

extern "C" STB_EXPORT int32_t getBurnFlag(void) {
  char got[64] = {};
  ssize_t n;
  {
    SelectionLock lock;
    // After a refused selection the read would answer for another key.
    if (!write_node(kUnifykeysName, kBurnFlagKey)) return -1;
    n = read_selected(got, kUnifykeysReadBack);
  }
  if (n == -1) return -1;
  return n > 0 ? 0 : -2;
}

extern "C" STB_EXPORT int32_t setBurnFlag(void) {
  char value[32] = {};
  std::memcpy(value, kBurnFlagKey, sizeof kBurnFlagKey);
  return doPrivatePatch(kBurnFlagKey, value) == 0 ? 0 : -1;
}
