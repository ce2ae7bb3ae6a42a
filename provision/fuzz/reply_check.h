// What a provisioning reply must do to the key storage (the sunxi build over
// the libsst stand-in), worked out from the frame independently of the
// library, and the check of one reply against it.
#pragma once

#include "envelope.h"
#include "provision_int.h"
#include "sunxi/sst.h"

#include <stb/testing/fuzz.h>

#include <cJSON.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

namespace reply_fuzz {

using namespace stb::provision;

// The entries the store holds before each reply: a member that must not be
// written leaves these.
constexpr char kOldSerial[] = "OLD-SERIAL";
constexpr char kOldMac[] = "00:00:00:00:00:01";
constexpr char kSerialEntry[] = "specialstr";
constexpr char kMacEntry[] = "mac";
constexpr char kBurnFlagEntry[] = "deviceid";

struct Outcome {
  int code = -1;
  std::string serial = kOldSerial;
  std::string mac = kOldMac;
};

inline bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A member's string if it is one, else null.
inline const char* text_of(const cJSON* member) {
  return member != nullptr && cJSON_IsString(member) ? member->valuestring : nullptr;
}

// The outcome of the opened reply `text`, given which storage writes fail.
inline Outcome expect_text(const char* text, bool serial_fails, bool mac_fails) {
  Outcome out;
  if (std::strlen(text) < 11) return out;
  struct Doc {
    cJSON* p;
    ~Doc() { cJSON_Delete(p); }
  } doc{cJSON_Parse(text)};
  if (doc.p == nullptr) {
    out.code = -2;
    return out;
  }
  if (cJSON_GetObjectItem(doc.p, "status") != nullptr) {
    out.code = 0;
    return out;
  }
  const cJSON* sn = cJSON_GetObjectItem(doc.p, "sn");
  const cJSON* mac = cJSON_GetObjectItem(doc.p, "mac");
  if (sn == nullptr && mac == nullptr) return out;
  bool all = true;
  if (sn != nullptr) {
    // A string of 1 to 31 characters fits the member buffer and is stored.
    const char* s = text_of(sn);
    const bool fits = s != nullptr && std::strlen(s) >= 1 && std::strlen(s) <= 31;
    if (fits && !serial_fails) {
      out.serial = s;
    } else {
      all = false;
    }
  }
  if (mac != nullptr) {
    // Twelve hexadecimal digits, stored as colon-joined pairs in their case.
    const char* s = text_of(mac);
    bool valid = s != nullptr && std::strlen(s) == 12;
    for (int i = 0; valid && i < 12; ++i) valid = is_hex(s[i]);
    if (valid && !mac_fails) {
      out.mac.clear();
      for (int i = 0; i < 12; i += 2) {
        if (i > 0) out.mac += ':';
        out.mac.append(s + i, 2);
      }
    } else {
      all = false;
    }
  }
  out.code = all ? 0 : -1;
  return out;
}

// The outcome of the framed reply `frame` (`size` bytes).
inline Outcome expect_frame(const unsigned char* frame, std::size_t size, bool serial_fails, bool mac_fails) {
  if (size < kFrameHeader) return {};
  const std::size_t n = frame_length(frame);
  if (n == 0 || n > kSealedMax || n > size - kFrameHeader) return {};
  unsigned char opened[kSealedMax + 1] = {};
  open(frame + kFrameHeader, static_cast<int32_t>(n), opened);
  return expect_text(reinterpret_cast<const char*>(opened), serial_fails, mac_fails);
}

inline void reset_store(bool serial_fails, bool mac_fails) {
  const std::string entries = std::string(kSerialEntry) + "=" + kOldSerial + "\n" + kMacEntry + "=" + kOldMac + "\n";
  stb::fuzz::write_box_file("/data/sst/entries", reinterpret_cast<const uint8_t*>(entries.data()), entries.size());
  std::string failing;
  if (serial_fails) failing += std::string(kSerialEntry) + "\n";
  if (mac_fails) failing += std::string(kMacEntry) + "\n";
  if (failing.empty()) {
    stb::fuzz::remove_box_file("/data/sst/fail_write");
  } else {
    stb::fuzz::write_box_file("/data/sst/fail_write", reinterpret_cast<const uint8_t*>(failing.data()), failing.size());
  }
}

// The stored value of `entry`; false when there is none.
inline bool stored(const char* entry, std::string* value) {
  char buf[128] = {};
  int len = 0;
  if (private_data_read(entry, buf, sizeof buf, &len) != 0) return false;
  *value = buf;
  return true;
}

// Hands `frame` to the library in a heap block of exactly `size` bytes (a
// read beyond it is an ASan report) and checks result and storage.
inline void check_reply(const unsigned char* frame, std::size_t size, bool serial_fails, bool mac_fails) {
  reset_store(serial_fails, mac_fails);
  const Outcome want = expect_frame(frame, size, serial_fails, mac_fails);
  std::unique_ptr<unsigned char[]> copy(new unsigned char[size]);
  if (size > 0) std::memcpy(copy.get(), frame, size);
  const int code = take_reply(copy.get(), size);
  FUZZ_CHECK(code == 0 || code == -1 || code == -2, "undocumented result %d", code);
  FUZZ_CHECK(code == want.code, "result %d, expected %d", code, want.code);
  FUZZ_CHECK(std::memcmp(copy.get(), frame, size) == 0, "the reply frame was changed");
  std::string serial;
  std::string mac;
  FUZZ_CHECK(stored(kSerialEntry, &serial) && serial == want.serial, "serial \"%s\", expected \"%s\"",
             serial.c_str(), want.serial.c_str());
  FUZZ_CHECK(stored(kMacEntry, &mac) && mac == want.mac, "MAC \"%s\", expected \"%s\"", mac.c_str(),
             want.mac.c_str());
  std::string flag;
  FUZZ_CHECK(!stored(kBurnFlagEntry, &flag), "the reply alone set the burn flag");
}

}  // namespace reply_fuzz
