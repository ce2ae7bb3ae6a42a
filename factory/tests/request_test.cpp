// The request path: the frame a body must be, the two forms a report comes
// in and where they could be read two ways, the chip identifier's form, and
// the replies as a box opens them.
#include "request.h"

#include "envelope.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace stb::factory {
namespace {

const EnvelopeKey kKey = {{'f', 'a', 'c', 't', 'o', 'r', 'y', '-', 't', 'e', 's', 't', '-', 'k', 'e', 'y'}};
const EnvelopeKey kOtherKey = {{'a', 'n', 'o', 't', 'h', 'e', 'r', '-', 'b', 'u', 'i', 'l', 'd', 'k', 'e', 'y'}};

const std::vector<ChipForm> kForms = {{"allwinner", {32}}, {"am", {16, 32}}};

// Kind 0 and kind 2 as the libraries write them (provision/report.cpp).
const std::string kKind0 =
    R"({"customer":"Pell","manual":"0","brand":"Tav","model":"TB-4K","version":"2.4.1","platform":"allwinner",)"
    R"("chipset":"h3","swtime":"1766400000","csid":"0123456789abcdef0123456789abcdef","sn":"SN0001",)"
    R"("mac":"AABBCCDDEE0F"})";
const std::string kKind2 =
    R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB-4K","platform":"allwinner","chipset":"h3",)"
    R"("csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0F"})";

std::string dump(const Report& r) {
  return "kind=" + std::to_string(r.kind) + (r.form == ReportForm::kJson ? " json" : " verbatim") +
         " customer=[" + r.customer + "] brand=[" + r.brand + "] model=[" + r.model + "] version=[" + r.version +
         "] platform=[" + r.platform + "] chipset=[" + r.chipset + "] swtime=[" + r.swtime + "] csid=[" + r.csid +
         "] sn=[" + r.sn + "] mac=[" + r.mac + "]";
}

// A frame as a box builds it: sealed, zero padded, its length in front.
std::string frame(const std::string& text, const EnvelopeKey& key = kKey) {
  std::vector<unsigned char> plain(text.begin(), text.end());
  plain.resize(text.size() + 32, 0);
  std::vector<unsigned char> sealed(plain.size());
  const int32_t n = provision::seal_with(key.bytes, plain.data(), static_cast<int32_t>(text.size()), sealed.data());
  std::string out(2, '\0');
  provision::put_frame_length(reinterpret_cast<unsigned char*>(out.data()), static_cast<std::size_t>(n));
  return out + std::string(reinterpret_cast<const char*>(sealed.data()), static_cast<std::size_t>(n));
}

Decoded decode(const std::string& body, const EnvelopeKey& key = kKey) {
  return decode_request(reinterpret_cast<const unsigned char*>(body.data()), body.size(), key, kForms);
}

Decoded read(const std::string& text) { return read_report(text.data(), text.size(), kForms); }

std::string opened(const std::string& reply) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(reply.data());
  EXPECT_EQ(reply.size() - 2, provision::frame_length(bytes));
  std::vector<unsigned char> out(reply.size() + 1, 0);
  const int32_t n = provision::open_with(kKey.bytes, bytes + 2, static_cast<int32_t>(reply.size() - 2), out.data());
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

TEST(RequestFrame, Verdicts) {
  const std::string good = frame(kKind2);
  ASSERT_EQ(194u, good.size());
  // The longest text a box writes: 511 bytes, 512 sealed, a 514-byte body.
  const std::string longest = R"({"customer":")" + std::string(511 - kKind2.size() + 4, 'P') + kKind2.substr(17);
  ASSERT_EQ(511u, longest.size());
  const struct {
    const char* name;
    std::string body;
    const char* verdict;
    const char* why;
  } cases[] = {
      {"good", good, "report", ""},
      {"largest", frame(longest), "report", ""},
      {"empty", "", "not-framed", "a 0-byte body, no frame length"},
      {"one byte", std::string(1, '\0'), "not-framed", "a 1-byte body, no frame length"},
      {"length 0", std::string(2, '\0'), "not-framed", "frame says 0 sealed bytes"},
      {"length 0, bytes after", std::string(18, '\0'), "not-framed", "frame says 0 sealed bytes"},
      {"not whole blocks", std::string("\x00\x1e", 2) + good.substr(2, 30), "not-framed",
       "frame says 30 sealed bytes, not whole 16-byte blocks"},
      {"fewer bytes than said", std::string("\x00\x30", 2) + good.substr(2, 30), "not-framed",
       "frame says 48 sealed bytes, body has 30"},
      {"truncated by a block", good.substr(0, good.size() - 16), "not-framed",
       "frame says 192 sealed bytes, body has 176"},
      {"trailing byte", good + '\0', "not-framed", "frame says 192 sealed bytes, body has 193"},
      {"515-byte body", std::string("\x02\x00", 2) + std::string(513, 'x'), "too-large",
       "a 515-byte body, more than 514"},
      {"length 528", std::string("\x02\x10", 2) + std::string(512, 'x'), "too-large",
       "frame says 528 sealed bytes, more than 512"},
      {"length 528, short body", std::string("\x02\x10", 2) + std::string(16, 'x'), "too-large",
       "frame says 528 sealed bytes, more than 512"},
      {"wrong key", frame(kKind2, kOtherKey), "not-a-report", R"(text does not begin with "{" (another key?))"},
      {"512 bytes of text", frame(longest + "}"), "not-a-report", "text of 512 bytes, a box writes at most 511"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(c.body);
    EXPECT_STREQ(c.verdict, verdict_name(d.verdict));
    EXPECT_EQ(c.why, d.why);
  }
  const Decoded d = decode(good);
  EXPECT_EQ(dump(Report{2, ReportForm::kJson, "Pell", "Tav", "TB-4K", "", "allwinner", "h3", "",
                        "0123456789abcdef0123456789abcdef", "SN0001", "AABBCCDDEE0F"}),
            dump(d.report));
}

TEST(RequestRead, BothFormsOfBothKindGroups) {
  const struct {
    const char* name;
    std::string text;
    Report want;
  } cases[] = {
      {"kind 0 as the libraries write it", kKind0,
       {0, ReportForm::kJson, "Pell", "Tav", "TB-4K", "2.4.1", "allwinner", "h3", "1766400000",
        "0123456789abcdef0123456789abcdef", "SN0001", "AABBCCDDEE0F"}},
      {"kind 1, letters as sent",
       R"({"customer":"Pell","manual":"1","brand":"Tav","model":"TB-4K","version":"2.4.1","platform":"am",)"
       R"("chipset":"s905d","swtime":"1766400000","csid":"0123456789ABCDEF","sn":"SN0002","mac":"aabbccddee0f"})",
       {1, ReportForm::kJson, "Pell", "Tav", "TB-4K", "2.4.1", "am", "s905d", "1766400000", "0123456789ABCDEF",
        "SN0002", "aabbccddee0f"}},
      {"kind 2 as the libraries write it", kKind2,
       {2, ReportForm::kJson, "Pell", "Tav", "TB-4K", "", "allwinner", "h3", "", "0123456789abcdef0123456789abcdef",
        "SN0001", "AABBCCDDEE0F"}},
      // The envelope's zero padding after the text.
      {"zero bytes after the text", kKind2 + std::string(15, '\0'),
       {2, ReportForm::kJson, "Pell", "Tav", "TB-4K", "", "allwinner", "h3", "", "0123456789abcdef0123456789abcdef",
        "SN0001", "AABBCCDDEE0F"}},
      // Escapes in members the identity is not keyed on: the libraries'
      // reading is taken, though a verbatim box would mean the backslashes.
      {"escapes outside the identity",
       R"({"customer":"Pell\u0009Ltd","manual":"2","brand":"Tav \"Q\"","model":"TB-4K","platform":"allwinner",)"
       R"("chipset":"h3","csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0F"})",
       {2, ReportForm::kJson, "Pell\tLtd", "Tav \"Q\"", "TB-4K", "", "allwinner", "h3", "",
        "0123456789abcdef0123456789abcdef", "SN0001", "AABBCCDDEE0F"}},
      {"kind 0 verbatim, quotes in the model",
       R"({"customer":"Pell","manual":"0","brand":"Tav","model":"TB "4K"","version":"2.4.1","platform":"allwinner",)"
       R"("chipset":"h3","swtime":"1766400000","csid":"0123456789abcdef0123456789abcdef","sn":"SN0001",)"
       R"("mac":"AABBCCDDEE0F"})",
       {0, ReportForm::kVerbatim, "Pell", "Tav", "TB \"4K\"", "2.4.1", "allwinner", "h3", "1766400000",
        "0123456789abcdef0123456789abcdef", "SN0001", "AABBCCDDEE0F"}},
      {"kind 2 verbatim, a quote in the serial",
       R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB-4K","platform":"am","chipset":"s905d",)"
       R"("csid":"0123456789abcdef","sn":"SN"7","mac":"AABBCCDDEE0F"})",
       {2, ReportForm::kVerbatim, "Pell", "Tav", "TB-4K", "", "am", "s905d", "", "0123456789abcdef", "SN\"7",
        "AABBCCDDEE0F"}},
      {"verbatim backslash, not a JSON escape",
       R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB\4K","platform":"allwinner","chipset":"h3",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0F"})",
       {2, ReportForm::kVerbatim, "Pell", "Tav", "TB\\4K", "", "allwinner", "h3", "",
        "0123456789abcdef0123456789abcdef", "SN0001", "AABBCCDDEE0F"}},
      // Valid JSON, but the libraries write a newline as \u000a: a verbatim
      // box wrote these two characters.
      {"verbatim backslash, an escape the libraries never write",
       R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB\n4K","platform":"allwinner","chipset":"h3",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0F"})",
       {2, ReportForm::kVerbatim, "Pell", "Tav", "TB\\n4K", "", "allwinner", "h3", "",
        "0123456789abcdef0123456789abcdef", "SN0001", "AABBCCDDEE0F"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = read(c.text);
    EXPECT_EQ("report", std::string(verdict_name(d.verdict))) << d.why;
    EXPECT_EQ("", d.why);
    EXPECT_EQ(dump(c.want), dump(d.report));
  }
}

TEST(RequestRead, NotAReport) {
  const struct {
    const char* name;
    std::string text;
    const char* why;
  } cases[] = {
      // The libraries' text for the model TB "4K" is a verbatim box's for
      // TB \"4K\": which one sent it cannot be told.
      {"model reads two ways",
       R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB \"4K\"","platform":"allwinner","chipset":"h3",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0F"})",
       R"(ambiguous: model reads "TB \"4K\"" escaped, "TB \\\"4K\\\"" verbatim)"},
      {"serial of kind 0 reads two ways",
       R"({"customer":"Pell","manual":"0","brand":"Tav","model":"TB-4K","version":"2.4.1","platform":"allwinner",)"
       R"("chipset":"h3","swtime":"1766400000","csid":"0123456789abcdef0123456789abcdef","sn":"SN\\1",)"
       R"("mac":"AABBCCDDEE0F"})",
       R"(ambiguous: sn reads "SN\\1" escaped, "SN\\\\1" verbatim)"},
      // Which of the two version separators is the box's cannot be told.
      {"a value holds the next separator",
       R"({"customer":"Pell","manual":"0","brand":"Tav","model":"4K"","version":"x","version":"2.4.1",)"
       R"("platform":"allwinner","chipset":"h3","swtime":"1766400000","csid":"0123456789abcdef0123456789abcdef",)"
       R"("sn":"SN0001","mac":"AABBCCDDEE0F"})",
       R"(ambiguous: a value holds the separator of "version")"},
      // Only one split fits, but only if the first mac separator is the
      // model's: still a guess.
      {"a value holds a later member's separator",
       R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB"","mac":"x","platform":"allwinner",)"
       R"("chipset":"h3","csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0F"})",
       R"(ambiguous: a value holds the separator of "mac")"},
      {"separators overlap",
       R"({"customer":"Pell","manual":"2","brand":","model":"TB"","platform":"allwinner",)"
       R"("chipset":"h3","csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0F"})",
       "ambiguous: member separators overlap"},
      // Not JSON (the model's quote); read as kind 2, its model would be
      // `TB"","version":"2.4.1` and its chipset `h3","swtime":"1766400000`.
      {"manual 2 with the members of kind 0, verbatim",
       R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB"","version":"2.4.1","platform":"allwinner",)"
       R"("chipset":"h3","swtime":"1766400000","csid":"0123456789abcdef0123456789abcdef","sn":"SN0001",)"
       R"("mac":"AABBCCDDEE0F"})",
       R"(manual "2" with the 11 members of kinds 0 and 1)"},
      {"missing member, verbatim",
       R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB"","platform":"allwinner",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0F"})",
       R"("csid" where "chipset" belongs)"},
      {"missing member",
       R"({"customer":"Pell","manual":"0","brand":"Tav","model":"TB-4K","version":"2.4.1","platform":"allwinner",)"
       R"("chipset":"h3","csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0F"})",
       R"("csid" where "swtime" belongs)"},
      {"missing last member",
       R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB-4K","platform":"allwinner","chipset":"h3",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":"SN0001"})",
       R"(no "mac")"},
      {"out of order",
       R"({"customer":"Pell","manual":"2","model":"TB-4K","brand":"Tav","platform":"allwinner","chipset":"h3",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0F"})",
       R"("model" where "brand" belongs)"},
      {"extra member at the end", kKind2.substr(0, kKind2.size() - 1) + R"(,"extra":"1"})",
       R"(extra member "extra")"},
      {"unknown member inside",
       R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB-4K","board":"x","platform":"allwinner",)"
       R"("chipset":"h3","csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0F"})",
       R"(unexpected member "board")"},
      // cJSON would hand out the first of two; neither is trusted.
      {"a member twice",
       R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB-4K","platform":"allwinner","chipset":"h3",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","sn":"SN0002","mac":"AABBCCDDEE0F"})",
       R"(a second "sn")"},
      {"empty value",
       R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB-4K","platform":"allwinner","chipset":"h3",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":"","mac":"AABBCCDDEE0F"})",
       R"(empty "sn")"},
      {"empty value, verbatim",
       R"({"customer":"Pell","manual":"2","brand":"","model":"TB "4K"","platform":"allwinner","chipset":"h3",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0F"})",
       R"(empty "brand")"},
      {"empty platform",
       R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB-4K","platform":"","chipset":"h3",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0F"})",
       R"(empty "platform")"},
      {"mac of 11 digits",
       R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB-4K","platform":"allwinner","chipset":"h3",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0"})",
       R"(mac "AABBCCDDEE0" is not 12 hexadecimal digits)"},
      {"mac in colon form",
       R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB-4K","platform":"allwinner","chipset":"h3",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AA:BB:CC:DD:EE:0F"})",
       R"(mac "AA:BB:CC:DD:EE:0F" is not 12 hexadecimal digits)"},
      {"mac not hexadecimal, verbatim",
       R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB "4K"","platform":"allwinner","chipset":"h3",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0G"})",
       R"(mac "AABBCCDDEE0G" is not 12 hexadecimal digits)"},
      {"manual 2 with the members of kind 0",
       R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB-4K","version":"2.4.1","platform":"allwinner",)"
       R"("chipset":"h3","swtime":"1766400000","csid":"0123456789abcdef0123456789abcdef","sn":"SN0001",)"
       R"("mac":"AABBCCDDEE0F"})",
       R"(manual "2" with the 11 members of kinds 0 and 1)"},
      {"manual 1 with the members of kind 2",
       R"({"customer":"Pell","manual":"1","brand":"Tav","model":"TB-4K","platform":"allwinner","chipset":"h3",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0F"})",
       R"(manual "1" with the 9 members of kind 2)"},
      {"manual 1 with the members of kind 2, verbatim",
       R"({"customer":"Pell","manual":"1","brand":"Tav","model":"TB "4K"","platform":"allwinner","chipset":"h3",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0F"})",
       R"(manual "1" with the 9 members of kind 2)"},
      {"manual 3",
       R"({"customer":"Pell","manual":"3","brand":"Tav","model":"TB-4K","platform":"allwinner","chipset":"h3",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0F"})",
       R"(manual "3" is not 0, 1 or 2)"},
      {"manual a number",
       R"({"customer":"Pell","manual":2,"brand":"Tav","model":"TB-4K","platform":"allwinner","chipset":"h3",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0F"})",
       R"("manual" is not a string)"},
      {"serial a number",
       R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB-4K","platform":"allwinner","chipset":"h3",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":1,"mac":"AABBCCDDEE0F"})",
       R"("sn" is not a string)"},
      {"white space between members",
       R"({"customer":"Pell", "manual":"2","brand":"Tav","model":"TB-4K","platform":"allwinner","chipset":"h3",)"
       R"("csid":"0123456789abcdef0123456789abcdef","sn":"SN0001","mac":"AABBCCDDEE0F"})",
       "JSON, but not as a box writes it (white space, or escapes a box does not use)"},
      {"a status reply", R"({"status":"ok"})", R"(no "manual")"},
      {"a JSON array", "[1,2]", R"(text does not begin with "{" (another key?))"},
      {"JSON text", R"({"manual":"2"})", R"("manual" where "customer" belongs)"},
      {"neither form", R"({"customer":"Pell","manual":"2"})" + std::string("x"),
       "neither JSON nor the fixed layout of a report"},
      {"empty", "", "empty text"},
      {"a zero byte inside", kKind2 + std::string(1, '\0') + "x", "a zero byte at 177 inside the text"},
      {"512 bytes", std::string(1, '{') + std::string(511, 'x'), "text of 512 bytes, a box writes at most 511"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = read(c.text);
    EXPECT_EQ("not-a-report", std::string(verdict_name(d.verdict)));
    EXPECT_EQ(c.why, d.why);
  }
}

TEST(RequestRead, ChipIdentifierForms) {
  const std::string head = R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB-4K","platform":")";
  const struct {
    const char* name;
    std::string platform, csid;
    const char* verdict;
    const char* why;
  } cases[] = {
      {"allwinner 32 digits", "allwinner", "0123456789abcdef0123456789abcdef", "report", ""},
      {"upper case, kept as sent", "allwinner", "0123456789ABCDEF0123456789ABCDEF", "report", ""},
      {"am 16 digits", "am", "000000000000000f", "report", ""},
      {"am 32 digits", "am", "0123456789abcdef0123456789abcdef", "report", ""},
      {"one digit short", "allwinner", "0123456789abcdef0123456789abcde", "bad-chip-id",
       R"(csid of 31 digits, platform "allwinner" takes 32)"},
      {"between the lengths", "am", "0123456789abcdef0123", "bad-chip-id",
       R"(csid of 20 digits, platform "am" takes 16 or 32)"},
      {"not hexadecimal", "allwinner", "0123456789abcdeg0123456789abcdef", "bad-chip-id",
       R"(csid "0123456789abcdeg0123456789abcdef" is not hexadecimal)"},
      {"all zeros", "am", "0000000000000000", "bad-chip-id", "csid is all zeros (an unread fuse block)"},
      {"empty", "allwinner", "", "bad-chip-id", "empty csid"},
      {"unknown platform", "rockchip", "0123456789abcdef", "unknown-platform",
       R"(no chip form for platform "rockchip")"},
      {"platform in another case", "AM", "0123456789abcdef", "unknown-platform",
       R"(no chip form for platform "AM")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = read(head + c.platform + R"(","chipset":"h3","csid":")" + c.csid +
                           R"(","sn":"SN0001","mac":"AABBCCDDEE0F"})");
    EXPECT_STREQ(c.verdict, verdict_name(d.verdict));
    EXPECT_EQ(c.why, d.why);
    EXPECT_EQ(dump(Report{2, ReportForm::kJson, "Pell", "Tav", "TB-4K", "", c.platform, "h3", "", c.csid, "SN0001",
                          "AABBCCDDEE0F"}),
              dump(d.report));
  }
  // A verbatim report is judged the same way and kept as far as it was read.
  const Decoded d = read(R"({"customer":"Pell","manual":"2","brand":"Tav","model":"TB "4K"","platform":"rockchip",)"
                         R"("chipset":"rk3328","csid":"0123","sn":"SN0001","mac":"AABBCCDDEE0F"})");
  EXPECT_EQ(Verdict::kUnknownPlatform, d.verdict);
  EXPECT_EQ(dump(Report{2, ReportForm::kVerbatim, "Pell", "Tav", "TB \"4K\"", "", "rockchip", "rk3328", "", "0123",
                        "SN0001", "AABBCCDDEE0F"}),
            dump(d.report));
}

TEST(RequestReply, FramesOpenToTheirText) {
  const std::string status = R"({"status":"ok"})";
  const std::string longest(511, 'r');
  const struct {
    std::string text;
    std::size_t sealed;
  } cases[] = {{status, 16}, {std::string(16, 'r'), 16}, {std::string(17, 'r'), 32}, {longest, 512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    const std::string reply = frame_reply(c.text, kKey);
    ASSERT_EQ(2 + c.sealed, reply.size());
    EXPECT_EQ(c.text, opened(reply));
  }
  EXPECT_EQ(std::string("\x00\x10", 2), frame_reply(status, kKey).substr(0, 2));
  EXPECT_EQ("", frame_reply(longest + "r", kKey));
  EXPECT_EQ("", frame_reply("", kKey));

  // The request path reads what the reply path seals.
  const Decoded d = decode(frame_reply(kKind0, kKey));
  EXPECT_EQ(Verdict::kReport, d.verdict) << d.why;
  EXPECT_EQ("SN0001", d.report.sn);
}

TEST(RequestReply, Texts) {
  EXPECT_EQ(R"({"sn":"TB0000000001","mac":"02A0B0000010"})", identity_text("TB0000000001", "02A0B0000010"));
  EXPECT_EQ(R"({"sn":"a\"b\\","mac":"\u000a"})", identity_text("a\"b\\", "\n"));
  EXPECT_EQ(R"({"error":"unknown platform"})", refusal_text("unknown platform"));

  // A cause is the box's text at times; whatever it holds, the reply is one
  // member, "error", which a box never takes for success.
  const std::string causes[] = {
      R"(csid "x","status":"ok","sn":"1)",
      std::string(600, '"'),
      std::string(300, '\x01'),
      [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "\xc3\xa9";  // e acute
        return s;
      }(),
  };
  for (const std::string& cause : causes) {
    SCOPED_TRACE(cause.substr(0, 20));
    const std::string text = refusal_text(cause);
    EXPECT_LE(text.size(), 511u);
    cJSON* doc = cJSON_Parse(text.c_str());
    ASSERT_NE(nullptr, doc) << text;
    ASSERT_NE(nullptr, doc->child);
    EXPECT_STREQ("error", doc->child->string);
    EXPECT_EQ(nullptr, doc->child->next);
    ASSERT_TRUE(cJSON_IsString(doc->child));
    const std::string kept = doc->child->valuestring;
    EXPECT_EQ(cause.substr(0, kept.size()), kept) << "a prefix of the cause";
    if (cause.size() > 100) {
      EXPECT_GT(kept.size(), 80u) << "cut no shorter than it must be";
    }
    if (static_cast<unsigned char>(cause[0]) == 0xc3) {
      EXPECT_EQ(0u, kept.size() % 2) << "a character cut in two";
    }
    cJSON_Delete(doc);
  }
}

}  // namespace
}  // namespace stb::factory
