// The request path: frame checks, the envelope, and the two ways a box
// writes its report. See request.h for what each verdict means.
#include "request.h"

#include "envelope.h"

#include <cJSON.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace stb::factory {
namespace {

namespace env = stb::provision;

static_assert(kKeyBytes == env::kBlock, "the envelope key is one AES block");
static_assert(kBodyMax == env::kFrameMax, "a body is at most one frame");

// The longest text a box seals and the longest reply a box opens whole: one
// byte of its 512-byte buffer stays the terminator.
constexpr std::size_t kTextMax = env::kSealedMax - 1;

enum Field { kCustomer, kManual, kBrand, kModel, kVersion, kPlatform, kChipset, kSwtime, kCsid, kSn, kMac };

struct FieldDef {
  const char* key;
  std::string Report::*member;  // null for "manual", which is Report::kind
  // The service keys an identity on these; a report whose two readings
  // differ in one of them is refused rather than read one way.
  bool matters;
};

constexpr FieldDef kDefs[] = {
    {"customer", &Report::customer, false}, {"manual", nullptr, true},        {"brand", &Report::brand, false},
    {"model", &Report::model, true},        {"version", &Report::version, false},
    {"platform", &Report::platform, true},  {"chipset", &Report::chipset, false},
    {"swtime", &Report::swtime, false},     {"csid", &Report::csid, true},
    {"sn", &Report::sn, true},              {"mac", &Report::mac, true},
};

// The members a kind carries, in the order the box writes them.
struct Layout {
  bool is_short;  // kind 2
  std::size_t count;
  Field fields[11];
};

constexpr Layout kFull = {
    false, 11, {kCustomer, kManual, kBrand, kModel, kVersion, kPlatform, kChipset, kSwtime, kCsid, kSn, kMac}};
constexpr Layout kShort = {true, 9, {kCustomer, kManual, kBrand, kModel, kPlatform, kChipset, kCsid, kSn, kMac}};

const Layout& layout_of(int kind) { return kind == 2 ? kShort : kFull; }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// A value for the log line: quoted, bytes outside printable ASCII as \xNN,
// cut after 40 bytes (a report value is the box's, not ours).
std::string shown(std::string_view v) {
  constexpr std::size_t kShown = 40;
  std::string out = "\"";
  for (std::size_t i = 0; i < v.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += format("\\x%02x", c);
    }
  }
  if (v.size() > kShown) out += "...";
  return out + "\"";
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(std::string_view v) {
  for (char c : v) {
    if (!is_hex(c)) return false;
  }
  return true;
}

// One value escaped as the libraries escape it (provision/report.cpp):
// quote and backslash with a backslash, control characters as \u00xx.
void put_escaped(std::string& out, unsigned char c) {
  if (c == '"' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c < 0x20) {
    out += format("\\u%04x", c);
  } else {
    out += static_cast<char>(c);
  }
}

void put_escaped(std::string& out, std::string_view v) {
  for (char c : v) put_escaped(out, static_cast<unsigned char>(c));
}

std::string value_of(const Report& r, Field f) {
  if (f == kManual) return std::string(1, static_cast<char>('0' + r.kind));
  return r.*kDefs[f].member;
}

void set_value(Report& r, Field f, std::string_view v) {
  if (f == kManual) {
    r.kind = v[0] - '0';
  } else {
    r.*kDefs[f].member = std::string(v);
  }
}

// The text the libraries write for the report's values.
std::string libraries_text(const Report& r) {
  const Layout& layout = layout_of(r.kind);
  std::string out = "{";
  for (std::size_t i = 0; i < layout.count; ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += kDefs[layout.fields[i]].key;
    out += "\":\"";
    put_escaped(out, value_of(r, layout.fields[i]));
    out += '"';
  }
  return out + "}";
}

// Why a value cannot be the box's, or "" when it can. A box writes no empty
// value; the chip identifier is the exception only because an empty one is
// judged with its form (kBadChipId), not as a broken report.
std::string value_fault(Field f, std::string_view v, const Layout& layout) {
  if (f == kManual) {
    if (v == "0" || v == "1") {
      return layout.is_short ? format("manual %s with the 9 members of kind 2", shown(v).c_str()) : "";
    }
    if (v == "2") return layout.is_short ? "" : "manual \"2\" with the 11 members of kinds 0 and 1";
    return format("manual %s is not 0, 1 or 2", shown(v).c_str());
  }
  if (f == kCsid) return "";
  if (v.empty()) return format("empty \"%s\"", kDefs[f].key);
  if (f == kMac && (v.size() != 12 || !all_hex(v))) {
    return format("mac %s is not 12 hexadecimal digits", shown(v).c_str());
  }
  return "";
}

enum class Outcome {
  kRead,       // a report
  kNotJson,    // not JSON at all: the verbatim reading decides
  kNotTheirs,  // a report's members, but not the exact text the libraries write
  kRefused,    // JSON that is not a report, or a report with a value no box writes
};

struct Reading {
  Outcome outcome = Outcome::kRefused;
  Report report;
  std::string why;
  bool split = false;  // verbatim: the text fits the layout, a value is at fault
};

int layout_index(const Layout& layout, const char* name) {
  for (std::size_t i = 0; i < layout.count; ++i) {
    if (std::strcmp(kDefs[layout.fields[i]].key, name) == 0) return static_cast<int>(i);
  }
  return -1;
}

bool names_match(const cJSON* first, const Layout& layout) {
  std::size_t i = 0;
  for (const cJSON* m = first; m != nullptr; m = m->next, ++i) {
    if (i >= layout.count || std::strcmp(m->string, kDefs[layout.fields[i]].key) != 0) return false;
  }
  return i == layout.count;
}

struct JsonDoc {
  cJSON* doc;
  ~JsonDoc() { cJSON_Delete(doc); }
};

Reading refused(Outcome outcome, std::string why) {
  Reading out;
  out.outcome = outcome;
  out.why = std::move(why);
  return out;
}

// The libraries' form. JSON that is not a report's object is refused here
// whatever a verbatim reading might make of it: that reading would need
// separators inside values, against what the JSON says. Only the exact text
// the libraries write for the values counts as theirs (no white space, no
// escapes but theirs); other JSON with a report's members was not written by
// them, and the verbatim reading decides it.
Reading read_json(const std::string& t) {
  JsonDoc json{cJSON_ParseWithOpts(t.c_str(), nullptr, 1)};
  if (json.doc == nullptr) return refused(Outcome::kNotJson, "neither JSON nor the fixed layout of a report");
  if (!cJSON_IsObject(json.doc)) return refused(Outcome::kRefused, "JSON but not an object");
  const cJSON* manual = cJSON_GetObjectItemCaseSensitive(json.doc, "manual");
  if (manual == nullptr) return refused(Outcome::kRefused, "no \"manual\"");
  if (!cJSON_IsString(manual)) return refused(Outcome::kRefused, "\"manual\" is not a string");
  const std::string_view digit = manual->valuestring;
  if (digit != "0" && digit != "1" && digit != "2") {
    return refused(Outcome::kRefused, format("manual %s is not 0, 1 or 2", shown(digit).c_str()));
  }
  const Layout& layout = layout_of(digit[0] - '0');
  const Layout& other = layout.is_short ? kFull : kShort;
  const cJSON* first = json.doc->child;
  if (names_match(first, other)) return refused(Outcome::kRefused, value_fault(kManual, digit, other));
  std::size_t i = 0;
  for (const cJSON* m = first; m != nullptr; m = m->next, ++i) {
    if (i >= layout.count) return refused(Outcome::kRefused, format("extra member %s", shown(m->string).c_str()));
    const char* want = kDefs[layout.fields[i]].key;
    if (std::strcmp(m->string, want) == 0) continue;
    const int at = layout_index(layout, m->string);
    if (at < 0) return refused(Outcome::kRefused, format("unexpected member %s", shown(m->string).c_str()));
    if (static_cast<std::size_t>(at) < i) return refused(Outcome::kRefused, format("a second \"%s\"", m->string));
    return refused(Outcome::kRefused, format("\"%s\" where \"%s\" belongs", m->string, want));
  }
  if (i < layout.count) return refused(Outcome::kRefused, format("no \"%s\"", kDefs[layout.fields[i]].key));
  Reading out;
  i = 0;
  for (const cJSON* m = first; m != nullptr; m = m->next, ++i) {
    const Field f = layout.fields[i];
    if (!cJSON_IsString(m)) return refused(Outcome::kRefused, format("\"%s\" is not a string", kDefs[f].key));
    std::string fault = value_fault(f, m->valuestring, layout);
    if (!fault.empty()) return refused(Outcome::kRefused, std::move(fault));
    set_value(out.report, f, m->valuestring);
  }
  out.report.form = ReportForm::kJson;
  if (libraries_text(out.report) != t) {
    return refused(Outcome::kNotTheirs,
                   "JSON, but not as a box writes it (white space, or escapes a box does not use)");
  }
  out.outcome = Outcome::kRead;
  return out;
}

// The original design's form: the fixed text of a layout around values that
// may hold anything but a zero byte. A value that holds a member's separator
// (`","model":"`) is refused, not split around: whether that separator is
// the box's or the value's is a guess, even where only one split fits the
// layout (a kind 2 model of `4K","version":"1` fits the kind 0 layout too).
// With no separator inside a value, the text splits one way at most.
Reading read_verbatim(const std::string& t) {
  constexpr std::string_view kOpen = "{\"customer\":\"", kClose = "\"}";
  if (t.size() < kOpen.size() + kClose.size() || t.compare(0, kOpen.size(), kOpen) != 0 ||
      t.compare(t.size() - kClose.size(), kClose.size(), kClose) != 0) {
    return refused(Outcome::kRefused, "neither JSON nor the fixed layout of a report");
  }
  // Every separator of any member in the values' part of the text, in order.
  const std::size_t end = t.size() - kClose.size();
  struct Cut {
    std::size_t at, len;
    Field field;
  };
  std::vector<Cut> cuts;
  for (std::size_t at = t.find("\",\"", kOpen.size()); at != std::string::npos && at < end;
       at = t.find("\",\"", at + 1)) {
    for (std::size_t f = kManual; f <= kMac; ++f) {
      const std::size_t key_len = std::strlen(kDefs[f].key);
      const std::size_t len = 3 + key_len + 3;
      if (at + len <= end && t.compare(at + 3, key_len, kDefs[f].key) == 0 &&
          t.compare(at + 3 + key_len, 3, "\":\"") == 0) {
        if (!cuts.empty() && cuts.back().at + cuts.back().len > at) {
          return refused(Outcome::kRefused, "ambiguous: member separators overlap");
        }
        cuts.push_back({at, len, static_cast<Field>(f)});
      }
    }
  }
  std::vector<Field> seen;
  for (const Cut& c : cuts) {
    for (Field f : seen) {
      if (f == c.field) {
        return refused(Outcome::kRefused,
                       format("ambiguous: a value holds the separator of \"%s\"", kDefs[c.field].key));
      }
    }
    seen.push_back(c.field);
  }
  auto value = [&](std::size_t i) {
    const std::size_t from = i == 0 ? kOpen.size() : cuts[i - 1].at + cuts[i - 1].len;
    const std::size_t to = i < cuts.size() ? cuts[i].at : end;
    return std::string_view(t).substr(from, to - from);
  };
  // The kind's layout, so that a missing or extra member is named against
  // the members the box says it wrote.
  const bool says_short = !cuts.empty() && cuts[0].field == kManual && value(1) == "2";
  const bool is_short = cuts.size() == kShort.count - 1 || (cuts.size() != kFull.count - 1 && says_short);
  const Layout& layout = is_short ? kShort : kFull;
  for (std::size_t i = 1; i < layout.count; ++i) {
    const Field want = layout.fields[i];
    if (i > cuts.size()) return refused(Outcome::kRefused, format("no \"%s\"", kDefs[want].key));
    const Field got = cuts[i - 1].field;
    if (got == want) continue;
    if (layout_index(layout, kDefs[got].key) < 0) {
      return refused(Outcome::kRefused, format("unexpected member %s", shown(kDefs[got].key).c_str()));
    }
    return refused(Outcome::kRefused, format("\"%s\" where \"%s\" belongs", kDefs[got].key, kDefs[want].key));
  }
  if (cuts.size() >= layout.count) {
    const char* extra = kDefs[cuts[layout.count - 1].field].key;
    return refused(Outcome::kRefused, format("extra member %s", shown(extra).c_str()));
  }
  Reading out;
  out.split = true;
  for (std::size_t i = 0; i < layout.count; ++i) {
    out.why = value_fault(layout.fields[i], value(i), layout);
    if (!out.why.empty()) return out;
    set_value(out.report, layout.fields[i], value(i));
  }
  out.report.form = ReportForm::kVerbatim;
  out.outcome = Outcome::kRead;
  return out;
}

// The first member a service keys on that the two readings disagree about.
const FieldDef* differing(const Report& a, const Report& b) {
  if (a.kind != b.kind) return &kDefs[kManual];
  for (const FieldDef& def : kDefs) {
    if (def.matters && def.member != nullptr && a.*def.member != b.*def.member) return &def;
  }
  return nullptr;
}

void judge_chip(Decoded& d, const std::vector<ChipForm>& forms) {
  const Report& r = d.report;
  const ChipForm* form = nullptr;
  for (const ChipForm& f : forms) {
    if (f.platform == r.platform) {
      form = &f;
      break;
    }
  }
  if (form == nullptr) {
    d.verdict = Verdict::kUnknownPlatform;
    d.why = format("no chip form for platform %s", shown(r.platform).c_str());
    return;
  }
  d.verdict = Verdict::kBadChipId;
  if (r.csid.empty()) {
    d.why = "empty csid";
    return;
  }
  if (!all_hex(r.csid)) {
    d.why = format("csid %s is not hexadecimal", shown(r.csid).c_str());
    return;
  }
  bool length_ok = false;
  std::string lengths;
  for (std::size_t n : form->lengths) {
    length_ok = length_ok || n == r.csid.size();
    lengths += (lengths.empty() ? "" : " or ") + std::to_string(n);
  }
  if (!length_ok) {
    d.why = format("csid of %zu digits, platform %s takes %s", r.csid.size(), shown(r.platform).c_str(),
                   lengths.empty() ? "none" : lengths.c_str());
    return;
  }
  if (r.csid.find_first_not_of('0') == std::string::npos) {
    d.why = "csid is all zeros (an unread fuse block)";
    return;
  }
  d.verdict = Verdict::kReport;
  d.why.clear();
}

Decoded refuse(Verdict v, std::string why) {
  Decoded d;
  d.verdict = v;
  d.why = std::move(why);
  return d;
}

}  // namespace

Decoded decode_request(const unsigned char* body, std::size_t len, const EnvelopeKey& key,
                       const std::vector<ChipForm>& forms) {
  if (len > kBodyMax) return refuse(Verdict::kTooLarge, format("a %zu-byte body, more than %zu", len, kBodyMax));
  if (len < env::kFrameHeader) return refuse(Verdict::kNotFramed, format("a %zu-byte body, no frame length", len));
  const std::size_t n = env::frame_length(body);
  if (n > env::kSealedMax) {
    return refuse(Verdict::kTooLarge, format("frame says %zu sealed bytes, more than %zu", n, env::kSealedMax));
  }
  if (n == 0) return refuse(Verdict::kNotFramed, "frame says 0 sealed bytes");
  if (n % env::kBlock != 0) {
    return refuse(Verdict::kNotFramed, format("frame says %zu sealed bytes, not whole 16-byte blocks", n));
  }
  if (n != len - env::kFrameHeader) {
    return refuse(Verdict::kNotFramed,
                  format("frame says %zu sealed bytes, body has %zu", n, len - env::kFrameHeader));
  }
  unsigned char opened[env::kSealedMax + 1] = {};
  env::open_with(key.bytes, body + env::kFrameHeader, static_cast<int32_t>(n), opened);
  return read_report(reinterpret_cast<const char*>(opened), n, forms);
}

Decoded read_report(const char* text, std::size_t len, const std::vector<ChipForm>& forms) {
  if (len == 0) return refuse(Verdict::kNotAReport, "empty text");
  // Opened under another key, a body is noise: say so before its details.
  if (text[0] != '{' && text[0] != '\0') {
    return refuse(Verdict::kNotAReport, "text does not begin with \"{\" (another key?)");
  }
  const char* zero = static_cast<const char*>(std::memchr(text, '\0', len));
  const std::size_t n = zero == nullptr ? len : static_cast<std::size_t>(zero - text);
  for (std::size_t i = n; i < len; ++i) {
    if (text[i] != '\0') return refuse(Verdict::kNotAReport, format("a zero byte at %zu inside the text", n));
  }
  if (n == 0) return refuse(Verdict::kNotAReport, "empty text");
  if (n > kTextMax) {
    return refuse(Verdict::kNotAReport, format("text of %zu bytes, a box writes at most %zu", n, kTextMax));
  }
  const std::string t(text, n);
  Reading json = read_json(t);
  if (json.outcome == Outcome::kRefused) return refuse(Verdict::kNotAReport, std::move(json.why));
  Reading verbatim = read_verbatim(t);

  Decoded d;
  if (json.outcome == Outcome::kRead) {
    // The same text from a box of this project (escaped) and from a box of
    // the original design (verbatim, a backslash in a value): nothing in it
    // says which. A member the identity is keyed on is not guessed at; the
    // others are only logged, and the libraries' reading is taken.
    if (verbatim.outcome == Outcome::kRead) {
      if (const FieldDef* f = differing(json.report, verbatim.report)) {
        const auto field = static_cast<Field>(f - kDefs);
        return refuse(Verdict::kNotAReport,
                      format("ambiguous: %s reads %s escaped, %s verbatim", f->key,
                             shown(value_of(json.report, field)).c_str(),
                             shown(value_of(verbatim.report, field)).c_str()));
      }
    }
    d.report = std::move(json.report);
  } else if (verbatim.outcome == Outcome::kRead) {
    d.report = std::move(verbatim.report);
  } else {
    // A value's fault in the one split there is says the most; failing
    // that, JSON of a report's members says more than "not in the layout".
    const bool theirs_why = json.outcome == Outcome::kNotTheirs && !verbatim.split;
    return refuse(Verdict::kNotAReport, theirs_why ? json.why : verbatim.why);
  }
  judge_chip(d, forms);
  return d;
}

std::string frame_reply(const std::string& text, const EnvelopeKey& key) {
  if (text.empty() || text.size() > kTextMax) return "";
  // The text, its zero padding, and the block seal clears after a text of
  // whole blocks.
  unsigned char plain[env::kSealedMax + env::kBlock] = {};
  std::memcpy(plain, text.data(), text.size());
  unsigned char sealed[env::kSealedMax] = {};
  const int32_t n = env::seal_with(key.bytes, plain, static_cast<int32_t>(text.size()), sealed);
  std::string out(env::kFrameHeader + static_cast<std::size_t>(n), '\0');
  auto* frame = reinterpret_cast<unsigned char*>(out.data());
  env::put_frame_length(frame, static_cast<std::size_t>(n));
  std::memcpy(frame + env::kFrameHeader, sealed, static_cast<std::size_t>(n));
  return out;
}

std::string identity_text(const std::string& serial, const std::string& mac) {
  std::string out = "{\"sn\":\"";
  put_escaped(out, serial);
  out += "\",\"mac\":\"";
  put_escaped(out, mac);
  return out + "\"}";
}

std::string refusal_text(const std::string& cause) {
  constexpr std::string_view kOpen = "{\"error\":\"", kClose = "\"}";
  std::string out(kOpen);
  // Whole characters only: an escape or a UTF-8 sequence is never cut.
  std::size_t i = 0;
  while (i < cause.size()) {
    std::size_t end = i + 1;
    if (static_cast<unsigned char>(cause[i]) >= 0xc0) {
      while (end < cause.size() && (static_cast<unsigned char>(cause[end]) & 0xc0) == 0x80) ++end;
    }
    std::string piece;
    for (std::size_t k = i; k < end; ++k) put_escaped(piece, static_cast<unsigned char>(cause[k]));
    if (out.size() + piece.size() + kClose.size() > kTextMax) break;
    out += piece;
    i = end;
  }
  out += kClose;
  return out;
}

const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::kReport:
      return "report";
    case Verdict::kNotFramed:
      return "not-framed";
    case Verdict::kTooLarge:
      return "too-large";
    case Verdict::kNotAReport:
      return "not-a-report";
    case Verdict::kUnknownPlatform:
      return "unknown-platform";
    case Verdict::kBadChipId:
      return "bad-chip-id";
  }
  return "?";
}

}  // namespace stb::factory
