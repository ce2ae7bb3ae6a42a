// stb_check: does this board give the libraries what they expect? Checks
// the input device, the front panel's driver, key storage, the properties
// and files of the device report and the host directory's store, read-only,
// and prints one line per check: what, ok/warn/fail/skipped, the evidence.
#include "check.h"

#include <stb/cli.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

// Turns the whole command line into one Options value, then hands a single Report through five
// groups of checks in a fixed order: input, panel, storage, properties, host directory. A wrong
// call is refused while the arguments are parsed or the root is tested, before any check has
// touched a device. The groups share only the options and the report, and the report's failures
// decide the exit status.
constexpr stb::cli::Tool kCli{
    stb::check::kTool,
    "usage: stb_check [options]\n"
    "Checks read-only that this board gives the set-top box libraries what they\n"
    "expect; one line per check: what, ok/warn/fail/skipped, the evidence.\n"
    "Exit status 0 when no check fails, 1 when one does, 2 for a wrong call (an\n"
    "unknown option or value, or an STB_ROOT that names no folder).\n"
    "  --keys N          wait for N key presses (1..100) on the input device and say\n"
    "                    whether the key bridge's filter delivers each\n"
    "  --timeout S       how long --keys waits, in seconds (1..3600, default 30)\n"
    "  --display         show \"8888\", then the time, then clear the panel's display\n"
    "  --pause MS        how long each --display picture stays (0..10000, default 1500)\n"
    "  --bootstrap       ask each bootstrap host of the built-in list and the store once\n"
    "                    (the answer goes into no table, the store is not written)\n"
    "  --storage KIND    key storage to check: auto (default), sunxi or unifykeys\n"
    "  --json            print the results as one JSON document\n"
    "  --help, --version\n"
    "On a PC the box's paths lie under STB_ROOT (the virtual box's root).\n"};

// Reads the value after the option at argv[i] and leaves i on that value, so the caller's ++i
// lands on the next option: in "--keys 3 --json", i goes from 1 to 2 here and the loop goes on at
// 3. It relies on usage_error not returning.
unsigned number(int argc, char** argv, int& i, uint64_t min, uint64_t max) {
  const char* option = argv[i];
  if (i + 1 >= argc) stb::cli::usage_error(kCli, "%s needs a value", option);
  uint64_t v = 0;
  if (!stb::cli::parse_number(argv[++i], min, max, &v)) {
    stb::cli::usage_error(kCli, "bad value for %s (%llu..%llu): %s", option, static_cast<unsigned long long>(min),
                          static_cast<unsigned long long>(max), argv[i]);
  }
  // The narrowing loses nothing as long as max fits an unsigned; the largest that main passes is
  // 10000.
  return static_cast<unsigned>(v);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace stb::check;
  using stb::cli::is;
  Options options;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Arguments take effect in order, so "--help --nope" gets the help text while "--nope --help"
    // is refused.
    stb::cli::help_or_version(kCli, arg);
    if (is(arg, "--keys")) {
      options.keys = number(argc, argv, i, 1, 100);
    } else if (is(arg, "--timeout")) {
      options.key_timeout_s = number(argc, argv, i, 1, 3600);
    } else if (is(arg, "--display")) {
      options.display = true;
    } else if (is(arg, "--pause")) {
      options.pause_ms = number(argc, argv, i, 0, 10000);
    } else if (is(arg, "--bootstrap")) {
      options.bootstrap = true;
    } else if (is(arg, "--json")) {
      options.json = true;
    } else if (is(arg, "--storage")) {
      if (i + 1 >= argc) stb::cli::usage_error(kCli, "--storage needs a value");
      const char* kind = argv[++i];
      if (is(kind, "auto")) {
        options.storage = Storage::automatic;
      } else if (is(kind, "sunxi")) {
        options.storage = Storage::sunxi;
      } else if (is(kind, "unifykeys")) {
        options.storage = Storage::unifykeys;
      } else {
        stb::cli::usage_error(kCli, "unknown storage kind: %s", kind);
      }
    } else {
      stb::cli::usage_error(kCli, "unknown option: %s", arg);
    }
  }

#if !defined(STB_PLATFORM_ANDROID)
  // A mistyped root would fail every board check without saying why. (The
  // Android build takes the box's paths as they stand, whatever STB_ROOT.)
  if (const char* root = std::getenv("STB_ROOT"); root != nullptr && *root != '\0') {
    struct stat st{};
    const bool exists = ::stat(root, &st) == 0;
    if (!exists || !S_ISDIR(st.st_mode)) {
      // errno means something only when stat failed; for a path that exists but is no folder,
      // ENOTDIR supplies the reason.
      stb::cli::usage_error(kCli, "STB_ROOT names no folder (%s): %s", std::strerror(exists ? ENOTDIR : errno), root);
    }
  }
#endif

  // With --json the report is told not to print text, since lines ahead of the document would make
  // the output unparsable.
  Report report(!options.json);
  check_input(options, report);
  check_panel(options, report);
  check_storage(options, report);
  check_properties(report);
  check_hostdir(options, report);
  if (options.json) {
    if (!report.print_json()) stb::cli::fail(kCli, "out of memory for the JSON document");
  } else {
    report.print_summary();
  }
  // Warnings and skipped checks leave the status at 0.
  return report.failed() ? 1 : 0;
}
