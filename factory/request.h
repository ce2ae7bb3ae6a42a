// The request path of the provisioning service: the body of a POST is a
// framed sealed device report; it is opened with the envelope key and read
// as this project's libraries write it (valid JSON, values escaped) or as the
// design they follow writes it (values copied verbatim, so a quote inside a
// value is possible). A report that cannot be read one way only is refused,
// never guessed at: a verbatim value holding a member separator, or a text
// that both forms read (a backslash in a value) with a different model,
// platform, csid, sn or mac. Where the two differ only in other members the
// libraries' reading is taken. Replies are framed sealed texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace stb::factory {

inline constexpr std::size_t kKeyBytes = 16;
// The largest body a box sends: a 2-byte length and 512 sealed bytes.
inline constexpr std::size_t kBodyMax = 514;

struct EnvelopeKey {
  unsigned char bytes[kKeyBytes];
};

// How a platform's chip identifiers look: hexadecimal digits, one of the
// given lengths, not all zero (an unread fuse block reads as zeros).
struct ChipForm {
  std::string platform;              // the report's "platform", e.g. "allwinner"
  std::vector<std::size_t> lengths;  // allowed counts of hexadecimal digits
};

enum class ReportForm { kJson, kVerbatim };

struct Report {
  int kind = -1;  // the "manual" digit: 0, 1 or 2
  ReportForm form = ReportForm::kJson;
  // Every field as the box holds it; "version" and "swtime" are empty for kind 2.
  std::string customer, brand, model, version, platform, chipset, swtime, csid, sn, mac;
};

enum class Verdict {
  kReport,         // a readable report with a chip identifier of its platform's form
  kNotFramed,      // no frame, a length of 0, not whole blocks, or more bytes than the frame says
  kTooLarge,       // more than kBodyMax bytes, or a frame of more than 512 sealed bytes
  kNotAReport,     // opened (wrong key, or another document) but not a device report
  kUnknownPlatform,// a report whose "platform" the service has no chip form for
  kBadChipId,      // a report whose "csid" is empty or not of its platform's form
};

struct Decoded {
  Verdict verdict = Verdict::kNotFramed;
  // Why, in a few words, for the log line ("frame says 48 sealed bytes, body
  // has 30"); empty for kReport. Values from the report are quoted and cut.
  std::string why;
  // Filled for kReport, and as far as it was read for kUnknownPlatform and
  // kBadChipId (platform, csid and model are then what the report said).
  Report report;
};

// Reads one request body. Never reads past `len`.
Decoded decode_request(const unsigned char* body, std::size_t len, const EnvelopeKey& key,
                       const std::vector<ChipForm>& forms);

// Reads an opened report text (no frame, no envelope): the step of
// decode_request after opening; exposed for tests and the fuzz target.
// Zero bytes may follow the text (the envelope's padding); anything else
// after a zero byte, or a text of more than 511 bytes, is not a box's.
// JSON counts as the libraries' only in the exact text they write.
Decoded read_report(const char* text, std::size_t len, const std::vector<ChipForm>& forms);

// A framed sealed reply carrying `text` (at most 511 bytes); empty when the
// text is empty (nothing a box would open) or too long.
std::string frame_reply(const std::string& text, const EnvelopeKey& key);

// The reply texts, values escaped. An identity: {"sn":"...","mac":"..."}.
// A refusal carries neither "sn", "mac" nor "status" (a box takes a "status"
// reply as success): {"error":"..."} with the cause, cut to fit 511 bytes.
std::string identity_text(const std::string& serial, const std::string& mac);
std::string refusal_text(const std::string& cause);

const char* verdict_name(Verdict v);

}  // namespace stb::factory
