// stb_check's parts: the report every check writes its lines into, the
// options, and one function per group of checks. Every check reads the
// board; none writes a key, the store or the display (unless --display).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

namespace stb::check {

inline constexpr const char kTool[] = "stb_check";

enum class Result { ok, warn, fail, skipped };
const char* result_name(Result r);

struct Line {
  std::string name;
  Result result;
  std::string evidence;
};

// The lines of one run. In text mode each line is printed as it is added,
// so a person waiting at the box (--keys) sees the checks go by.
class Report {
 public:
  explicit Report(bool stream) : stream_(stream) {}

  void add(const char* name, Result result, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
  void vadd(const char* name, Result result, const char* fmt, va_list args);

  const std::vector<Line>& lines() const { return lines_; }
  unsigned count(Result r) const;
  bool failed() const { return count(Result::fail) != 0; }

  // The summary line of the text output.
  void print_summary() const;
  // The whole run as one JSON document on standard output; false when it
  // could not be built.
  bool print_json() const;

 private:
  bool stream_;
  std::vector<Line> lines_;
};

enum class Storage { automatic, sunxi, unifykeys };

struct Options {
  unsigned keys = 0;            // --keys N: key presses to wait for
  unsigned key_timeout_s = 30;  // --timeout: how long to wait for them
  bool display = false;         // --display: the display test
  unsigned pause_ms = 1500;     // --pause: how long each display picture stays
  bool bootstrap = false;       // --bootstrap: ask the bootstrap hosts
  bool json = false;
  Storage storage = Storage::automatic;
};

// The groups, in the order they run.
void check_input(const Options& options, Report& report);
void check_panel(const Options& options, Report& report);
void check_storage(const Options& options, Report& report);
void check_properties(Report& report);
void check_hostdir(const Options& options, Report& report);

// `value` with every character but the length hidden, as the provisioning
// library logs key-storage values.
std::string masked(const std::string& value);

}  // namespace stb::check
