// Threads: the HTTP library's pool (workers) reads requests and waits for
// answers; one writer thread takes every exchange waiting and runs them in one
// transaction, so concurrent boxes share one durable commit; the metrics page
// has its own thread and its own database connection. No lock is held while
// the ledger works.
#include "server.h"

#include <stb/io.h>

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stb::factory {

namespace {

constexpr char kPath[] = "/systemcms/api/modify";
constexpr std::size_t kBatchMax = 256;
// Upper bounds of the exchange-time histogram, in seconds.
constexpr double kBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
constexpr std::size_t kBucketCount = sizeof kBuckets / sizeof kBuckets[0];

// One log line on standard error (the journal under systemd); a line is
// written whole, so lines of different threads do not mix.
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::size_t len = std::min(static_cast<std::size_t>(n), sizeof buf - 2);
  buf[len++] = '\n';
  (void)stb::write_fully(STDERR_FILENO, buf, len);
}

// A value from a box in a log line: printable ASCII, quoted when it holds a
// space or a quote, so one line stays one exchange.
std::string shown(const std::string& v) {
  std::string out;
  bool quote = v.empty();
  for (unsigned char c : v) {
    if (c == ' ' || c == '"' || c == '=') quote = true;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return quote ? "\"" + out + "\"" : out;
}

struct Counters {
  std::atomic<uint64_t> outcomes[static_cast<int>(Outcome::kUnavailable) + 1] = {};
  std::atomic<uint64_t> bad_requests[static_cast<int>(Verdict::kBadChipId) + 1] = {};
  std::atomic<uint64_t> other_requests{0};   // wrong path or method
  std::atomic<uint64_t> unfinished{0};       // connections closed before a whole request
  std::atomic<uint64_t> refused_connections{0};
  std::atomic<uint64_t> batches{0};
  std::atomic<uint64_t> buckets[kBucketCount + 1] = {};
  std::atomic<uint64_t> micros_total{0};
};

// The writer: a queue of jobs and the thread that commits them.
class Writer {
 public:
  explicit Writer(std::unique_ptr<Ledger> ledger, Counters& counters) : ledger_(std::move(ledger)), counters_(counters) {}

  void start() { thread_ = std::thread([this] { loop(); }); }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Queues `job` for the next batch; `done(arg)` is called on the writer's
  // thread once it is committed (or failed). The HTTP thread that submitted it
  // goes on serving other connections meanwhile, so a batch holds every
  // exchange waiting, not one per thread.
  void submit(Job* job, void (*done)(void*), void* arg) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(Entry{job, done, arg});
    }
    wake_.notify_one();
  }

 private:
  struct Entry {
    Job* job;
    void (*done)(void*);
    void* arg;
  };

  void loop() {
    std::vector<Entry> batch;
    std::vector<Job*> jobs;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        while (!queue_.empty() && batch.size() < kBatchMax) {
          batch.push_back(queue_.front());
          queue_.pop_front();
        }
      }
      for (const Entry& e : batch) jobs.push_back(e.job);
      ledger_->run(jobs);
      counters_.batches.fetch_add(1);
      for (const Entry& e : batch) e.done(e.arg);
      batch.clear();
      jobs.clear();
    }
  }

  std::unique_ptr<Ledger> ledger_;
  Counters& counters_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

struct Service {
  Service(const Config& c, Writer& w, Counters& n) : config(c), writer(w), counters(n) {}
  const Config& config;
  Writer& writer;
  Counters& counters;
  // Connections open now: the library's own limit stops accepting (a box
  // would wait in the kernel's queue until its own time-out), so the service
  // accepts and closes the ones above max_connections itself, with a line.
  std::atomic<int> open_connections{0};
  // SIGTERM: no new exchange starts, and the ones taken are answered before
  // the endpoint closes, so nothing committed goes unanswered.
  std::atomic<bool> stopping{false};
  std::mutex flight_mutex;
  std::condition_variable flight_done;
  int in_flight = 0;
  // Exchanges in the writer's hands: their requests must outlive them.
  int pending = 0;
  std::mutex metrics_mutex;
  std::unique_ptr<Ledger> metrics_ledger;  // the metrics thread's own connection
};

struct Request {
  std::string body;
  bool too_large = false;
  bool in_flight = false;
  // An answer was queued before the body came: the library still hands the
  // rest of the upload over, which must not become an exchange.
  bool answered = false;
  // The exchange in the writer's hands: the connection is suspended until
  // the writer sets `committed` and resumes it.
  bool submitted = false;
  std::atomic<bool> committed{false};
  MHD_Connection* connection = nullptr;
  Service* service = nullptr;
  Job job;
  uint64_t start_ms = 0;
  uint64_t start_us = 0;
};

uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// An address as text ("?" when it is of neither family).
std::string address_text(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (sa == nullptr) return text;
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

std::string peer_of(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return address_text(info != nullptr ? info->client_addr : nullptr);
}

MHD_Result reply(MHD_Connection* c, unsigned status, const std::string& body, const char* type) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  const MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

unsigned http_status(Outcome o) {
  switch (o) {
    case Outcome::kAssigned:
    case Outcome::kRepeated:
    case Outcome::kConfirmed: return MHD_HTTP_OK;
    case Outcome::kRefused: return MHD_HTTP_UNPROCESSABLE_CONTENT;
    case Outcome::kNoRule:
    case Outcome::kSerialsExhausted:
    case Outcome::kPoolEmpty:
    case Outcome::kUnavailable: return MHD_HTTP_SERVICE_UNAVAILABLE;
  }
  return MHD_HTTP_INTERNAL_SERVER_ERROR;
}

void count_time(Counters& counters, uint64_t micros) {
  counters.micros_total.fetch_add(micros);
  std::size_t i = 0;
  while (i < kBucketCount && static_cast<double>(micros) / 1e6 > kBuckets[i]) ++i;
  counters.buckets[i].fetch_add(1);
}

void on_committed(void* arg) {
  auto* req = static_cast<Request*>(arg);
  Service& s = *req->service;
  MHD_Connection* c = req->connection;
  req->committed.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(s.flight_mutex);
    if (--s.pending == 0) s.flight_done.notify_all();
  }
  // The request may be gone once the connection runs again: not touched after.
  MHD_resume_connection(c);
}

// The request is whole: refused at once, or handed to the writer with the
// connection suspended (answer() runs when it is resumed).
MHD_Result exchange(Service& s, MHD_Connection* c, Request& req) {
  Decoded d;
  if (req.too_large) {
    d.verdict = Verdict::kTooLarge;
    d.why = "body of more than " + std::to_string(kBodyMax) + " bytes";
  } else {
    d = decode_request(reinterpret_cast<const unsigned char*>(req.body.data()), req.body.size(), s.config.key,
                       s.config.platforms);
  }
  if (d.verdict == Verdict::kNotFramed || d.verdict == Verdict::kTooLarge || d.verdict == Verdict::kNotAReport) {
    s.counters.bad_requests[static_cast<int>(d.verdict)].fetch_add(1);
    log_line("exchange peer=%s outcome=%s why=%s ms=%.2f", peer_of(c).c_str(), verdict_name(d.verdict),
             shown(d.why).c_str(), static_cast<double>(monotonic_us() - req.start_us) / 1000.0);
    count_time(s.counters, monotonic_us() - req.start_us);
    req.answered = true;
    const unsigned status = d.verdict == Verdict::kTooLarge ? MHD_HTTP_CONTENT_TOO_LARGE : MHD_HTTP_BAD_REQUEST;
    return reply(c, status, frame_reply(refusal_text(verdict_name(d.verdict)), s.config.key),
                 "application/octet-stream");
  }
  req.job.decoded = std::move(d);
  req.job.peer = peer_of(c);
  req.job.now_ms = wall_ms();
  req.connection = c;
  req.service = &s;
  req.submitted = true;
  {
    std::lock_guard<std::mutex> lock(s.flight_mutex);
    ++s.pending;
  }
  // Suspended before the writer can resume it: a resume of a connection not
  // suspended is a fault of the library's.
  MHD_suspend_connection(c);
  s.writer.submit(&req.job, &on_committed, &req);
  return MHD_YES;
}

MHD_Result answer(Service& s, MHD_Connection* c, Request& req) {
  const Job& job = req.job;
  const Report& r = job.decoded.report;
  req.answered = true;
  s.counters.outcomes[static_cast<int>(job.outcome)].fetch_add(1);
  if (!job.warning.empty()) log_line("warning %s", job.warning.c_str());
  const bool identity = http_status(job.outcome) == MHD_HTTP_OK;
  std::string line = "exchange peer=" + job.peer + " platform=" + shown(r.platform) +
                     " csid=" + shown(lower(r.csid)) + " model=" + shown(r.model) + " outcome=" +
                     outcome_name(job.outcome);
  if (identity) {
    line += " serial=" + job.serial + " mac=" + job.mac;
  } else {
    line += " why=" + shown(job.detail);
  }
  count_time(s.counters, monotonic_us() - req.start_us);
  log_line("%s ms=%.2f", line.c_str(), static_cast<double>(monotonic_us() - req.start_us) / 1000.0);
  const std::string text = identity ? identity_text(job.serial, job.mac) : refusal_text(job.detail);
  return reply(c, http_status(job.outcome), frame_reply(text, s.config.key), "application/octet-stream");
}

void mark_request(MHD_Connection* c);

MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                      const char* upload_data, size_t* upload_size, void** state) {
  Service& s = *static_cast<Service*>(cls);
  auto* req = static_cast<Request*>(*state);
  if (req == nullptr) {
    mark_request(c);
    req = new Request;
    req->start_us = monotonic_us();
    *state = req;
    {
      std::lock_guard<std::mutex> lock(s.flight_mutex);
      if (!s.stopping.load()) {
        req->in_flight = true;
        ++s.in_flight;
      }
    }
    if (!req->in_flight) {
      log_line("request peer=%s outcome=stopping", peer_of(c).c_str());
      req->answered = true;
      return reply(c, MHD_HTTP_SERVICE_UNAVAILABLE, frame_reply(refusal_text("the service is stopping"), s.config.key),
                   "application/octet-stream");
    }
    if (std::strcmp(url, kPath) != 0 || std::strcmp(method, "POST") != 0) {
      s.counters.other_requests.fetch_add(1);
      log_line("request peer=%s outcome=not-found method=%s path=%s", peer_of(c).c_str(), shown(method).c_str(),
               shown(url).c_str());
      const bool path = std::strcmp(url, kPath) == 0;
      req->answered = true;
      return reply(c, path ? MHD_HTTP_METHOD_NOT_ALLOWED : MHD_HTTP_NOT_FOUND,
                   path ? "only POST\n" : "not found\n", "text/plain");
    }
    // A length that says too much is refused before a byte of it is read.
    const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length != nullptr && std::strtoull(length, nullptr, 10) > kBodyMax) {
      req->too_large = true;
      req->answered = true;
      return exchange(s, c, *req);
    }
    return MHD_YES;
  }
  if (req->answered) {
    *upload_size = 0;
    return MHD_YES;
  }
  if (req->submitted) {
    // Resumed: the writer is done with it.
    if (!req->committed.load(std::memory_order_acquire)) return MHD_YES;
    return answer(s, c, *req);
  }
  if (*upload_size != 0) {
    if (req->body.size() + *upload_size > kBodyMax) {
      req->too_large = true;
    } else if (!req->too_large) {
      req->body.append(upload_data, *upload_size);
    }
    *upload_size = 0;
    return MHD_YES;
  }
  return exchange(s, c, *req);
}

void on_completed(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode toe) {
  Service& s = *static_cast<Service*>(cls);
  auto* req = static_cast<Request*>(*state);
  if (toe != MHD_REQUEST_TERMINATED_COMPLETED_OK && toe != MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN) {
    s.counters.unfinished.fetch_add(1);
    const char* why = toe == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED ? "timed-out"
                      : toe == MHD_REQUEST_TERMINATED_CLIENT_ABORT  ? "client-closed"
                                                                    : "broken";
    log_line("request peer=%s outcome=%s ms=%.2f", peer_of(c).c_str(), why,
             req != nullptr ? static_cast<double>(monotonic_us() - req->start_us) / 1000.0 : 0.0);
  }
  if (req != nullptr && req->in_flight) {
    std::lock_guard<std::mutex> lock(s.flight_mutex);
    if (--s.in_flight == 0) s.flight_done.notify_all();
  }
  delete req;
  *state = nullptr;
}

// A connection that ends before its first request began (a client that sent
// an incomplete head, or nothing) is logged here: the request callbacks never
// saw it.
struct ConnectionState {
  bool had_request = false;
  uint64_t start_us = 0;
};

void on_connection(void* cls, MHD_Connection* c, void** socket_state, MHD_ConnectionNotificationCode code) {
  Service& s = *static_cast<Service*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    s.open_connections.fetch_add(1);
    auto* state = new ConnectionState;
    state->start_us = monotonic_us();
    *socket_state = state;
    return;
  }
  s.open_connections.fetch_sub(1);
  auto* state = static_cast<ConnectionState*>(*socket_state);
  if (state != nullptr && !state->had_request) {
    s.counters.unfinished.fetch_add(1);
    log_line("request peer=%s outcome=no-request why=\"closed or timed out before a whole head\" ms=%.2f",
             peer_of(c).c_str(), static_cast<double>(monotonic_us() - state->start_us) / 1000.0);
  }
  delete state;
  *socket_state = nullptr;
}

MHD_Result on_accept(void* cls, const sockaddr* addr, socklen_t) {
  Service& s = *static_cast<Service*>(cls);
  const int open = s.open_connections.load();
  if (open < s.config.max_connections) return MHD_YES;
  s.counters.refused_connections.fetch_add(1);
  log_line("request peer=%s outcome=refused why=\"%d connections open (max_connections %d)\"",
           address_text(addr).c_str(), open, s.config.max_connections);
  return MHD_NO;
}

void mark_request(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info != nullptr && info->socket_context != nullptr) {
    static_cast<ConnectionState*>(info->socket_context)->had_request = true;
  }
}

void mhd_log(void*, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::size_t n = std::strlen(buf);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
  log_line("http %s", buf);
}

std::string metrics_text(Service& s) {
  std::string out;
  char line[512];
  auto add = [&](const char* fmt, auto... args) {
    std::snprintf(line, sizeof line, fmt, args...);
    out += line;
  };
  out += "# HELP provisiond_exchanges_total Exchanges with boxes, by outcome.\n";
  out += "# TYPE provisiond_exchanges_total counter\n";
  for (int o = 0; o <= static_cast<int>(Outcome::kUnavailable); ++o) {
    add("provisiond_exchanges_total{outcome=\"%s\"} %llu\n", outcome_name(static_cast<Outcome>(o)),
        static_cast<unsigned long long>(s.counters.outcomes[o].load()));
  }
  for (Verdict v : {Verdict::kNotFramed, Verdict::kTooLarge, Verdict::kNotAReport}) {
    add("provisiond_exchanges_total{outcome=\"%s\"} %llu\n", verdict_name(v),
        static_cast<unsigned long long>(s.counters.bad_requests[static_cast<int>(v)].load()));
  }
  out += "# HELP provisiond_requests_other_total Requests for another path or method.\n";
  out += "# TYPE provisiond_requests_other_total counter\n";
  add("provisiond_requests_other_total %llu\n", static_cast<unsigned long long>(s.counters.other_requests.load()));
  out += "# HELP provisiond_requests_unfinished_total Requests that timed out or broke off before an answer.\n";
  out += "# TYPE provisiond_requests_unfinished_total counter\n";
  add("provisiond_requests_unfinished_total %llu\n", static_cast<unsigned long long>(s.counters.unfinished.load()));
  out += "# HELP provisiond_connections_refused_total Connections closed at once: max_connections were open.\n";
  out += "# TYPE provisiond_connections_refused_total counter\n";
  add("provisiond_connections_refused_total %llu\n",
      static_cast<unsigned long long>(s.counters.refused_connections.load()));
  out += "# HELP provisiond_commits_total Write transactions of the ledger (one per batch of exchanges).\n";
  out += "# TYPE provisiond_commits_total counter\n";
  add("provisiond_commits_total %llu\n", static_cast<unsigned long long>(s.counters.batches.load()));
  out += "# HELP provisiond_exchange_seconds Time from a request's first byte to its answer.\n";
  out += "# TYPE provisiond_exchange_seconds histogram\n";
  uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= kBucketCount; ++i) {
    cumulative += s.counters.buckets[i].load();
    if (i < kBucketCount) {
      add("provisiond_exchange_seconds_bucket{le=\"%g\"} %llu\n", kBuckets[i], static_cast<unsigned long long>(cumulative));
    } else {
      add("provisiond_exchange_seconds_bucket{le=\"+Inf\"} %llu\n", static_cast<unsigned long long>(cumulative));
    }
  }
  add("provisiond_exchange_seconds_sum %.6f\n", static_cast<double>(s.counters.micros_total.load()) / 1e6);
  add("provisiond_exchange_seconds_count %llu\n", static_cast<unsigned long long>(cumulative));

  std::lock_guard<std::mutex> lock(s.metrics_mutex);
  std::string error;
  if (!s.metrics_ledger) s.metrics_ledger = Ledger::open(s.config, false, &error);
  std::vector<Use> use;
  if (!s.metrics_ledger || !s.metrics_ledger->use(&use, &error)) {
    s.metrics_ledger.reset();
    add("provisiond_ledger_up 0\n");
    return out;
  }
  add("provisiond_ledger_up 1\n");
  out += "# HELP provisiond_identities Identities of each pool and serial scheme, by state.\n";
  out += "# TYPE provisiond_identities gauge\n";
  for (const Use& u : use) {
    add("provisiond_identities{%s=\"%s\",state=\"allocated\"} %llu\n", u.kind.c_str(), u.name.c_str(),
        static_cast<unsigned long long>(u.allocated));
    add("provisiond_identities{%s=\"%s\",state=\"confirmed\"} %llu\n", u.kind.c_str(), u.name.c_str(),
        static_cast<unsigned long long>(u.confirmed));
    add("provisiond_identities{%s=\"%s\",state=\"revoked\"} %llu\n", u.kind.c_str(), u.name.c_str(),
        static_cast<unsigned long long>(u.revoked));
    add("provisiond_identities{%s=\"%s\",state=\"free\"} %llu\n", u.kind.c_str(), u.name.c_str(),
        static_cast<unsigned long long>(u.left));
  }
  return out;
}

MHD_Result on_metrics(void* cls, MHD_Connection* c, const char* url, const char* method, const char*, const char*,
                      size_t* upload_size, void** state) {
  Service& s = *static_cast<Service*>(cls);
  if (*state == nullptr) {
    *state = &s;  // the head is in; answer on the next call
    return MHD_YES;
  }
  if (*upload_size != 0) {
    *upload_size = 0;
    return MHD_YES;
  }
  if (std::strcmp(method, "GET") != 0 || std::strcmp(url, "/metrics") != 0) {
    return reply(c, MHD_HTTP_NOT_FOUND, "GET /metrics\n", "text/plain");
  }
  return reply(c, MHD_HTTP_OK, metrics_text(s), "text/plain; version=0.0.4");
}

struct DaemonStop {
  void operator()(MHD_Daemon* d) const { MHD_stop_daemon(d); }
};
using Daemon = std::unique_ptr<MHD_Daemon, DaemonStop>;

bool address(const std::string& text, uint16_t port, sockaddr_storage* out, socklen_t* len) {
  *out = sockaddr_storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *len = sizeof *v6;
    return true;
  }
  return false;
}

uint16_t bound_port(MHD_Daemon* d) {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
  return info != nullptr ? info->port : 0;
}

}  // namespace

int serve(const Config& config, std::unique_ptr<Ledger> writer_ledger) {
  Counters counters;
  Writer writer(std::move(writer_ledger), counters);
  Service service(config, writer, counters);

  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  if (!address(config.listen, config.port, &addr, &addr_len)) {
    log_line("provisiond: listen = %s is not an IPv4 or IPv6 address", config.listen.c_str());
    return 1;
  }
  // ITC: the endpoint can stop accepting (quiesce) while its threads go on.
  const unsigned flags = MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG | MHD_USE_ITC |
                         MHD_ALLOW_SUSPEND_RESUME |
                         (addr.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0);
  writer.start();
  Daemon boxes(MHD_start_daemon(
      flags, config.port, &on_accept, &service, &on_request, &service,
      // The logger first: messages of the options after it go through it too.
      MHD_OPTION_EXTERNAL_LOGGER, &mhd_log, nullptr, MHD_OPTION_SOCK_ADDR, &addr,
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(config.workers), MHD_OPTION_CONNECTION_LIMIT,
      // Room above the service's own limit, which a race of the pool's
      // threads may pass by a few.
      static_cast<unsigned>(config.max_connections + 2 * config.workers), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(config.request_timeout_s), MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(16384),
      MHD_OPTION_NOTIFY_COMPLETED, &on_completed, &service, MHD_OPTION_NOTIFY_CONNECTION, &on_connection, &service,
      MHD_OPTION_END));
  if (!boxes) {
    log_line("provisiond: cannot listen on %s:%u: %s", config.listen.c_str(), static_cast<unsigned>(config.port),
             std::strerror(errno));
    writer.stop();
    return 1;
  }
  std::string ready = "listening on " + config.listen + ":" + std::to_string(bound_port(boxes.get()));
  Daemon metrics;
  if (config.metrics) {
    sockaddr_storage maddr{};
    socklen_t maddr_len = 0;
    if (!address(config.metrics_listen, config.metrics_port, &maddr, &maddr_len)) {
      log_line("provisiond: metrics_listen = %s is not an IPv4 or IPv6 address", config.metrics_listen.c_str());
      boxes.reset();
      writer.stop();
      return 1;
    }
    metrics.reset(MHD_start_daemon(MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG |
                                       (maddr.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0),
                                   config.metrics_port, nullptr, nullptr, &on_metrics, &service,
                                   MHD_OPTION_EXTERNAL_LOGGER, &mhd_log, nullptr, MHD_OPTION_SOCK_ADDR, &maddr,
                                   MHD_OPTION_CONNECTION_LIMIT, 16u, MHD_OPTION_CONNECTION_TIMEOUT, 10u,
                                   MHD_OPTION_END));
    if (!metrics) {
      log_line("provisiond: cannot listen for metrics on %s:%u: %s", config.metrics_listen.c_str(),
               static_cast<unsigned>(config.metrics_port), std::strerror(errno));
      boxes.reset();
      writer.stop();
      return 1;
    }
    ready += ", metrics on " + config.metrics_listen + ":" + std::to_string(bound_port(metrics.get()));
  }
  log_line("%s", ready.c_str());

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  log_line("provisiond: %s: finishing the exchanges in flight", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
  // No new connection; a request that still starts is told the service is
  // stopping, untouched; the ones taken are answered (their responses sent)
  // before the endpoint closes, while the writer still commits what it holds.
  {
    std::unique_lock<std::mutex> lock(service.flight_mutex);
    service.stopping.store(true);
  }
  // The library's threads may still look at the listening socket: it is
  // closed only after they ended.
  const MHD_socket listener = MHD_quiesce_daemon(boxes.get());
  {
    std::unique_lock<std::mutex> lock(service.flight_mutex);
    // Every exchange the writer holds is committed or failed (its database
    // calls have time-outs of their own) ...
    service.flight_done.wait(lock, [&] { return service.pending == 0; });
    // ... and its answer sent. Bounded: a client that never reads its answer
    // is dropped by the connection time-out.
    service.flight_done.wait_for(lock, std::chrono::seconds(config.request_timeout_s + 5),
                                 [&] { return service.in_flight == 0; });
  }
  boxes.reset();
  if (listener != MHD_INVALID_SOCKET) ::close(listener);
  metrics.reset();
  writer.stop();
  log_line("provisiond: stopped");
  return 0;
}

}  // namespace stb::factory
