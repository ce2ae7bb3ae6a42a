// The Java natives of the provisioning application: the sealed report out,
// the server's sealed reply in, and the burn flag. The class is AwrPatch in
// the sunxi build and AmlPatch in the unifykeys build.
#include "box_interface.h"
#include "build_values.h"
#include "envelope.h"
#include "provision_int.h"

#include <provision/provision.h>
#include <stb/debug_log.h>
#include <stb/export.h>
#include <stb/jni_scope.h>

#include <cJSON.h>
#include <jni.h>

#include <cstring>

#define STB_JNI_NAME2(cls, method) Java_com_pell_tavservice_Interface_##cls##_##method
#define STB_JNI_NAME(cls, method) STB_JNI_NAME2(cls, method)
#define STB_NATIVE(method) STB_JNI_NAME(STB_PROVISION_CLASS, method)

namespace stb::provision {
namespace {

constexpr int kRequestInfoLine = 30;
constexpr int kBurnFlagLine = 129;
constexpr std::size_t kMemberSize = 32;
// Shortest opened reply worth parsing.
constexpr std::size_t kReplyMin = 11;
constexpr char kStatusOk[] = "{\"status\":\"ok\"}";
constexpr char kStatusNg[] = "{\"status\":\"ng\"}";
// A framed status: 2 length bytes and one sealed block.
constexpr std::size_t kStatusFrame = kFrameHeader + kBlock;

struct JsonDoc {
  cJSON* doc;
  ~JsonDoc() { cJSON_Delete(doc); }
};

// Stores one member of the reply; a value that is not a string or does not
// fit the 32-byte buffer counts as a failed write.
bool store_member(const cJSON* member, const char* logical) {
  if (!cJSON_IsString(member) || member->valuestring == nullptr) return false;
  const std::size_t n = std::strlen(member->valuestring);
  if (n >= kMemberSize) return false;
  char value[kMemberSize] = {};
  std::memcpy(value, member->valuestring, n);
  return doPrivatePatch(logical, value) == 0;
}

int apply_reply(cJSON* reply) {
  if (cJSON_GetObjectItem(reply, "status") != nullptr) return 0;
  const cJSON* sn = cJSON_GetObjectItem(reply, "sn");
  const cJSON* mac = cJSON_GetObjectItem(reply, "mac");
  if (sn == nullptr && mac == nullptr) return -1;
  bool all_stored = true;
  if (sn != nullptr && !store_member(sn, kSerialKey)) all_stored = false;
  // The MAC goes in even when the serial did not.
  if (mac != nullptr && !store_member(mac, kMacKey)) all_stored = false;
  return all_stored ? 0 : -1;
}

}  // namespace

int take_reply(const unsigned char* frame, std::size_t size) {
  if (size < kFrameHeader) return -1;
  const std::size_t n = frame_length(frame);
  // Nothing sealed, more than the work buffer takes, or more than the array
  // holds: refused.
  if (n == 0 || n > kSealedMax || n > size - kFrameHeader) return -1;
  unsigned char sealed[kSealedMax] = {};
  std::memcpy(sealed, frame + kFrameHeader, n);
  // One byte past the largest opened text, so it is always terminated.
  unsigned char opened[kSealedMax + 1] = {};
  if (static_cast<std::size_t>(open(sealed, static_cast<int32_t>(n), opened)) < kReplyMin) return -1;
  JsonDoc reply{cJSON_Parse(reinterpret_cast<const char*>(opened))};
  if (reply.doc == nullptr) return -2;
  prepare_storage(reply.doc);
  return apply_reply(reply.doc);
}

}  // namespace stb::provision

using namespace stb::provision;

extern "C" STB_EXPORT JNIEXPORT jint JNICALL STB_NATIVE(getLocalInfo)(JNIEnv* env, jobject, jbyteArray array,
                                                                      jint kind) {
  char report[kReportSize] = {};
  unsigned char sealed[kSealedMax] = {};
  if (getLocalInfo(report, static_cast<uint32_t>(kind)) != 0) return -1;
  if (kBuild.logs_request_info) stb::debug_log("csvc", __func__, kRequestInfoLine, "requestInfo: %s ", report);
  const int32_t n = encrypt(reinterpret_cast<unsigned char*>(report), static_cast<int32_t>(std::strlen(report)), sealed);
  if (n < 1) return 0;
  // The array must take the whole frame; otherwise it stays untouched.
  if (array == nullptr || env->GetArrayLength(array) < static_cast<jsize>(kFrameHeader + n)) return -1;
  // Released in mode 0: the frame is copied back into the array.
  stb::jni::ByteElements elements(env, array);
  if (!elements) return -1;
  auto* out = reinterpret_cast<unsigned char*>(elements.get());
  put_frame_length(out, static_cast<std::size_t>(n));
  std::memcpy(out + kFrameHeader, sealed, static_cast<std::size_t>(n));
  return static_cast<jint>(kFrameHeader + n);
}

extern "C" STB_EXPORT JNIEXPORT jint JNICALL STB_NATIVE(setRemoteInfo)(JNIEnv* env, jobject, jbyteArray array) {
  if (array == nullptr) return -1;
  const jsize size = env->GetArrayLength(array);
  // Released in mode 0: the status frame written over the reply goes back.
  stb::jni::ByteElements elements(env, array);
  if (!elements) return -1;
  auto* io = reinterpret_cast<unsigned char*>(elements.get());
  int outcome = take_reply(io, static_cast<std::size_t>(size));
  // "ok" books the identity as delivered: without the flag the box would be
  // provisioned again with a second one, so a refused flag is a failed write
  // (the keys are written again on the retry).
  if (outcome == 0 && setBurnFlag() != 0) outcome = -1;

  unsigned char status[32] = {};
  std::memcpy(status, outcome == 0 ? kStatusOk : kStatusNg, sizeof kStatusOk - 1);
  unsigned char sealed[64] = {};
  const int32_t n = encrypt(status, static_cast<int32_t>(sizeof kStatusOk - 1), sealed);
  // An array too short for the status frame gets none rather than an overrun.
  if (static_cast<std::size_t>(size) >= kStatusFrame) {
    put_frame_length(io, static_cast<std::size_t>(n));
    std::memcpy(io + kFrameHeader, sealed, static_cast<std::size_t>(n));
  }
  return outcome;
}

extern "C" STB_EXPORT JNIEXPORT jint JNICALL STB_NATIVE(getBurnFlag)(JNIEnv*, jobject) {
  if (kBuild.logs_burn_flag_query) stb::debug_log("csvc", __func__, kBurnFlagLine, "getBurnFlag 000!");
  return getBurnFlag() == 0 ? 1 : 0;
}
