// provisiond: the factory's provisioning service. It answers the boxes'
// sealed device reports with their identity, one per chip, exactly once,
// recorded in the ledger before the answer leaves.
//
//   provisiond --config FILE [--check]
#include "config.h"
#include "ledger.h"
#include "server.h"

#include <stb/cli.h>

#include <csignal>
#include <cstdio>

namespace {

constexpr stb::cli::Tool kTool{
    "provisiond",
    "usage: provisiond --config FILE [--check]\n"
    "  --config FILE  the configuration (mode 600: it holds the envelope key)\n"
    "  --check        read the configuration and the ledger, then end (exit 0 when both are usable)\n"
    "  --help, --version\n"
    "Logs one line per exchange to standard error; SIGTERM or SIGINT finishes the exchanges in\n"
    "flight and ends. Exit status: 0 stopped, 1 failed, 2 wrong call.\n"};

}  // namespace

int main(int argc, char** argv) {
  const char* config_path = nullptr;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    stb::cli::help_or_version(kTool, a);
    if (stb::cli::is(a, "--config")) {
      if (i + 1 >= argc) stb::cli::usage_error(kTool, "%s needs a value", a);
      config_path = argv[++i];
    } else if (stb::cli::is(a, "--check")) {
      check = true;
    } else if (a[0] == '-') {
      stb::cli::usage_error(kTool, "unknown option: %s", a);
    } else {
      stb::cli::usage_error(kTool, "unexpected argument: %s", a);
    }
  }
  if (config_path == nullptr) stb::cli::usage_error(kTool, "--config FILE is needed");

  // The stop signals are taken by sigwait in the main thread: blocked here,
  // before any thread starts, so every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  stb::factory::Config config;
  std::string error;
  if (!stb::factory::load_config(config_path, true, &config, &error)) stb::cli::fail(kTool, "%s", error.c_str());
  std::unique_ptr<stb::factory::Ledger> ledger = stb::factory::Ledger::open(config, false, &error);
  if (!ledger || !ledger->prepare(&error)) stb::cli::fail(kTool, "%s", error.c_str());
  if (check) {
    std::printf("provisiond: %s and its ledger are usable\n", config_path);
    return 0;
  }
  return stb::factory::serve(config, std::move(ledger));
}
