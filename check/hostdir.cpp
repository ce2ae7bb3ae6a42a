// The host directory's store file and, with --bootstrap, its bootstrap
// hosts. The store is read as the library's loader reads it (header, the
// store key's block routine, the codec, the CRC), through the store view
// that csvc_dump prints from, and is never written; the bootstrap answers
// are decoded as the refresh worker decodes them but go into no table.
#include "check.h"

#include "hostdir_int.h"
#include "box_takes.h"
#include "store_view.h"

#include <hostdir/qvcsvc_net.h>

#include <stb/platform.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace stb::check {
namespace {

// The messages print this path as it stands, while the file is opened through BoxPath, so a report
// names the same place whatever path the open really used.
constexpr char kStore[] = "/data/data/com.example.quorel/csvc.dat";
// Indexed by the negated result of qvcsvc_http_download: -2 picks "the connection to port 80
// failed". Slot 0 is a filler, because a result of 0 is reported as "no body". Adding or removing
// a string means changing the -8 bound in ask_bootstrap_hosts as well.
constexpr const char* kErrors[] = {
    "",
    "no usable host entry",
    "the connection to port 80 failed",
    "no memory for the request",
    "sending the request failed",
    "no complete response header",
    "the announced body is too large",
    "no memory for the body",
    "the body did not arrive",
};

using hostdir::tools::StoreIgnored;

// The store's live entries, or why there are none the library would use.
// Returns false (and reports) when the file is missing or unusable.
bool read_store(Report& report, std::vector<HostRecord>& live) {
  const BoxPath path(kStore);
  FILE* f = path ? std::fopen(path.c_str(), "rbe") : nullptr;
  if (f == nullptr) {
    // A missing file is a normal state and gives an ok line, but the function still returns false
    // since there are no entries to hand over. Other open errors are a fail.
    if (errno == ENOENT) {
      report.add("store.file", Result::ok, "%s: none yet: the directory starts from its built-in list", kStore);
    } else {
      report.add("store.file", Result::fail, "%s: %s: the directory cannot read its stored hosts", kStore,
                 std::strerror(errno));
    }
    return false;
  }
  std::vector<uint8_t> file;
  const bool read = hostdir::tools::read_all(f, file);
  // Closed before the result is looked at, so the failure return below needs no close of its own.
  std::fclose(f);
  if (!read) {
    report.add("store.file", Result::fail, "%s: reading it failed", kStore);
    return false;
  }
  // The view is computed once and the stages below only read its verdict. They must stay in this
  // order, because each ok line is added after the failures that would contradict it are ruled
  // out: a file with a bad CRC shows store.file and store.header as ok, then store.crc as fail.
  const hostdir::tools::StoreView store = hostdir::tools::view_store(file.data(), file.size());
  report.add("store.file", Result::ok, "%s: %zu bytes", kStore, store.file_size);

  if (store.ignored == StoreIgnored::too_short) {
    report.add("store.header", Result::fail, "%zu bytes, too short for the 8-byte header: the library ignores the file",
               store.file_size);
    return false;
  }
  if (store.ignored == StoreIgnored::no_content) {
    report.add("store.header", Result::fail,
               "compressed length %u, raw length 0: the header announces no content, the library ignores the file",
               store.packed);
    return false;
  }
  if (store.ignored == StoreIgnored::beyond_file) {
    report.add("store.header", Result::fail,
               "compressed length %u, raw length %u: the header announces more than the file holds, the library "
               "ignores the file",
               store.packed, store.raw);
    return false;
  }
  report.add("store.header", Result::ok, "compressed length %u, raw length %u, CRC 0x%08x", store.packed, store.raw,
             store.crc_announced);

  if (store.ignored == StoreIgnored::crc) {
    report.add("store.crc", Result::fail,
               "the content gives 0x%08x, the header 0x%08x: the library ignores the file and its stored bootstrap "
               "hosts",
               store.crc_computed, store.crc_announced);
    return false;
  }
  report.add("store.crc", Result::ok, "holds (0x%08x)", store.crc_announced);

  // Entries reach `live` only from here on, so each false return above leaves the caller's vector
  // as it was.
  const hostdir::tools::StoreEntries& entries = store.entries;
  for (const hostdir::tools::StoreEntry& e : entries.list) {
    if (e.live) live.push_back(e.record);
  }
  std::string types;
  // Types count from 1 and CSVC_TYPE_MAX is included, so both arrays are indexed by the type
  // number itself, without an offset. Types with no live entry are left out of the text.
  for (uint32_t t = 1; t <= CSVC_TYPE_MAX; ++t) {
    if (entries.live_per_type[t] == 0) continue;
    if (!types.empty()) types += ", ";
    types += std::string(gs_qvcsvc_map[t].key) + " " + std::to_string(entries.live_per_type[t]);
  }
  const std::size_t count = entries.list.size();
  const Result result = entries.malformed ? Result::warn : Result::ok;
  // The string built for the "not live" part is a temporary. It lasts until this whole call has
  // ended, so its c_str() holds while the line is formatted. Five entries with two not live read
  // "5 entries: ..., 2 not live (not loaded)".
  report.add("store.entries", result, "%zu entr%s: %s%s%s", count, count == 1 ? "y" : "ies",
             types.empty() ? "none live" : types.c_str(),
             entries.not_live != 0 ? (", " + std::to_string(entries.not_live) + " not live (not loaded)").c_str() : "",
             entries.malformed ? "; a malformed entry ends the list (the loader stops there)" : "");
  // A malformed entry does not change the result: the entries before it were collected and can
  // still be asked.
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

// Builds one list of bootstrap hosts without duplicates, asks each in turn, and closes with a line
// over the whole list. One silent host is a warning; the check fails when none gave a usable
// answer.
void ask_bootstrap_hosts(const std::vector<HostRecord>& stored, Report& report) {
  std::vector<HostRecord> hosts;
  const auto add = [&hosts](const std::vector<HostRecord>& from) {
    for (const HostRecord& r : from) {
      // Other types are ordinary directory entries, not hosts that are asked for the directory, so
      // they are passed over.
      if (hostdir::type_of(r) != CSVC_TYPE_SELF) continue;
      bool seen = false;
      for (const HostRecord& h : hosts) seen = seen || hostdir::same_host(h, r);
      if (!seen) hosts.push_back(r);
    }
  };
  // The built-in hosts go in first, so a stored host that same_host finds equal to one of them is
  // dropped and asked once.
  add(builtin_hosts());
  add(stored);
  if (hosts.empty()) {
    report.add("bootstrap", Result::fail, "no bootstrap host in the built-in list or the store");
    return;
  }
  unsigned answered = 0;
  for (const HostRecord& r : hosts) {
    // Zeroed first, so a field that is not filled in below has a defined value when the download
    // reads it.
    HostEntry entry{};
    entry.protocol = hostdir::protocol_of(r);
    entry.port = hostdir::port_of(r);
    std::memcpy(entry.host, r.host, sizeof entry.host);
    const std::string shown = hostdir::tools::shown_host(entry.host);
    char* body = nullptr;
    const int32_t rc = qvcsvc_http_download(&entry, &body);
    if (rc <= 0) {
      // Both bounds are needed before the negation is used as an index: -8 gives the last string,
      // while 0 or anything below -8 gets the general text.
      const char* why = rc < 0 && rc >= -8 ? kErrors[-rc] : "no body";
      report.add("bootstrap.host", Result::warn, "%s (port 80): result %d, %s", shown.c_str(), rc, why);
      continue;
    }
    // Decoded as the TV application's box decodes it.
    hostdir::tools::BoxTakes takes;
    const bool complete = hostdir::tools::box_takes(body, &takes);
    // What follows needs just the counts in `takes`, so the body is released here, ahead of the
    // branches that leave this turn of the loop.
    std::free(body);
    if (!complete) {
      report.add("bootstrap.host", Result::warn, "%s (port 80): result %d, out of memory while decoding the answer",
                 shown.c_str(), rc);
      continue;
    }
    // A download that worked but decodes to no host does not count as answered, since the
    // directory would gain nothing from it.
    if (takes.accepted == 0) {
      report.add("bootstrap.host", Result::warn, "%s (port 80): result %d, the answer gives no host (not a body "
                 "sealed with this build's response key, or no served type)", shown.c_str(), rc);
      continue;
    }
    ++answered;
    report.add("bootstrap.host", Result::ok, "%s (port 80): result %d, the answer would give %u host%s", shown.c_str(),
               rc, takes.accepted, takes.accepted == 1 ? "" : "s");
  }
  // The total is the merged list, not the two sources added up. With three hosts asked and one
  // useful answer the line reads "1 of 3 bootstrap hosts answered with hosts" and is ok.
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
