// factory_line: runs the factory line (factory_line.h) against a service
// already running on loopback, prints what came back and the checks.
//
//   factory_line --key-hex HEX --port N [--port N ...] [--boxes N] [--lines N]
//                [--seed N] [--aw-prefix P] [--am-prefix P] [--pool FIRST-LAST]
#include "factory_line.h"

#include <stb/cli.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

// The defaults quoted in this text are kept elsewhere: boxes, lines and seed in Options, the
// prefixes and the pool in ServiceSetup. A default changed there has to be changed here too.
constexpr stb::cli::Tool kTool{
    "factory_line",
    "usage: factory_line --key-hex HEX --port N [--port N ...] [--boxes N] [--lines N] [--seed N]\n"
    "                    [--aw-prefix P] [--am-prefix P] [--pool FIRST-LAST]\n"
    "  --key-hex HEX     the envelope key, 32 hexadecimal digits\n"
    "  --port N          a port of the service on 127.0.0.1 (once per instance)\n"
    "  --boxes N         virtual boxes (default 200), --lines N parallel lines (default 8)\n"
    "  --seed N          the run's chips and choices (default 1)\n"
    "  --aw-prefix P     serial prefix of TB-H3 (default TAV-AW), --am-prefix of the others (TAV-AM)\n"
    "  --pool A-B        the MAC pool, 12 hexadecimal digits each (default 02a0b0000000-02a0b0000fff)\n"
    "Exit status: 0 every check passed, 1 a check failed, 2 wrong call.\n"};

// Callers narrow the result with a cast, so `max` must fit the type they cast to: 65535 for a
// port's uint16_t, for example. The return after a refused value relies on usage_error not coming
// back.
uint64_t number(const char* option, const char* v, uint64_t min, uint64_t max) {
  uint64_t n = 0;
  if (!stb::cli::parse_number(v, min, max, &n)) {
    stb::cli::usage_error(kTool, "%s takes a number from %" PRIu64 " to %" PRIu64 ": %s", option, min, max, v);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace stb::factory::line;
  Options options;
  std::string key_hex;
  ServiceSetup names;  // only its prefixes and pool
  std::vector<uint16_t> ports;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Comes before the check for a value, so that a help or version option may stand last on the
    // command line.
    stb::cli::help_or_version(kTool, a);
    if (a[0] != '-') stb::cli::usage_error(kTool, "unexpected argument: %s", a);
    if (i + 1 >= argc) stb::cli::usage_error(kTool, "%s needs a value", a);
    const char* v = argv[++i];
    if (stb::cli::is(a, "--key-hex")) {
      key_hex = v;
    } else if (stb::cli::is(a, "--port")) {
      ports.push_back(static_cast<uint16_t>(number(a, v, 1, 65535)));
    } else if (stb::cli::is(a, "--boxes")) {
      options.boxes = static_cast<uint32_t>(number(a, v, 1, 1000000));
    } else if (stb::cli::is(a, "--lines")) {
      options.lines = static_cast<uint32_t>(number(a, v, 1, 256));
    } else if (stb::cli::is(a, "--seed")) {
      options.seed = number(a, v, 0, UINT64_MAX);
    } else if (stb::cli::is(a, "--aw-prefix")) {
      names.aw_prefix = v;
    } else if (stb::cli::is(a, "--am-prefix")) {
      names.am_prefix = v;
    } else if (stb::cli::is(a, "--pool")) {
      names.pool_range = v;
    } else {
      stb::cli::usage_error(kTool, "unknown option: %s", a);
    }
  }
  Key key;
  if (!parse_key(key_hex, key)) {
    stb::cli::usage_error(kTool, "--key-hex takes 32 hexadecimal digits: %s", key_hex.c_str());
  }
  if (ports.empty()) stb::cli::usage_error(kTool, "--port N is needed");

  Endpoints endpoints(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) endpoints.set(i, ports[i]);
  // Line keeps a reference to `endpoints`, which must therefore outlive it.
  Line line(options, key, endpoints);
  const RunRecord run = line.run();
  // The prefixes and pool must match the running service's configuration, since the answers are
  // checked against them.
  const Expect expect = expect_of(names);

  // A copy, because `run` is const and sorting reorders the samples.
  std::vector<uint32_t> lat = run.stats.latency_us;
  std::sort(lat.begin(), lat.end());
  // The percentiles are read by index from the sorted samples: 200 of them give p50 at index 100
  // and p99 at 198. A single sample serves as both, and none prints 0.
  std::printf("%zu boxes over %u lines: %" PRIu64 " requests, %" PRIu64 " identities, %" PRIu64
              " failed connections, %" PRIu64 " ms, p50 %u us, p99 %u us\n",
              run.boxes.size(), options.lines, run.stats.requests, run.stats.identities, run.stats.connection_failures,
              run.stats.elapsed_ms, lat.empty() ? 0 : lat[lat.size() / 2],
              lat.empty() ? 0 : lat[lat.size() * 99 / 100]);
  const std::vector<std::string> problems = check_run(run, expect);
  for (const std::string& p : problems) std::printf("problem: %s\n", p.c_str());
  std::printf("%s\n", problems.empty() ? "every check passed" : "checks failed");
  return problems.empty() ? 0 : stb::cli::kFailureExit;
}
