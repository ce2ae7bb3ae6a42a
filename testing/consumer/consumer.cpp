// One library of an installed tree, used through its public header: a call
// whose answer is known without a box. Prints "<library>: ok" when it holds.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#if defined(USE_HOSTDIR)
#include <hostdir/qvcsvc.h>
// Runs one self-check, picked at build time by a USE_ macro, and reports it by a printed line and
// the exit status. The same macro selects the header, the LIBRARY name and the body of works(), so
// main() stays the same for each library.
#define LIBRARY "hostdir"
#elif defined(USE_PROVISION_SUNXI) || defined(USE_PROVISION_UNIFYKEYS)
#include <provision/provision.h>
// Can name defined_sunxi before its declaration, since the macro is expanded only in main().
#define LIBRARY (defined_sunxi ? "provision_sunxi" : "provision_unifykeys")
#elif defined(USE_KEYBRIDGE)
#include <keybridge/keybridge.h>
#define LIBRARY "keybridge"
#elif defined(USE_FRONTPANEL) || defined(USE_FRONTPANEL_LITE)
#include <frontpanel/frontpanel.h>
#include <linux/input.h>
#define LIBRARY (defined_lite ? "frontpanel_lite" : "frontpanel")
#endif

namespace {

#if defined(USE_PROVISION_SUNXI)
constexpr bool defined_sunxi = true;
#else
constexpr bool defined_sunxi = false;
#endif
#if defined(USE_FRONTPANEL_LITE)
constexpr bool defined_lite = true;
#else
constexpr bool defined_lite = false;
#endif

bool works() {
#if defined(USE_HOSTDIR)
  // FIPS-197's AES-128 example.
  uint8_t key[16], plain[16], out[16];
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<uint8_t>(i);
    // Gives 0x00, 0x11, up to 0xff for i = 15, which still fits a byte.
    plain[i] = static_cast<uint8_t>(i * 0x11);
  }
  static const uint8_t want[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                   0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  AES128_ECB_encrypt(plain, key, out);
  return std::memcmp(out, want, 16) == 0 && qvcsvc_type_by_key(gs_qvcsvc_map[1].key) == 1;
#elif defined(USE_PROVISION_SUNXI) || defined(USE_PROVISION_UNIFYKEYS)
  // 17 characters and the terminator; without the five colons 12 remain, hence plain[13].
  char colon[18] = "AA:BB:CC:DD:EE:0F";
  char plain[13] = {};
  return format_mac(colon, plain, 0) == 0 && std::strcmp(plain, "AABBCCDDEE0F") == 0;
#else
  int p[2];
  if (::pipe(p) != 0) return false;
  bool ok;
#if defined(USE_KEYBRIDGE)
  // One frame through a pipe.
  char got[8] = {};
  uint32_t len = sizeof got;
  // The send must succeed first: with p[1] still open, reading an empty pipe would block. len goes
  // in as 8 and must come back as 2.
  ok = qvcom_local_send_cmd(p[1], "ok", 2) == 0 && qvcom_local_get_cmd(p[0], got, &len) == 0 && len == 2 &&
       std::memcmp(got, "ok", 2) == 0;
#else
  // A key press and release, each with its sync record.
  simulate_key(p[1], KEY_MENU);
  input_event events[4];
  // The full-size check comes first, so that no unfilled record is examined. Records 0 and 2 are
  // the press and the release.
  ok = ::read(p[0], events, sizeof events) == static_cast<ssize_t>(sizeof events) && events[0].type == EV_KEY &&
       events[0].code == KEY_MENU && events[0].value == 1 && events[2].value == 0 && fd650_fd == -1;
#endif
  ::close(p[0]);
  ::close(p[1]);
  return ok;
#endif
}

}  // namespace

int main() {
  if (!works()) {
    std::printf("%s: unexpected result\n", LIBRARY);
    return 1;
  }
  std::printf("%s: ok\n", LIBRARY);
  return 0;
}
