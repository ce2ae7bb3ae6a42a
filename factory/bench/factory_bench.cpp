// factory_bench: exchanges per second and their latency through provisiond,
// each exchange a new box, from 16 concurrent clients, on SQLite and on a
// PostgreSQL cluster of its own; beside each, in the same repetition, the
// rate of durable commits its ledger can make at all (this disk's write +
// fdatasync in the SQLite database's directory; single-row INSERT commits
// through libpq on the same cluster). The service batches the exchanges in
// flight into one commit, so its rate may pass the commit rate: the ratio
// says by how much.
//
//   factory_bench [--seconds S] [--clients N] [--repetitions N] [--json FILE]
//
// --json writes the samples in Google Benchmark's JSON form (one entry per
// repetition, the figures as counters) for scripts/bench's table.
#include "factory_line.h"

#include <stb/cli.h>
#include <stb/io.h>
#include <stb/unique_fd.h>

#include <curl/curl.h>
#include <libpq-fe.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace stb::factory::line;

constexpr stb::cli::Tool kTool{"factory_bench",
                               "usage: factory_bench [--seconds S] [--clients N] [--repetitions N] [--json FILE]\n"
                               "  --seconds S      length of each run of exchanges, 1 to 60 (default 3)\n"
                               "  --clients N      concurrent clients, each exchange a new box, 1 to 256 (default 16)\n"
                               "  --repetitions N  runs of each figure, 1 to 20 (default 3)\n"
                               "  --json FILE      the samples as Google Benchmark JSON\n"
                               "  --help, --version\n"};

constexpr uint32_t kAnchorMs = 1000;

struct Sample {
  std::string name;
  double per_second = 0, p50_us = 0, p99_us = 0;
  uint64_t count = 0;
  bool latency = false;
  double per_commit = 0;  // exchanges per ledger commit, by the service's own count (0: not said)
};

size_t keep(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A counter of the service's metrics page; 0 when it has none.
double metric(uint16_t port, const char* name) {
  if (port == 0) return 0;
  std::string page;
  CURL* e = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &page);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10000L);
  const CURLcode rc = curl_easy_perform(e);
  curl_easy_cleanup(e);
  const std::string key = std::string("\n") + name + " ";
  const size_t at = page.find(key);
  if (rc != CURLE_OK || at == std::string::npos) return 0;
  return std::strtod(page.c_str() + at + key.size(), nullptr);
}

// This disk's durable commits: one page rewritten and fdatasync'd, in a loop.
bool disk_commits(const std::string& dir, Sample* out) {
  const std::string path = dir + "/anchor.page";
  stb::unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return false;
  char page[4096];
  std::memset(page, 0x5a, sizeof page);
  const uint64_t start = stb::monotonic_ms();
  uint64_t n = 0, now = start;
  while (now - start < kAnchorMs) {
    page[n % sizeof page] = static_cast<char>(n);
    if (::pwrite(fd.get(), page, sizeof page, 0) != static_cast<ssize_t>(sizeof page) || ::fdatasync(fd.get()) != 0) {
      return false;
    }
    ++n;
    now = stb::monotonic_ms();
  }
  out->count = n;
  out->per_second = static_cast<double>(n) * 1000.0 / static_cast<double>(now - start);
  ::unlink(path.c_str());
  return true;
}

bool exec_ok(PGconn* c, const char* sql) {
  PGresult* r = PQexec(c, sql);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) std::fprintf(stderr, "factory_bench: %s: %s", sql, PQerrorMessage(c));
  PQclear(r);
  return ok;
}

// PostgreSQL's own durable commits: single-row INSERTs, each its own
// transaction, synchronous_commit on.
bool pg_commits(const std::string& conninfo, Sample* out) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  bool ok = PQstatus(c) == CONNECTION_OK && exec_ok(c, "SET synchronous_commit = on") &&
            exec_ok(c, "CREATE TABLE anchor (id bigserial PRIMARY KEY, v integer)");
  const uint64_t start = stb::monotonic_ms();
  uint64_t n = 0, now = start;
  while (ok && now - start < kAnchorMs) {
    ok = exec_ok(c, "INSERT INTO anchor (v) VALUES (1)");
    ++n;
    now = stb::monotonic_ms();
  }
  if (PQstatus(c) != CONNECTION_OK) std::fprintf(stderr, "factory_bench: %s", PQerrorMessage(c));
  PQfinish(c);
  out->count = n;
  out->per_second = static_cast<double>(n) * 1000.0 / static_cast<double>(std::max<uint64_t>(now - start, 1));
  return ok;
}

bool create_database(const std::string& conninfo, const std::string& name) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  const bool ok = PQstatus(c) == CONNECTION_OK && exec_ok(c, ("CREATE DATABASE " + name).c_str());
  PQfinish(c);
  return ok;
}

// Boxes from `clients` lines against a fresh ledger for `seconds`.
bool exchanges(const ServiceSetup& setup, uint32_t clients, uint32_t seconds, uint64_t seed, Sample* out) {
  Service service(setup, 1);
  std::string error;
  if (!service.init(&error) || !service.start(0, &error)) {
    std::fprintf(stderr, "factory_bench: %s\n", error.c_str());
    return false;
  }
  Options o;
  o.boxes = seconds * 50000;  // more than a run reaches (the time ends it), records for each made up front
  o.lines = clients;
  o.seed = seed;
  o.mix = Mix{0, 0, 0, 0};
  o.duration_ms = seconds * 1000;
  o.run_deadline_ms = seconds * 1000 + 60000;
  Key key;
  (void)parse_key(setup.key_hex, key);
  Line line(o, key, service.endpoints());
  const RunRecord run = line.run();
  const double commits = metric(service.metrics_port(0), "provisiond_commits_total");
  const double served = metric(service.metrics_port(0), "provisiond_exchange_seconds_count");
  out->per_commit = commits > 0 ? served / commits : 0;
  const bool stopped = service.stop(0, &error);
  if (!stopped) std::fprintf(stderr, "factory_bench: %s\n", error.c_str());
  Expect expect = service.expect();
  expect.gapless = false;  // boxes still in flight when the time ran out may hold the last numbers
  const std::vector<std::string> problems = check_run(run, expect);
  for (const std::string& p : problems) std::fprintf(stderr, "factory_bench: problem: %s\n", p.c_str());
  std::vector<uint32_t> lat = run.stats.latency_us;
  std::sort(lat.begin(), lat.end());
  out->count = run.stats.identities;
  out->per_second = static_cast<double>(run.stats.identities) * 1000.0 /
                    static_cast<double>(std::max<uint64_t>(run.stats.elapsed_ms, 1));
  out->latency = true;
  out->p50_us = lat.empty() ? 0 : lat[lat.size() / 2];
  out->p99_us = lat.empty() ? 0 : lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  return stopped && problems.empty() && !lat.empty();
}

uint32_t number(const char* option, const char* v, uint32_t min, uint32_t max) {
  uint64_t n = 0;
  if (!stb::cli::parse_number(v, min, max, &n)) {
    stb::cli::usage_error(kTool, "%s takes a number from %u to %u: %s", option, min, max, v);
  }
  return static_cast<uint32_t>(n);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t seconds = 3, clients = 16, repetitions = 3;
  const char* json = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    stb::cli::help_or_version(kTool, a);
    if (a[0] != '-') stb::cli::usage_error(kTool, "unexpected argument: %s", a);
    if (i + 1 >= argc) stb::cli::usage_error(kTool, "%s needs a value", a);
    const char* v = argv[++i];
    if (stb::cli::is(a, "--seconds")) {
      seconds = number(a, v, 1, 60);
    } else if (stb::cli::is(a, "--clients")) {
      clients = number(a, v, 1, 256);
    } else if (stb::cli::is(a, "--repetitions")) {
      repetitions = number(a, v, 1, 20);
    } else if (stb::cli::is(a, "--json")) {
      json = v;
    } else {
      stb::cli::usage_error(kTool, "unknown option: %s", a);
    }
  }

  char work_template[] = "/tmp/stb-factory-bench-XXXXXX";
  if (::mkdtemp(work_template) == nullptr) stb::cli::fail(kTool, "mkdtemp: %s", std::strerror(errno));
  const std::string work = work_template;
  stb::testing::PgCluster pg;
  if (!pg.ok()) {
    std::fprintf(stderr, "factory_bench: no PostgreSQL figures: %s\n",
                 pg.skip_reason().empty() ? pg.error().c_str() : pg.skip_reason().c_str());
  }

  ServiceSetup base;
  base.provisiond = STB_PROVISIOND;
  base.provisionctl = STB_PROVISIONCTL;
  base.key_hex = STB_LINE_KEY_HEX;
  base.pool_range = "02a0b0000000-02a0b0ffffff";

  std::vector<Sample> samples;
  bool ok = true;
  for (uint32_t rep = 0; rep < repetitions; ++rep) {
    const std::string dir = work + "/sqlite-" + std::to_string(rep);
    ::mkdir(dir.c_str(), 0700);
    Sample disk{"factory/sqlite/disk_commits"};
    ok = disk_commits(dir, &disk) && ok;
    samples.push_back(disk);
    ServiceSetup s = base;
    s.dir = dir;
    s.database = "sqlite:" + dir + "/ledger.db";
    Sample ex{"factory/sqlite/exchanges"};
    ok = exchanges(s, clients, seconds, 1000 + rep, &ex) && ok;
    samples.push_back(ex);

    if (!pg.ok()) continue;
    const std::string db = "bench_" + std::to_string(rep);
    if (!create_database(pg.conninfo("postgres"), db)) {
      ok = false;
      continue;
    }
    Sample commits{"factory/postgresql/commits"};
    ok = pg_commits(pg.conninfo(db), &commits) && ok;
    samples.push_back(commits);
    const std::string pdir = work + "/pg-" + std::to_string(rep);
    ::mkdir(pdir.c_str(), 0700);
    s.dir = pdir;
    s.database = "postgresql:" + pg.conninfo(db);
    Sample pex{"factory/postgresql/exchanges"};
    ok = exchanges(s, clients, seconds, 2000 + rep, &pex) && ok;
    samples.push_back(pex);
  }
  stb::testing::remove_tree(work);

  std::printf("%-32s %12s %10s %10s %12s\n", "figure (each repetition)", "per second", "p50 ms", "p99 ms",
              "per commit");
  for (const Sample& s : samples) {
    if (s.latency) {
      std::printf("%-32s %12.0f %10.2f %10.2f %12.2f\n", s.name.c_str(), s.per_second, s.p50_us / 1000, s.p99_us / 1000,
                  s.per_commit);
    } else {
      std::printf("%-32s %12.0f\n", s.name.c_str(), s.per_second);
    }
  }
  if (json != nullptr) {
    FILE* f = std::fopen(json, "we");
    if (f == nullptr) stb::cli::fail(kTool, "%s: %s", json, std::strerror(errno));
    std::fprintf(f, "{\"context\": {\"clients\": %u, \"seconds\": %u}, \"benchmarks\": [\n", clients, seconds);
    for (size_t i = 0; i < samples.size(); ++i) {
      const Sample& s = samples[i];
      std::fprintf(f,
                   "  {\"name\": \"%s\", \"run_name\": \"%s\", \"run_type\": \"iteration\", \"iterations\": %" PRIu64
                   ", \"real_time\": %.3f, \"time_unit\": \"us\", \"per_second\": %.3f, \"p50_ms\": %.2f, "
                   "\"p99_ms\": %.2f, \"per_commit\": %.2f}%s\n",
                   s.name.c_str(), s.name.c_str(), s.count, s.per_second > 0 ? 1e6 / s.per_second : 0.0, s.per_second,
                   s.p50_us / 1000, s.p99_us / 1000, s.per_commit, i + 1 < samples.size() ? "," : "");
    }
    std::fprintf(f, "]}\n");
    std::fclose(f);
  }
  return ok ? 0 : stb::cli::kFailureExit;
}
