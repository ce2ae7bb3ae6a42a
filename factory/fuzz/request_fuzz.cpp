// The service's request path on arbitrary bytes. The first byte chooses:
// even, the rest is a request body (decode_request under a fixed key); odd,
// the rest is an opened report text (read_report), which is also sealed by
// the reply path and decoded, so the two steps are checked against each
// other. A report read is written back in its form by a writer of this file
// and must give the text it came from.
#include "envelope.h"
#include "request.h"

#include <stb/testing/fuzz.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using namespace stb::factory;

namespace {

const EnvelopeKey kKey = {{'f', 'a', 'c', 't', 'o', 'r', 'y', '-', 'f', 'u', 'z', 'z', '-', 'k', 'e', 'y'}};
const std::vector<ChipForm> kForms = {{"allwinner", {32}}, {"am", {16, 32}}};

const char* const kKeys[] = {"customer", "manual", "brand", "model", "version", "platform",
                             "chipset",  "swtime", "csid",  "sn",    "mac"};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool hex_digits(const std::string& v) {
  for (char c : v) {
    if (!is_hex(c)) return false;
  }
  return true;
}

bool needs_escape(const std::string& v) {
  for (char c : v) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

// The report's values in member order; "version" and "swtime" left out of
// kind 2.
std::vector<std::pair<const char*, std::string>> members(const Report& r) {
  const std::string values[] = {r.customer, std::string(1, static_cast<char>('0' + r.kind)),
                                r.brand,    r.model,
                                r.version,  r.platform,
                                r.chipset,  r.swtime,
                                r.csid,     r.sn,
                                r.mac};
  std::vector<std::pair<const char*, std::string>> out;
  for (std::size_t i = 0; i < 11; ++i) {
    if (r.kind == 2 && (i == 4 || i == 7)) continue;
    out.emplace_back(kKeys[i], values[i]);
  }
  return out;
}

// What a box writes: the libraries escape quote, backslash and control
// characters (\u00xx); the original design copies values as they are.
std::string written(const Report& r) {
  std::string out = "{";
  for (const auto& [key, value] : members(r)) {
    if (out.size() > 1) out += ',';
    out += std::string("\"") + key + "\":\"";
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if (r.form == ReportForm::kVerbatim) {
        out += c;
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u < 0x20) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", u);
        out += esc;
      } else {
        out += c;
      }
    }
    out += '"';
  }
  return out + "}";
}

bool same(const Report& a, const Report& b) {
  return a.kind == b.kind && a.form == b.form && a.customer == b.customer && a.brand == b.brand &&
         a.model == b.model && a.version == b.version && a.platform == b.platform && a.chipset == b.chipset &&
         a.swtime == b.swtime && a.csid == b.csid && a.sn == b.sn && a.mac == b.mac;
}

bool same(const Decoded& a, const Decoded& b) {
  return a.verdict == b.verdict && a.why == b.why && same(a.report, b.report);
}

// What holds for any reading of `text` (the bytes up to the first zero).
void check_read(const Decoded& d, const std::string& text) {
  FUZZ_CHECK(d.verdict == Verdict::kReport || d.verdict == Verdict::kNotAReport ||
                 d.verdict == Verdict::kUnknownPlatform || d.verdict == Verdict::kBadChipId,
             "a frame verdict from a text: %s", verdict_name(d.verdict));
  FUZZ_CHECK(d.why.empty() == (d.verdict == Verdict::kReport), "%s with why \"%s\"", verdict_name(d.verdict),
             d.why.c_str());
  const Report& r = d.report;
  if (d.verdict == Verdict::kNotAReport) {
    FUZZ_CHECK(r.kind == -1 && r.platform.empty() && r.csid.empty() && r.sn.empty(), "a refused report kept values");
    return;
  }
  FUZZ_CHECK(r.kind >= 0 && r.kind <= 2, "kind %d", r.kind);
  for (const std::string* v : {&r.customer, &r.brand, &r.model, &r.platform, &r.chipset, &r.sn, &r.mac}) {
    FUZZ_CHECK(!v->empty(), "an empty value read");
  }
  FUZZ_CHECK(r.version.empty() == (r.kind == 2) && r.swtime.empty() == (r.kind == 2), "version/swtime of kind %d",
             r.kind);
  FUZZ_CHECK(r.mac.size() == 12 && hex_digits(r.mac), "mac \"%s\"", r.mac.c_str());
  FUZZ_CHECK(written(r) == text, "written back differently: %s", written(r).c_str());
  // The libraries' reading is taken only where a verbatim box would mean
  // the same identity; a verbatim reading only where JSON could not be one.
  if (r.form == ReportForm::kJson) {
    for (const std::string* v : {&r.model, &r.platform, &r.csid, &r.sn}) {
      FUZZ_CHECK(!needs_escape(*v), "a JSON reading with an escape in a keyed member");
    }
  } else {
    bool any = false;
    for (const auto& m : members(r)) {
      any = any || needs_escape(m.second);
      // Every member but the first is preceded by a separator.
      for (std::size_t k = 1; k < 11; ++k) {
        FUZZ_CHECK(m.second.find(std::string("\",\"") + kKeys[k] + "\":\"") == std::string::npos,
                   "a verbatim value holds the separator of %s", kKeys[k]);
      }
    }
    FUZZ_CHECK(any, "read verbatim though it is the libraries' JSON");
  }
  const Decoded again = read_report(text.data(), text.size(), kForms);
  FUZZ_CHECK(same(d, again), "read again differently");

  const ChipForm* form = nullptr;
  for (const ChipForm& f : kForms) {
    if (f.platform == r.platform) form = &f;
  }
  if (d.verdict == Verdict::kUnknownPlatform) {
    FUZZ_CHECK(form == nullptr, "platform %s has a form", r.platform.c_str());
    return;
  }
  FUZZ_CHECK(form != nullptr, "no form for platform %s", r.platform.c_str());
  bool length_ok = false;
  for (std::size_t n : form->lengths) length_ok = length_ok || n == r.csid.size();
  const bool good = !r.csid.empty() && hex_digits(r.csid) && length_ok &&
                    r.csid.find_first_not_of('0') != std::string::npos;
  FUZZ_CHECK(good == (d.verdict == Verdict::kReport), "csid \"%s\" judged %s", r.csid.c_str(),
             verdict_name(d.verdict));
}

std::string up_to_zero(const char* p, std::size_t n) {
  std::size_t k = 0;
  while (k < n && p[k] != '\0') ++k;
  return std::string(p, k);
}

void check_body(const uint8_t* body, std::size_t n) {
  const Decoded d = decode_request(body, n, kKey, kForms);
  Verdict frame_verdict = Verdict::kReport;  // kReport here: the frame holds
  std::size_t sealed = 0;
  if (n > kBodyMax) {
    frame_verdict = Verdict::kTooLarge;
  } else if (n < 2) {
    frame_verdict = Verdict::kNotFramed;
  } else {
    sealed = (static_cast<std::size_t>(body[0]) << 8) | body[1];
    if (sealed > 512) {
      frame_verdict = Verdict::kTooLarge;
    } else if (sealed == 0 || sealed % 16 != 0 || sealed != n - 2) {
      frame_verdict = Verdict::kNotFramed;
    }
  }
  if (frame_verdict != Verdict::kReport) {
    FUZZ_CHECK(d.verdict == frame_verdict, "frame of %zu bytes saying %zu: %s", n, sealed, verdict_name(d.verdict));
    FUZZ_CHECK(!d.why.empty(), "no why");
    return;
  }
  unsigned char opened[513] = {};
  stb::provision::open_with(kKey.bytes, body + 2, static_cast<int32_t>(sealed), opened);
  const char* text = reinterpret_cast<const char*>(opened);
  FUZZ_CHECK(same(d, read_report(text, sealed, kForms)), "decode is not the read of the opened text");
  check_read(d, up_to_zero(text, sealed));
}

void check_text(const char* text, std::size_t n) {
  const Decoded d = read_report(text, n, kForms);
  const std::string head = up_to_zero(text, n);
  bool zeros_only = true;
  for (std::size_t i = head.size(); i < n; ++i) zeros_only = zeros_only && text[i] == '\0';
  if (!zeros_only || head.empty() || head.size() > 511) {
    FUZZ_CHECK(d.verdict == Verdict::kNotAReport, "%s", verdict_name(d.verdict));
  }
  check_read(d, head);
  const std::string reply = frame_reply(std::string(text, n), kKey);
  FUZZ_CHECK(reply.empty() == (n == 0 || n > 511), "frame_reply of %zu bytes gave %zu", n, reply.size());
  if (reply.empty()) return;
  FUZZ_CHECK(reply.size() == 2 + (n + 15) / 16 * 16, "a reply of %zu bytes for %zu", reply.size(), n);
  const Decoded framed = decode_request(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), kKey, kForms);
  FUZZ_CHECK(same(d, framed), "framed: %s (%s), read: %s (%s)", verdict_name(framed.verdict), framed.why.c_str(),
             verdict_name(d.verdict), d.why.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  if ((data[0] & 1) == 0) {
    check_body(data + 1, size - 1);
  } else {
    check_text(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  return 0;
}
