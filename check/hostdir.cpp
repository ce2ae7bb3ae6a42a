// The host directory's store file and, with --bootstrap, its bootstrap
// hosts. The store is read as the library's loader reads it (header, the
// store key's block routine, the codec, the CRC), through the store view
// that csvc_dump prints from, and is never written; the bootstrap answers
// are decoded as the refresh worker decodes them but go into no table.
#include "check.h"

#include "hostdir_int.h"
#include "box_takes.h"
#include "net_int.h"
#include "store_view.h"

#include <hostdir/qvcsvc_net.h>

#include <stb/io.h>
#include <stb/platform.h>
#include <stb/unique_fd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace stb::check {
namespace {

constexpr char kStore[] = "/data/data/com.example.quorel/csvc.dat";

using hostdir::tools::StoreIgnored;

// The checks after a store line that failed or found no file, shown as
// skipped so that every check is listed.
constexpr const char* kStoreChecks[] = {"store.header", "store.crc", "store.entries"};
void skip_store_checks(Report& report, std::size_t from, const char* why) {
  for (std::size_t i = from; i < sizeof kStoreChecks / sizeof kStoreChecks[0]; ++i) {
    report.add(kStoreChecks[i], Result::skipped, "%s", why);
  }
}

// The store's live entries, or why there are none the library would use.
// Returns false (and reports) when the file is missing or unusable.
bool read_store(Report& report, std::vector<HostRecord>& live) {
  const BoxPath path(kStore);
  FILE* f = path ? std::fopen(path.c_str(), "rbe") : nullptr;
  if (f == nullptr) {
    if (errno == ENOENT) {
      report.add("store.file", Result::ok, "%s: none yet: the directory starts from its built-in list", kStore);
      skip_store_checks(report, 0, "no store file yet");
    } else {
      report.add("store.file", Result::fail, "%s: %s: the directory cannot read its stored hosts", kStore,
                 std::strerror(errno));
      skip_store_checks(report, 0, "the file cannot be read");
    }
    return false;
  }
  std::vector<uint8_t> file;
  const bool read = hostdir::tools::read_all(f, file);
  std::fclose(f);
  if (!read) {
    report.add("store.file", Result::fail, "%s: reading it failed", kStore);
    skip_store_checks(report, 0, "the file cannot be read");
    return false;
  }
  const hostdir::tools::StoreView store = hostdir::tools::view_store(file.data(), file.size());
  report.add("store.file", Result::ok, "%s: %zu bytes", kStore, store.file_size);

  // What the header announces, in words: the host entries' length, and
  // whether the codec step packed them.
  char announced[96];
  if (store.packed != 0) {
    std::snprintf(announced, sizeof announced, "%u bytes of host entries, packed into %u", store.raw, store.packed);
  } else {
    std::snprintf(announced, sizeof announced, "%u bytes of host entries", store.raw);
  }
  if (store.ignored == StoreIgnored::too_short) {
    report.add("store.header", Result::fail,
               "the file has %zu bytes, fewer than its 8-byte header (a write cut short): the library ignores the "
               "file",
               store.file_size);
    skip_store_checks(report, 1, "the header is not whole");
    return false;
  }
  if (store.ignored == StoreIgnored::no_content) {
    report.add("store.header", Result::fail,
               "the header announces no host entries (length 0): the library ignores the file");
    skip_store_checks(report, 1, "the header announces nothing");
    return false;
  }
  if (store.ignored == StoreIgnored::beyond_file) {
    report.add("store.header", Result::fail,
               "the header announces %s, but the file holds %zu bytes after its 8-byte header (a write cut short): "
               "the library ignores the file",
               announced, store.file_size - hostdir::tools::kStoreHeaderSize);
    skip_store_checks(report, 1, "the file is shorter than its header announces");
    return false;
  }
  report.add("store.header", Result::ok, "announces %s, CRC 0x%08x", announced, store.crc_announced);

  if (store.ignored == StoreIgnored::crc) {
    report.add("store.crc", Result::fail,
               "the content gives 0x%08x, the header 0x%08x: the library ignores the file and its stored bootstrap "
               "hosts",
               store.crc_computed, store.crc_announced);
    skip_store_checks(report, 2, "the library ignores the file");
    return false;
  }
  report.add("store.crc", Result::ok, "holds (0x%08x)", store.crc_announced);

  const hostdir::tools::StoreEntries& entries = store.entries;
  for (const hostdir::tools::StoreEntry& e : entries.list) {
    if (e.live) live.push_back(e.record);
  }
  std::string types;
  for (uint32_t t = 1; t <= CSVC_TYPE_MAX; ++t) {
    if (entries.live_per_type[t] == 0) continue;
    if (!types.empty()) types += ", ";
    types += std::string(gs_qvcsvc_map[t].key) + " " + std::to_string(entries.live_per_type[t]);
  }
  const std::size_t count = entries.list.size();
  const Result result = entries.malformed ? Result::warn : Result::ok;
  report.add("store.entries", result, "%zu entr%s: %s%s%s", count, count == 1 ? "y" : "ies",
             types.empty() ? "none live" : types.c_str(),
             entries.not_live != 0 ? (", " + std::to_string(entries.not_live) + " not live (not loaded)").c_str() : "",
             entries.malformed ? "; a malformed entry ends the list (the loader stops there)" : "");
  return true;
}

// The built-in list, deciphered in a copy as the start-up deciphers it.
std::vector<HostRecord> builtin_hosts() {
  // The deciphering runs in place, so it works on a local copy and leaves the shared list
  // enciphered. Run on the list itself, it would change the input of whoever deciphers it next.
  uint8_t copy[sizeof gs_qvcsvc_builtin];
  std::memcpy(copy, gs_qvcsvc_builtin, sizeof copy);
  qvcsvc_nvm_crypt(copy, copy, sizeof copy, 0);
  std::vector<HostRecord> live;
  for (const hostdir::tools::StoreEntry& e : hostdir::tools::walk_entries(copy, sizeof copy).list) {
    if (e.live) live.push_back(e.record);
  }
  return live;
}

// Why an exchange got no connection. The library's -2 stands alike for a
// name that does not resolve, a refused connection and one never answered;
// its own lookup (within its time-out) and then a plain connect tell them
// apart. Runs only after a failed exchange, so a healthy host is asked once.
std::string why_no_connection(const char* host) {
  using hostdir::net::kBootstrapPort;
  using hostdir::net::kConnectTimeoutMs;
  in_addr ip{};
  if (::inet_pton(AF_INET, host, &ip) != 1) {
    const uint64_t start = monotonic_ms();
    const unique_fd looked(qvcsvc_net_tcp_connect_steps(host, kBootstrapPort, kConnectTimeoutMs, nullptr, 0));
    const bool unresolved = looked.get() == -3;
    if (unresolved && monotonic_ms() - start >= kConnectTimeoutMs) {
      return "the name lookup gave no answer within " + std::to_string(kConnectTimeoutMs / 1000) +
             " s (no name server reachable?)";
    }
    uint32_t addr = 0;
    if (unresolved || qvcsvc_net_get_saddr(host, &addr) <= 0) {
      return "name not resolved: the box's resolver knows no IPv4 address for it";
    }
    ip.s_addr = addr;
  }
  const unique_fd sk(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sk) return std::string("no socket: ") + std::strerror(errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(kBootstrapPort));
  sa.sin_addr = ip;
  int err = 0;
  if (::connect(sk.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) err = errno;
  if (err == EINPROGRESS) {
    const int ready = wait_ready(sk.get(), POLLOUT, kConnectTimeoutMs);
    if (ready == 0) {
      return "no answer to the connection within " + std::to_string(kConnectTimeoutMs / 1000) +
             " s (the host is down, or a firewall drops it)";
    }
    socklen_t len = sizeof err;
    if (ready < 0 || ::getsockopt(sk.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  }
  if (err == 0) return "it connects now: the connection failed only during the exchange";
  if (err == ECONNREFUSED) return "connection refused: nothing listens on port 80 there";
  if (err == ENETUNREACH || err == EHOSTUNREACH) return std::string("unreachable: ") + std::strerror(err);
  return std::string("connecting failed: ") + std::strerror(err);
}

// What a failed exchange's result means; `took_ms` tells a time-out from a
// closed connection where the library gives both one code.
std::string why_failed(const char* host, int32_t rc, uint64_t took_ms) {
  using namespace hostdir::net;
  switch (rc) {
    case -1:
      return "not a usable host entry";
    case -2:
      return why_no_connection(host);
    case -3:
      return "no memory for the request";
    case -4:
      return "connected, but sending the request failed (the server closed the connection)";
    case -5:
      if (took_ms >= kHeaderByteTimeoutMs) {
        return "connected and asked, but no complete answer header came within " +
               std::to_string(kHeaderByteTimeoutMs / 1000) + " s";
      }
      return "connected and asked, but the server closed the connection before a complete header, or sent a "
             "header over " + std::to_string(kRequestSize) + " bytes";
    case -6:
      return "the header announces a body over " + std::to_string(kBodyLimit) + " bytes, more than the box takes";
    case -7:
      return "the header announces a negative body length, or no memory for the body";
    case -8:
      return "the header came, but no body (none within " + std::to_string(kBodyTimeoutMs / 1000) +
             " s, the connection ended, or a body length of -1)";
    default:
      return "no body";
  }
}

void ask_bootstrap_hosts(const std::vector<HostRecord>& stored, Report& report) {
  std::vector<HostRecord> hosts;
  const auto add = [&hosts](const std::vector<HostRecord>& from) {
    for (const HostRecord& r : from) {
      if (hostdir::type_of(r) != CSVC_TYPE_SELF) continue;
      bool seen = false;
      for (const HostRecord& h : hosts) seen = seen || hostdir::same_host(h, r);
      if (!seen) hosts.push_back(r);
    }
  };
  add(builtin_hosts());
  add(stored);
  if (hosts.empty()) {
    report.add("bootstrap", Result::fail, "no bootstrap host in the built-in list or the store");
    return;
  }
  unsigned answered = 0;
  for (const HostRecord& r : hosts) {
    HostEntry entry{};
    entry.protocol = hostdir::protocol_of(r);
    entry.port = hostdir::port_of(r);
    std::memcpy(entry.host, r.host, sizeof entry.host);
    const std::string shown = hostdir::tools::shown_host(entry.host);
    char* body = nullptr;
    const uint64_t start = monotonic_ms();
    const int32_t rc = qvcsvc_http_download(&entry, &body);
    const uint64_t took = monotonic_ms() - start;
    if (rc <= 0) {
      report.add("bootstrap.host", Result::warn, "%s (port 80): %s (result %d)", shown.c_str(),
                 why_failed(entry.host, rc, took).c_str(), rc);
      continue;
    }
    // Decoded as the TV application's box decodes it.
    hostdir::tools::BoxTakes takes;
    const bool complete = hostdir::tools::box_takes(body, &takes);
    std::free(body);
    if (!complete) {
      report.add("bootstrap.host", Result::warn, "%s (port 80): a body of %d bytes; out of memory while decoding it",
                 shown.c_str(), rc);
      continue;
    }
    if (takes.accepted == 0) {
      report.add("bootstrap.host", Result::warn,
                 "%s (port 80): a body of %d bytes, of which the box takes no host (not sealed with this build's "
                 "response key, or no type the box serves)",
                 shown.c_str(), rc);
      continue;
    }
    ++answered;
    report.add("bootstrap.host", Result::ok, "%s (port 80): a body of %d bytes, of which the box takes %u host%s",
               shown.c_str(), rc, takes.accepted, takes.accepted == 1 ? "" : "s");
  }
  report.add("bootstrap", answered != 0 ? Result::ok : Result::fail,
             "%u of %zu bootstrap host%s answered with hosts%s", answered, hosts.size(), hosts.size() == 1 ? "" : "s",
             answered != 0 ? "" : ": the directory keeps its stored and built-in hosts and never refreshes");
}

}  // namespace

// The result of read_store is not needed: after a failure `stored` is empty, and the built-in
// hosts are still asked.
void check_hostdir(const Options& options, Report& report) {
  std::vector<HostRecord> stored;
  (void)read_store(report, stored);
  if (options.bootstrap) ask_bootstrap_hosts(stored, report);
}

}  // namespace stb::check
