// provisionctl: the operator's tool over the ledger that provisiond writes.
#include "config.h"
#include "ledger.h"

#include <stb/cli.h>

#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace stb::factory;

constexpr stb::cli::Tool kTool{
    "provisionctl",
    "usage: provisionctl --config FILE COMMAND\n"
    "commands:\n"
    "  init                                  create the ledger (nothing is changed when it exists)\n"
    "  pools                                 each serial scheme's and MAC pool's use\n"
    "  lookup --csid ID | --serial SN | --mac 12HEX (or XX:XX:XX:XX:XX:XX)\n"
    "                                        the identities of a chip, a serial number or an address\n"
    "  revoke --csid ID [--platform P] [--reason TEXT]\n"
    "                                        revoke a chip's identity: its MAC address stays booked\n"
    "                                        and is never handed out again; its next request gets a\n"
    "                                        new identity\n"
    "  export [FILE]                         the ledger as CSV (FILE or - for standard output)\n"
    "  refusals                              the reports refused, with their causes\n"
    "  --help, --version\n"
    "Exit status: 0 done, 1 failed (the cause on standard error), 2 wrong call.\n"};

std::string when(int64_t ms) {
  if (ms == 0) return "";
  const time_t t = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&t, &utc);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// A CSV field: quoted when it holds a comma, a quote or a line break; a
// leading =, +, - or @ is kept from a spreadsheet's formula reading.
std::string csv(const std::string& v) {
  std::string out = v;
  if (!out.empty() && std::strchr("=+-@", out[0]) != nullptr) out.insert(0, "'");
  if (out.find_first_of(",\"\r\n") == std::string::npos) return out;
  std::string q = "\"";
  for (char c : out) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

void print_entry(const LedgerEntry& e) {
  std::printf("chip %s (%s), model %s\n", e.csid.c_str(), e.platform.c_str(), e.model.c_str());
  std::printf("  serial %s, MAC %s\n", e.serial.c_str(), e.mac.c_str());
  std::printf("  requests %lld, first %s, last %s\n", static_cast<long long>(e.requests), when(e.first_request).c_str(),
              when(e.last_request).c_str());
  std::printf("  confirmed %s\n", e.confirmed_at != 0 ? when(e.confirmed_at).c_str() : "no");
  if (e.revoked_at != 0) {
    std::printf("  revoked %s: %s (MAC address quarantined)\n", when(e.revoked_at).c_str(), e.revoked_reason.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* config_path = nullptr;
  std::vector<const char*> words;
  for (int i = 1; i < argc; ++i) {
    stb::cli::help_or_version(kTool, argv[i]);
    if (stb::cli::is(argv[i], "--config")) {
      if (i + 1 >= argc) stb::cli::usage_error(kTool, "%s needs a value", argv[i]);
      config_path = argv[++i];
    } else {
      words.push_back(argv[i]);
    }
  }
  if (words.empty()) stb::cli::usage_error(kTool, "no command given");
  const std::string command = words[0];
  // The command's own options, each with a value.
  std::string csid, serial, mac, platform, reason, output;
  bool have_reason = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const char* a = words[i];
    const bool option = a[0] == '-' && a[1] != '\0';
    if (!option) {
      if (command == "export" && output.empty()) {
        output = a;
        continue;
      }
      stb::cli::usage_error(kTool, "unexpected argument: %s", a);
    }
    std::string* target = nullptr;
    if (command == "lookup" && stb::cli::is(a, "--csid")) target = &csid;
    if (command == "lookup" && stb::cli::is(a, "--serial")) target = &serial;
    if (command == "lookup" && stb::cli::is(a, "--mac")) target = &mac;
    if (command == "revoke" && stb::cli::is(a, "--csid")) target = &csid;
    if (command == "revoke" && stb::cli::is(a, "--platform")) target = &platform;
    if (command == "revoke" && stb::cli::is(a, "--reason")) {
      target = &reason;
      have_reason = true;
    }
    if (target == nullptr) stb::cli::usage_error(kTool, "unknown option for %s: %s", command.c_str(), a);
    if (i + 1 >= words.size()) stb::cli::usage_error(kTool, "%s needs a value", a);
    if (!target->empty()) stb::cli::usage_error(kTool, "%s given twice", a);
    *target = words[++i];
    if (target->empty()) stb::cli::usage_error(kTool, "%s needs a value that is not empty", a);
  }
  const bool known = command == "init" || command == "pools" || command == "lookup" || command == "revoke" ||
                     command == "export" || command == "refusals";
  if (!known) stb::cli::usage_error(kTool, "unknown command: %s", command.c_str());
  if (command == "lookup" && (!csid.empty()) + (!serial.empty()) + (!mac.empty()) != 1) {
    stb::cli::usage_error(kTool, "lookup takes one of --csid, --serial or --mac");
  }
  uint64_t mac_value = 0;
  // The colon form too: the one key storage and the network interface show.
  if (mac.size() == 17 && mac[2] == ':' && mac[5] == ':' && mac[8] == ':' && mac[11] == ':' && mac[14] == ':') {
    std::string plain;
    for (char c : mac) {
      if (c != ':') plain += c;
    }
    if (plain.size() == 12) mac = plain;
  }
  if (!mac.empty() && !parse_mac(mac, &mac_value)) {
    stb::cli::usage_error(kTool, "--mac takes 12 hexadecimal digits (or six pairs with colons): %s", mac.c_str());
  }
  if (command == "revoke" && csid.empty()) stb::cli::usage_error(kTool, "revoke needs --csid");
  if (config_path == nullptr) stb::cli::usage_error(kTool, "--config FILE is needed");

  Config config;
  std::string error;
  if (!load_config(config_path, false, &config, &error)) stb::cli::fail(kTool, "%s", error.c_str());
  std::unique_ptr<Ledger> ledger = Ledger::open(config, command == "init", &error);
  if (!ledger) stb::cli::fail(kTool, "%s", error.c_str());

  if (command == "init") {
    if (!ledger->init(&error) || !ledger->prepare(&error)) stb::cli::fail(kTool, "%s", error.c_str());
    std::printf("provisionctl: the ledger of %s is ready (schema version %d)\n", config.database.c_str(),
                kSchemaVersion);
    return 0;
  }
  if (command == "pools") {
    std::vector<Use> use;
    if (!ledger->use(&use, &error)) stb::cli::fail(kTool, "%s", error.c_str());
    std::printf("%-7s %-16s %12s %10s %10s %8s %12s\n", "kind", "name", "size", "allocated", "confirmed", "revoked",
                "free");
    for (const Use& u : use) {
      std::printf("%-7s %-16s %12llu %10llu %10llu %8llu %12llu%s\n", u.kind.c_str(), u.name.c_str(),
                  static_cast<unsigned long long>(u.size), static_cast<unsigned long long>(u.allocated),
                  static_cast<unsigned long long>(u.confirmed), static_cast<unsigned long long>(u.revoked),
                  static_cast<unsigned long long>(u.left),
                  u.kind == "pool" && u.left < u.warn_below ? "  (below warn_below)" : "");
    }
    return 0;
  }
  if (command == "lookup") {
    std::vector<LedgerEntry> found;
    const bool ok = !csid.empty()     ? ledger->find("csid", csid, &found, &error)
                    : !serial.empty() ? ledger->find("serial", serial, &found, &error)
                                      : ledger->find("mac", mac, &found, &error);
    if (!ok) stb::cli::fail(kTool, "%s", error.c_str());
    if (found.empty()) stb::cli::fail(kTool, "not in the ledger: %s", (csid + serial + mac).c_str());
    for (const LedgerEntry& e : found) print_entry(e);
    return 0;
  }
  if (command == "revoke") {
    LedgerEntry revoked;
    if (!ledger->revoke(platform, csid, have_reason ? reason : "revoked by the operator", wall_ms(), &revoked,
                        &error)) {
      stb::cli::fail(kTool, "%s", error.c_str());
    }
    std::printf("revoked: ");
    print_entry(revoked);
    return 0;
  }
  if (command == "refusals") {
    std::vector<Refusal> refusals;
    if (!ledger->refusals(&refusals, &error)) stb::cli::fail(kTool, "%s", error.c_str());
    for (const Refusal& r : refusals) {
      std::printf("%s %s peer %s platform %s csid \"%s\" model \"%s\": %s\n", when(r.at).c_str(), r.instance.c_str(),
                  r.peer.c_str(), r.platform.c_str(), r.csid.c_str(), r.model.c_str(), r.reason.c_str());
    }
    return 0;
  }
  // export
  std::vector<LedgerEntry> all;
  if (!ledger->all(&all, &error)) stb::cli::fail(kTool, "%s", error.c_str());
  FILE* out = stdout;
  const bool to_file = !output.empty() && output != "-";
  if (to_file && (out = std::fopen(output.c_str(), "we")) == nullptr) {
    stb::cli::fail(kTool, "cannot write %s: %s", output.c_str(), std::strerror(errno));
  }
  std::fprintf(out, "csid,platform,model,serial,mac,first_request,last_request,requests,confirmed,revoked\n");
  for (const LedgerEntry& e : all) {
    std::fprintf(out, "%s,%s,%s,%s,%s,%s,%s,%lld,%d,%s\n", csv(e.csid).c_str(), csv(e.platform).c_str(),
                 csv(e.model).c_str(), csv(e.serial).c_str(), e.mac.c_str(), when(e.first_request).c_str(),
                 when(e.last_request).c_str(), static_cast<long long>(e.requests), e.confirmed_at != 0 ? 1 : 0,
                 when(e.revoked_at).c_str());
  }
  if (std::fflush(out) != 0 || std::ferror(out) || (to_file && std::fclose(out) != 0)) {
    stb::cli::fail(kTool, "cannot write %s: %s", to_file ? output.c_str() : "standard output", std::strerror(errno));
  }
  return 0;
}
