// The host directory's store file and, with --bootstrap, its bootstrap
// hosts. The store is read as the library's loader reads it (header, the
// store key's block routine, the codec, the CRC) and is never written; the
// bootstrap answers are decoded as the refresh worker decodes them but go
// into no table.
#include "check.h"

#include "hostdir_int.h"
#include "net_int.h"

#include <hostdir/qvcsvc_net.h>

#include <stb/platform.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace stb::check {
namespace {

constexpr char kStore[] = "/data/data/com.example.quorel/csvc.dat";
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

uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

// Entries as the loader reads them: a 4-byte word, the host, a terminator.
std::vector<HostRecord> entries_of(const uint8_t* content, std::size_t size, bool* malformed) {
  std::vector<HostRecord> out;
  std::size_t off = 0;
  while (size - off > 6) {
    const uint8_t* text = content + off + 4;
    const auto* end = static_cast<const uint8_t*>(std::memchr(text, 0, size - off - 4));
    const std::size_t len = end != nullptr ? static_cast<std::size_t>(end - text) : 0;
    if (len == 0 || len > CSVC_HOST_MAX) {
      if (malformed != nullptr) *malformed = true;
      break;
    }
    HostRecord r{};
    std::memcpy(&r, content + off, len + 5);
    off += len + 5;
    out.push_back(r);
  }
  return out;
}

// The store's live entries, or why there are none the library would use.
// Returns false (and reports) when the file is missing or unusable.
bool read_store(Report& report, std::vector<HostRecord>& live) {
  const BoxPath path(kStore);
  FILE* f = path ? std::fopen(path.c_str(), "rbe") : nullptr;
  if (f == nullptr) {
    if (errno == ENOENT) {
      report.add("store.file", Result::ok, "%s: none yet: the directory starts from its built-in list", kStore);
    } else {
      report.add("store.file", Result::fail, "%s: %s: the directory cannot read its stored hosts", kStore,
                 std::strerror(errno));
    }
    return false;
  }
  std::vector<uint8_t> file;
  uint8_t chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) file.insert(file.end(), chunk, chunk + n);
  const bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  if (read_error) {
    report.add("store.file", Result::fail, "%s: reading it failed", kStore);
    return false;
  }
  report.add("store.file", Result::ok, "%s: %zu bytes", kStore, file.size());

  if (file.size() < 8) {
    report.add("store.header", Result::fail, "%zu bytes, too short for the 8-byte header: the library ignores the file",
               file.size());
    return false;
  }
  const uint32_t packed = be16(&file[0]);
  const uint32_t raw = be16(&file[2]);
  const uint32_t crc = be16(&file[4]) << 16 | be16(&file[6]);
  const uint32_t n = packed != 0 ? packed : raw;
  if (raw == 0 || file.size() < 8 + n) {
    report.add("store.header", Result::fail,
               "compressed length %u, raw length %u: the header announces more than the file holds, the library "
               "ignores the file",
               packed, raw);
    return false;
  }
  report.add("store.header", Result::ok, "compressed length %u, raw length %u, CRC 0x%08x", packed, raw, crc);

  std::vector<uint8_t> area(file.begin() + 8, file.begin() + 8 + n);
  qvcsvc_nvm_crypt(area.data(), area.data(), n - n % 16, 0);
  std::vector<uint8_t> content(raw);
  if (packed != 0) {
    qvcsvc_uncompress(area.data(), static_cast<int32_t>(packed), content.data(), static_cast<int32_t>(raw));
  } else {
    content = area;
  }
  const uint32_t actual = qvcsvc_crc32(content.data(), static_cast<int32_t>(raw));
  if (actual != crc) {
    report.add("store.crc", Result::fail,
               "the content gives 0x%08x, the header 0x%08x: the library ignores the file and its stored bootstrap "
               "hosts",
               actual, crc);
    return false;
  }
  report.add("store.crc", Result::ok, "holds (0x%08x)", crc);

  bool malformed = false;
  const std::vector<HostRecord> entries = entries_of(content.data(), content.size(), &malformed);
  unsigned per_type[CSVC_TYPE_COUNT] = {};
  unsigned not_live = 0;
  for (const HostRecord& r : entries) {
    if (!hostdir::is_live(r)) {
      ++not_live;
      continue;
    }
    ++per_type[hostdir::type_of(r)];
    live.push_back(r);
  }
  std::string types;
  for (uint32_t t = 1; t <= CSVC_TYPE_MAX; ++t) {
    if (per_type[t] == 0) continue;
    if (!types.empty()) types += ", ";
    types += std::string(gs_qvcsvc_map[t].key) + " " + std::to_string(per_type[t]);
  }
  const Result result = malformed ? Result::warn : Result::ok;
  report.add("store.entries", result, "%zu entr%s: %s%s%s", entries.size(), entries.size() == 1 ? "y" : "ies",
             types.empty() ? "none live" : types.c_str(),
             not_live != 0 ? (", " + std::to_string(not_live) + " not live (not loaded)").c_str() : "",
             malformed ? "; a malformed entry ends the list (the loader stops there)" : "");
  return true;
}

// The built-in list, deciphered in a copy as the start-up deciphers it.
std::vector<HostRecord> builtin_hosts() {
  uint8_t copy[sizeof gs_qvcsvc_builtin];
  std::memcpy(copy, gs_qvcsvc_builtin, sizeof copy);
  qvcsvc_nvm_crypt(copy, copy, sizeof copy, 0);
  std::vector<HostRecord> live;
  for (const HostRecord& r : entries_of(copy, sizeof copy, nullptr)) {
    if (hostdir::is_live(r)) live.push_back(r);
  }
  return live;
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
  // The answer is decoded for the types the TV application's start serves.
  for (ServiceType t : hostdir::kServedTypes) gs_qvcsvc_enabled[t] = 1;
  gs_qvcsvc_enabled[CSVC_TYPE_SELF] = 1;
  unsigned answered = 0;
  for (const HostRecord& r : hosts) {
    HostEntry entry{};
    entry.protocol = hostdir::protocol_of(r);
    entry.port = hostdir::port_of(r);
    std::memcpy(entry.host, r.host, sizeof entry.host);
    char* body = nullptr;
    const int32_t rc = qvcsvc_http_download(&entry, &body);
    if (rc <= 0) {
      const char* why = rc < 0 && rc >= -8 ? kErrors[-rc] : "no body";
      report.add("bootstrap.host", Result::warn, "%s (port 80): result %d, %s", entry.host, rc, why);
      continue;
    }
    const auto parsed = std::make_unique<hostdir::net::ParsedResponse>();
    hostdir::net::decode_response(body, *parsed);
    std::free(body);
    if (parsed->size == 0) {
      report.add("bootstrap.host", Result::warn, "%s (port 80): result %d, the answer gives no host (not a body "
                 "sealed with this build's response key, or no served type)", entry.host, rc);
      continue;
    }
    ++answered;
    report.add("bootstrap.host", Result::ok, "%s (port 80): result %d, the answer would give %u host%s", entry.host,
               rc, parsed->size, parsed->size == 1 ? "" : "s");
  }
  report.add("bootstrap", answered != 0 ? Result::ok : Result::fail,
             "%u of %zu bootstrap host%s answered with hosts%s", answered, hosts.size(), hosts.size() == 1 ? "" : "s",
             answered != 0 ? "" : ": the directory keeps its stored and built-in hosts and never refreshes");
}

}  // namespace

void check_hostdir(const Options& options, Report& report) {
  std::vector<HostRecord> stored;
  (void)read_store(report, stored);
  if (options.bootstrap) ask_bootstrap_hosts(stored, report);
}

}  // namespace stb::check
