// The report: one line per check, as text or as one JSON document.
#include "check.h"

#include <stb/platform.h>
#include <stb/version.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace stb::check {

// Each finding passes through vadd, which formats it, stores it in lines_ and, when stream_ is
// set, prints it at once. print_summary and print_json work from the stored lines alone, so they
// belong after the last check. The words result_name returns serve three places: the printed
// column, the result field of a JSON check and the keys of the JSON summary.
const char* result_name(Result r) {
  switch (r) {
    case Result::ok:
      return "ok";
    case Result::warn:
      return "warn";
    case Result::fail:
      return "fail";
    case Result::skipped:
      return "skipped";
  }
  return "?";
}

void Report::add(const char* name, Result result, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vadd(name, result, fmt, args);
  va_end(args);
}

void Report::vadd(const char* name, Result result, const char* fmt, va_list args) {
  // Evidence longer than 1023 bytes is cut here, and the stored line carries the same cut text as
  // the printed one.
  char evidence[1024];
  std::vsnprintf(evidence, sizeof evidence, fmt, args);
  lines_.push_back({name, result, evidence});
  if (stream_) {
    std::printf("%-34s %-7s %s\n", name, result_name(result), evidence);
    // Flushed per line, so a reader on a pipe sees a finding while a later check is still waiting.
    std::fflush(stdout);
  }
}

unsigned Report::count(Result r) const {
  unsigned n = 0;
  for (const Line& line : lines_) n += line.result == r;
  return n;
}

void Report::print_summary() const {
  std::printf("%s: %u ok, %u warn, %u fail, %u skipped: %s\n", kTool, count(Result::ok), count(Result::warn),
              count(Result::fail), count(Result::skipped),
              failed() ? "the board does not give the libraries what they expect"
                       : "nothing failed");
}

namespace {

struct JsonDeleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};

}  // namespace

bool Report::print_json() const {
  cJSON* root = cJSON_CreateObject();
  if (root == nullptr) return false;
  // From here on the whole tree, with whatever has been attached to it, is freed on each return.
  const std::unique_ptr<cJSON, JsonDeleter> owner(root);
  const char* box_root = std::getenv("STB_ROOT");
  cJSON_AddStringToObject(root, "tool", kTool);
  cJSON_AddStringToObject(root, "version", STB_VERSION);
  // An STB_ROOT that is set but empty counts as unset and gives "/".
  cJSON_AddStringToObject(root, "root", box_root != nullptr && *box_root != '\0' ? box_root : "/");
  cJSON* checks = cJSON_AddArrayToObject(root, "checks");
  if (checks == nullptr) return false;
  for (const Line& line : lines_) {
    cJSON* item = cJSON_CreateObject();
    if (item == nullptr) return false;
    // Attached before it is filled, so the tree already owns the item if a later step returns
    // early.
    cJSON_AddItemToArray(checks, item);
    cJSON_AddStringToObject(item, "name", line.name.c_str());
    cJSON_AddStringToObject(item, "result", result_name(line.result));
    cJSON_AddStringToObject(item, "evidence", line.evidence.c_str());
  }
  cJSON* summary = cJSON_AddObjectToObject(root, "summary");
  if (summary == nullptr) return false;
  for (Result r : {Result::ok, Result::warn, Result::fail, Result::skipped}) {
    cJSON_AddNumberToObject(summary, result_name(r), count(r));
  }
  cJSON_AddBoolToObject(root, "passed", !failed());
  char* text = cJSON_Print(root);
  if (text == nullptr) return false;
  std::puts(text);
  cJSON_free(text);
  return true;
}

// The length survives: an 8-byte value becomes eight asterisks.
std::string masked(const std::string& value) { return std::string(value.size(), '*'); }

}  // namespace stb::check
