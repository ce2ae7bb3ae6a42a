#include "factory_line.h"

#include "envelope.h"

#include <stb/io.h>
#include <stb/unique_fd.h>

#include <cJSON.h>
#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace stb::factory::line {
namespace {

constexpr char kPath[] = "/systemcms/api/modify";
constexpr char kUnprovisioned[] = "UNPROVISIONED";
// Problems listed one by one up to this many; past it, only counted.
constexpr size_t kProblemsShown = 30;
constexpr uint32_t kStopWaitMs = 30000;

uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::string hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

std::string mac_text(uint64_t mac) {
  char buf[13];
  std::snprintf(buf, sizeof buf, "%012" PRIx64, static_cast<uint64_t>(mac & 0xffffffffffffULL));
  return buf;
}

bool parse_hex(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 16) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;  // the service writes lower case
    }
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// Collects problems, the first few in full.
class Problems {
 public:
  void add(const std::string& what) {
    if (list_.size() < kProblemsShown) list_.push_back(what);
    ++count_;
  }
  std::vector<std::string> take() {
    if (count_ > list_.size()) list_.push_back("... and " + std::to_string(count_ - list_.size()) + " more");
    return std::move(list_);
  }

 private:
  std::vector<std::string> list_;
  size_t count_ = 0;
};

std::string describe(const Box& b) {
  return "box " + std::to_string(b.number) + " (" + b.platform + " " + b.csid + ")";
}
std::string describe(const Identity& id) { return id.serial + "/" + id.mac; }

const Scheme* scheme_for(const Expect& expect, const std::string& model) {
  const Scheme* any = nullptr;
  for (const Scheme& s : expect.schemes) {
    if (s.model == model) return &s;
    if (s.model == "*") any = &s;
  }
  return any;
}

// The counter of `serial` in `scheme`; false when the serial is not of its form.
bool serial_number(const Scheme& scheme, const std::string& serial, uint64_t* n) {
  if (serial.size() != scheme.prefix.size() + static_cast<size_t>(scheme.width) ||
      serial.compare(0, scheme.prefix.size(), scheme.prefix) != 0) {
    return false;
  }
  uint64_t v = 0;
  for (size_t i = scheme.prefix.size(); i < serial.size(); ++i) {
    if (serial[i] < '0' || serial[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(serial[i] - '0');
  }
  *n = v;
  return true;
}

// The identities handed out, one per box (or ledger row): their forms, no
// serial or address twice, and without gaps when nothing was revoked.
void check_handed_out(const std::vector<std::pair<std::string, Identity>>& given,
                      const std::vector<std::string>& models, const Expect& expect, const char* where,
                      Problems* problems) {
  std::map<std::string, std::string> by_serial, by_mac;
  std::map<std::string, std::vector<uint64_t>> numbers;  // scheme prefix -> counters
  std::vector<uint64_t> macs;
  for (size_t i = 0; i < given.size(); ++i) {
    const std::string& who = given[i].first;
    const Identity& id = given[i].second;
    auto s = by_serial.emplace(id.serial, who);
    if (!s.second) {
      problems->add(std::string(where) + ": serial " + id.serial + " given to " + s.first->second + " and " + who);
    }
    auto m = by_mac.emplace(id.mac, who);
    if (!m.second) {
      problems->add(std::string(where) + ": MAC " + id.mac + " given to " + m.first->second + " and " + who);
    }
    const Scheme* scheme = scheme_for(expect, models[i]);
    uint64_t n = 0;
    if (scheme == nullptr || !serial_number(*scheme, id.serial, &n)) {
      problems->add(std::string(where) + ": " + who + " has serial " + id.serial + ", not of its model's scheme");
    } else {
      numbers[scheme->prefix].push_back(n);
    }
    uint64_t mac = 0;
    if (!parse_hex(id.mac, &mac) || id.mac.size() != 12 || mac < expect.pool_first || mac > expect.pool_last) {
      problems->add(std::string(where) + ": " + who + " has MAC " + id.mac + ", not of the pool");
    } else {
      macs.push_back(mac);
    }
  }
  if (!expect.gapless) return;
  for (const Scheme& scheme : expect.schemes) {
    std::vector<uint64_t>& got = numbers[scheme.prefix];
    std::sort(got.begin(), got.end());
    got.erase(std::unique(got.begin(), got.end()), got.end());
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != scheme.first + i) {
        problems->add(std::string(where) + ": serials of " + scheme.prefix + " have a gap: of " +
                      std::to_string(got.size()) + " handed out from " + std::to_string(scheme.first) + ", number " +
                      std::to_string(i + 1) + " is " + std::to_string(got[i]));
        break;
      }
    }
  }
  std::sort(macs.begin(), macs.end());
  macs.erase(std::unique(macs.begin(), macs.end()), macs.end());
  for (size_t i = 0; i < macs.size(); ++i) {
    if (macs[i] != expect.pool_first + i) {
      problems->add(std::string(where) + ": the pool's addresses have a gap: of " + std::to_string(macs.size()) +
                    " handed out from " + mac_text(expect.pool_first) + ", number " + std::to_string(i + 1) + " is " +
                    mac_text(macs[i]));
      break;
    }
  }
}

std::once_flag g_curl_once;

size_t on_body(char* data, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  if (body->size() + size * n > 4096) return 0;  // no reply of the service is this long
  body->append(data, size * n);
  return size * n;
}

}  // namespace

bool parse_key(const std::string& hex, unsigned char (&key)[16]) {
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    uint64_t v = 0;
    std::string pair = hex.substr(2 * i, 2);
    std::transform(pair.begin(), pair.end(), pair.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    if (!parse_hex(pair, &v)) return false;
    key[i] = static_cast<unsigned char>(v);
  }
  return true;
}

Box make_box(uint64_t seed, uint32_t n, const Mix& mix) {
  Box b;
  b.number = n;
  // splitmix64 is a bijection: distinct boxes of one run get distinct chips.
  const uint64_t base = splitmix64(seed) + n;
  const uint64_t h1 = splitmix64(base), h2 = splitmix64(h1 ^ 0x5bd1e995ULL), h3 = splitmix64(h2);
  b.csid = hex64(h1) + hex64(h2 | 1);  // never all zeros
  if (h3 & 1) {
    b.platform = "allwinner";
    b.chipset = "h3";
    b.model = "TB-H3";
  } else {
    b.platform = "am";
    b.chipset = "s905d";
    b.model = "TB-S905D";
  }
  b.kind = static_cast<int>((h3 >> 1) % 3);
  b.mac_now = "f01dbc" + mac_text(n + 1).substr(6);
  auto share = [&](int at, uint32_t per_mille) { return ((h3 >> at) & 0x3ff) % 1000 < per_mille; };
  b.asks_again = share(8, mix.asks_again);
  b.confirms = share(18, mix.confirms);
  b.switches = share(28, mix.switches);
  b.twins = share(38, mix.twins);
  return b;
}

std::string report_text(const Box& box, const std::string& sn, const std::string& mac) {
  const bool is_short = box.kind == 2;
  std::string t = "{\"customer\":\"Pell\",\"manual\":\"" + std::to_string(box.kind) +
                  "\",\"brand\":\"Tav\",\"model\":\"" + box.model + "\"";
  if (!is_short) t += ",\"version\":\"3.1.0\"";
  t += ",\"platform\":\"" + box.platform + "\",\"chipset\":\"" + box.chipset + "\"";
  if (!is_short) t += ",\"swtime\":\"1766390400\"";
  t += ",\"csid\":\"" + box.csid + "\",\"sn\":\"" + sn + "\",\"mac\":\"" + mac + "\"}";
  return t;
}

std::string frame(const Key& key, const std::string& text) {
  using namespace stb::provision;
  if (text.size() >= kSealedMax) return {};
  unsigned char plain[kSealedMax + kBlock] = {};
  std::memcpy(plain, text.data(), text.size());
  unsigned char out[kFrameMax] = {};
  const int32_t n = seal_with(key, plain, static_cast<int32_t>(text.size()), out + kFrameHeader);
  put_frame_length(out, static_cast<size_t>(n));
  return std::string(reinterpret_cast<char*>(out), kFrameHeader + static_cast<size_t>(n));
}

bool unframe(const Key& key, const std::string& body, std::string* text) {
  using namespace stb::provision;
  const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
  if (body.size() < kFrameHeader) return false;
  const size_t n = frame_length(bytes);
  if (n == 0 || n % kBlock != 0 || n > kSealedMax || n != body.size() - kFrameHeader) return false;
  unsigned char out[kSealedMax + 1] = {};
  const int32_t len = open_with(key, bytes + kFrameHeader, static_cast<int32_t>(n), out);
  text->assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  return true;
}

bool parse_identity(const std::string& text, Identity* out) {
  cJSON* root = cJSON_Parse(text.c_str());
  bool ok = cJSON_IsObject(root) && cJSON_GetArraySize(root) == 2;
  const cJSON* sn = cJSON_GetObjectItemCaseSensitive(root, "sn");
  const cJSON* mac = cJSON_GetObjectItemCaseSensitive(root, "mac");
  ok = ok && cJSON_IsString(sn) && cJSON_IsString(mac);
  if (ok) {
    out->serial = sn->valuestring;
    out->mac = mac->valuestring;
  }
  cJSON_Delete(root);
  return ok;
}

bool Endpoints::pick(size_t preferred, size_t* which, uint16_t* port) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t k = 0; k < ports_.size(); ++k) {
    const size_t i = (preferred + k) % ports_.size();
    if (ports_[i] != 0) {
      *which = i;
      *port = ports_[i];
      return true;
    }
  }
  return false;
}

Line::Line(const Options& options, const Key& key, const Endpoints& endpoints)
    : options_(options), endpoints_(endpoints) {
  std::memcpy(key_, key, sizeof key_);
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool Line::finished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

void Line::counted() {
  identities_.fetch_add(1);
  std::lock_guard<std::mutex> lock(mu_);
  changed_.notify_all();
}

bool Line::wait_identities(uint64_t n, uint32_t wait_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return identities_.load() >= n || finished_; });
  return identities_.load() >= n;
}

RunRecord Line::run() {
  RunRecord run;
  run.boxes.resize(options_.boxes);
  start_ms_ = monotonic_ms();
  std::vector<Stats> stats(options_.lines);
  std::vector<std::thread> threads;
  for (uint32_t l = 0; l < options_.lines; ++l) {
    threads.emplace_back([this, l, &run, &stats] {
      for (;;) {
        const uint32_t n = next_box_.fetch_add(1);
        if (n >= options_.boxes) break;
        if (options_.duration_ms != 0 && monotonic_ms() - start_ms_ >= options_.duration_ms) break;
        BoxRecord& rec = run.boxes[n];
        rec.box = make_box(options_.seed, n, options_.mix);
        rec.taken = true;
        run_box(l, &rec, &stats[l]);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  run.stats.elapsed_ms = monotonic_ms() - start_ms_;
  run.boxes.erase(std::remove_if(run.boxes.begin(), run.boxes.end(), [](const BoxRecord& r) { return !r.taken; }),
                  run.boxes.end());
  for (const Stats& s : stats) {
    run.stats.requests += s.requests;
    run.stats.identities += s.identities;
    run.stats.connection_failures += s.connection_failures;
    for (const auto& [status, count] : s.statuses) run.stats.statuses[status] += count;
    for (const auto& [code, count] : s.failures) run.stats.failures[code] += count;
    run.stats.latency_us.insert(run.stats.latency_us.end(), s.latency_us.begin(), s.latency_us.end());
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
    changed_.notify_all();
  }
  return run;
}

void Line::run_box(uint32_t line, BoxRecord* rec, Stats* stats) {
  const Box& b = rec->box;
  if (!exchange(line, rec, kUnprovisioned, b.mac_now, b.twins, false, stats)) return;
  if (b.asks_again && !exchange(line, rec, kUnprovisioned, b.mac_now, false, b.switches, stats)) return;
  if (b.confirms) {
    const Identity held = rec->answers.front();
    rec->confirm_answered = exchange(line, rec, held.serial, held.mac, false, b.switches, stats);
  }
}

// One exchange of a box: its report posted (twice at once for a twin) until
// an identity comes back, each request on a connection of its own as the
// box makes it.
bool Line::exchange(uint32_t line, BoxRecord* rec, const std::string& sn, const std::string& mac, bool twice,
                    bool switched, Stats* stats) {
  const std::string body = frame(key_, report_text(rec->box, sn, mac));
  const size_t count = endpoints_.size();
  const size_t preferred = (line + (switched ? 1 : 0)) % count;
  CURLM* multi = curl_multi_init();
  curl_slist* headers = curl_slist_append(nullptr, "Accept: Agent-Corvane");
  bool answered = false;
  for (uint32_t attempt = 0; attempt < options_.attempts && !answered; ++attempt) {
    if (cancelled_.load() || monotonic_ms() - start_ms_ >= options_.run_deadline_ms) break;
    struct Transfer {
      CURL* easy = nullptr;
      std::string reply;
      CURLcode code = CURLE_OK;
    };
    Transfer transfers[2];
    const int n = twice ? 2 : 1;
    bool down = false;
    for (int k = 0; k < n; ++k) {
      size_t which = 0;
      uint16_t port = 0;
      if (!endpoints_.pick(preferred + static_cast<size_t>(k), &which, &port)) {
        down = true;
        break;
      }
      const std::string url = "http://127.0.0.1:" + std::to_string(port) + kPath;
      CURL* e = curl_easy_init();
      transfers[k].easy = e;
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfers[k].reply);
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.request_timeout_ms));
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout_ms));
      curl_easy_setopt(e, CURLOPT_PRIVATE, &transfers[k]);
      curl_multi_add_handle(multi, e);
    }
    if (!down) {
      int running = 1;
      const uint64_t until = monotonic_ms() + options_.request_timeout_ms + 5000;
      while (running > 0 && monotonic_ms() < until) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        t->code = m->data.result;
      }
    }
    bool broken = down;
    for (int k = 0; k < n; ++k) {
      Transfer& t = transfers[k];
      if (t.easy == nullptr) continue;
      long status = 0;
      curl_off_t total_us = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(t.easy, CURLINFO_TOTAL_TIME_T, &total_us);
      curl_multi_remove_handle(multi, t.easy);
      curl_easy_cleanup(t.easy);
      if (down) continue;
      ++stats->requests;
      if (t.code != CURLE_OK || status == 0) {
        ++stats->connection_failures;
        ++stats->statuses[0];
        ++stats->failures[static_cast<int>(t.code)];
        broken = true;
        continue;
      }
      ++stats->statuses[status];
      if (status != 200) continue;
      std::string text;
      Identity id;
      if (!unframe(key_, t.reply, &text) || !parse_identity(text, &id)) {
        rec->problems.push_back(describe(rec->box) + ": a 200 reply that is no identity (" +
                                std::to_string(t.reply.size()) + " bytes, opened: " + text + ")");
        continue;
      }
      rec->answers.push_back(id);
      ++stats->identities;
      stats->latency_us.push_back(static_cast<uint32_t>(std::min<curl_off_t>(total_us, UINT32_MAX)));
      answered = true;
      counted();
    }
    // A refused or broken connection: the service may be restarting.
    // Otherwise (503: the ledger busy) straight again, a little later.
    if (!answered) sleep_ms(broken ? options_.backoff_ms : 2);
  }
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  if (!answered) rec->gave_up = true;
  return answered;
}

bool parse_export(const std::string& csv, std::vector<LedgerRow>* rows, std::string* error) {
  std::istringstream in(csv);
  std::string line;
  std::vector<std::string> header;
  auto split = [](const std::string& l) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (size_t i = 0; i < l.size(); ++i) {
      const char c = l[i];
      if (quoted) {
        if (c == '"' && i + 1 < l.size() && l[i + 1] == '"') {
          out.back() += '"';
          ++i;
        } else if (c == '"') {
          quoted = false;
        } else {
          out.back() += c;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == ',') {
        out.emplace_back();
      } else if (c != '\r') {
        out.back() += c;
      }
    }
    return out;
  };
  if (!std::getline(in, line)) {
    *error = "the export is empty (no header)";
    return false;
  }
  header = split(line);
  auto column = [&](const char* name) -> int {
    for (size_t i = 0; i < header.size(); ++i) {
      if (header[i] == name) return static_cast<int>(i);
    }
    return -1;
  };
  const char* names[] = {"csid", "platform", "model", "serial", "mac", "requests", "confirmed", "revoked"};
  int at[8];
  for (int i = 0; i < 8; ++i) {
    at[i] = column(names[i]);
    if (at[i] < 0) {
      *error = std::string("the export's header has no column ") + names[i] + ": " + line;
      return false;
    }
  }
  int line_no = 1;
  while (std::getline(in, line)) {
    ++line_no;
    if (line.empty()) continue;
    const std::vector<std::string> f = split(line);
    if (f.size() != header.size()) {
      *error = "export line " + std::to_string(line_no) + " has " + std::to_string(f.size()) + " fields, the header " +
               std::to_string(header.size()) + ": " + line;
      return false;
    }
    LedgerRow r;
    r.csid = f[at[0]];
    r.platform = f[at[1]];
    r.model = f[at[2]];
    r.serial = f[at[3]];
    r.mac = f[at[4]];
    r.requests = std::strtoll(f[at[5]].c_str(), nullptr, 10);
    const std::string& c = f[at[6]];
    if (c == "1" || c == "yes" || c == "true") {
      r.confirmed = true;
    } else if (!(c == "0" || c == "no" || c == "false" || c.empty())) {
      *error = "export line " + std::to_string(line_no) + ": confirmed is \"" + c + "\"";
      return false;
    }
    r.revoked = f[at[7]];
    rows->push_back(r);
  }
  return true;
}

std::vector<std::string> check_run(const RunRecord& run, const Expect& expect) {
  Problems problems;
  std::vector<std::pair<std::string, Identity>> given;
  std::vector<std::string> models;
  for (const BoxRecord& rec : run.boxes) {
    for (const std::string& p : rec.problems) problems.add(p);
    if (rec.answers.empty()) {
      problems.add(describe(rec.box) + " got no identity" + (rec.gave_up ? " (gave up)" : ""));
      continue;
    }
    const Identity& first = rec.answers.front();
    for (const Identity& id : rec.answers) {
      if (id != first) {
        problems.add(describe(rec.box) + " was given two identities: " + describe(first) + " and " + describe(id));
        break;
      }
    }
    given.emplace_back(describe(rec.box), first);
    models.push_back(rec.box.model);
  }
  check_handed_out(given, models, expect, "answers", &problems);
  for (const auto& [status, count] : run.stats.statuses) {
    if (status != 0 && status != 200 && status != 503) {
      problems.add("a valid report was answered " + std::to_string(status) + " (" + std::to_string(count) + " times)");
    }
  }
  return problems.take();
}

std::vector<std::string> check_ledger(const RunRecord& run, const std::vector<LedgerRow>& rows, const Expect& expect) {
  Problems problems;
  std::map<std::string, std::vector<const LedgerRow*>> by_csid;
  std::vector<std::pair<std::string, Identity>> given;
  std::vector<std::string> models;
  for (const LedgerRow& r : rows) {
    by_csid[r.platform + " " + r.csid].push_back(&r);
    given.emplace_back("row of " + r.platform + " " + r.csid, Identity{r.serial, r.mac});
    models.push_back(r.model);
    if (expect.gapless && !r.revoked.empty()) problems.add("row of " + r.csid + " is revoked: " + r.revoked);
  }
  check_handed_out(given, models, expect, "ledger", &problems);
  std::set<std::string> ours;
  for (const BoxRecord& rec : run.boxes) {
    const Box& b = rec.box;
    ours.insert(b.platform + " " + b.csid);
    const auto found = by_csid.find(b.platform + " " + b.csid);
    if (found == by_csid.end()) {
      if (!rec.answers.empty()) {
        problems.add(describe(b) + " was answered " + describe(rec.answers.front()) +
                     " but the ledger has no row of it");
      }
      continue;
    }
    if (found->second.size() > 1 && expect.gapless) {
      problems.add(describe(b) + " has " + std::to_string(found->second.size()) + " rows in the ledger");
    }
    const LedgerRow& r = *found->second.back();
    if (r.model != b.model) problems.add(describe(b) + " is of model " + b.model + ", its row says " + r.model);
    for (const Identity& id : rec.answers) {
      if (id.serial != r.serial || id.mac != r.mac) {
        problems.add(describe(b) + " was answered " + describe(id) + ", the ledger holds " + r.serial + "/" + r.mac);
        break;
      }
    }
    const auto answers = static_cast<int64_t>(rec.answers.size());
    if (r.requests < answers || (expect.every_commit_answered && r.requests != answers)) {
      problems.add(describe(b) + " was answered " + std::to_string(answers) + " times, its row counts " +
                   std::to_string(r.requests) + " requests");
    }
    if (rec.confirm_answered && !r.confirmed) {
      problems.add(describe(b) + " confirmed its identity, its row is not confirmed");
    }
    if (!b.confirms && r.confirmed) problems.add(describe(b) + " never confirmed, its row is confirmed");
  }
  for (const auto& [chip, list] : by_csid) {
    if (ours.count(chip) == 0) problems.add("the ledger has a row of " + chip + ", no box of this run");
  }
  return problems.take();
}

Service::Service(const ServiceSetup& setup, size_t instances)
    : setup_(setup),
      config_(setup.dir + "/provisiond.conf"),
      endpoints_(instances),
      processes_(instances),
      starts_(instances, 0),
      metrics_ports_(instances, 0) {}

Service::~Service() {
  for (auto& p : processes_) {
    if (p && p->running()) (void)p->stop(SIGTERM, kStopWaitMs);
  }
}

bool Service::init(std::string* error) {
  std::ostringstream c;
  c << "listen = 127.0.0.1\nport = 0\nmetrics_port = 0\n"
    << "envelope_key_hex = " << setup_.key_hex << "\n"
    << "database = " << setup_.database << "\n"
    << "workers = " << setup_.workers << "\n"
    << "[platform allwinner]\ncsid_digits = 32\n"
    << "[platform am]\ncsid_digits = 16,32\n"
    << "[serial aw]\nprefix = " << setup_.aw_prefix << "\nwidth = 6\nfirst = 1\n"
    << "[serial am]\nprefix = " << setup_.am_prefix << "\nwidth = 6\nfirst = 1\n"
    << "[pool line]\nrange = " << setup_.pool_range << "\nwarn_below = 16\n"
    << "[model TB-H3]\nserial = aw\npool = line\n"
    << "[model *]\nserial = am\npool = line\n";
  const std::string text = c.str();
  unique_fd fd(::open(config_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd || ::fchmod(fd.get(), 0600) != 0 || write_fully(fd.get(), text.data(), text.size()) < 0) {
    *error = config_ + ": " + std::strerror(errno);
    return false;
  }
  fd.reset();
  std::string out;
  return run_tool({"init"}, &out, error);
}

bool Service::run_tool(const std::vector<std::string>& args, std::string* out, std::string* error) {
  stb::testing::ServerProcess tool;
  stb::testing::ServerProcess::Command command;
  command.argv = {setup_.provisionctl, "--config", config_};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  const std::string out_path = setup_.dir + "/provisionctl.out";
  command.stdout_path = out_path;
  const std::string call = "provisionctl " + args.front();
  if (!tool.start(command, "", 0, nullptr, error)) return false;
  int status = 0;
  if (!tool.wait(setup_.start_wait_ms, &status)) {
    *error = call + " did not end within " + std::to_string(setup_.start_wait_ms) + " ms";
    return false;
  }
  tool.wait_output_end(kStopWaitMs);
  std::ifstream in(out_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = call + " failed (" + stb::testing::describe_status(status) + "): " + tool.output();
    return false;
  }
  return true;
}

bool Service::start(size_t i, std::string* error) {
  if (processes_[i] && processes_[i]->running()) {
    *error = "instance " + std::to_string(i) + " is running";
    return false;
  }
  processes_[i] = std::make_unique<stb::testing::ServerProcess>();
  stb::testing::ServerProcess::Command command;
  command.argv = {setup_.provisiond, "--config", config_};
  command.log_path = setup_.dir + "/provisiond-" + std::to_string(i) + "-" + std::to_string(starts_[i]++) + ".log";
  std::string line;
  if (!processes_[i]->start(command, "listening on ", setup_.start_wait_ms, &line, error)) return false;
  // "listening on 127.0.0.1:PORT" (", metrics on 127.0.0.1:PORT" may follow).
  auto port_after = [&](const char* words) -> long {
    const size_t at = line.find(words);
    if (at == std::string::npos) return 0;
    std::string where = line.substr(at + std::strlen(words));
    where = where.substr(0, where.find_first_of(", "));
    const size_t colon = where.rfind(':');
    return colon == std::string::npos ? 0 : std::strtol(where.c_str() + colon + 1, nullptr, 10);
  };
  const long port = port_after("listening on ");
  if (port <= 0 || port > 65535) {
    *error = "no port in the ready line: " + line;
    return false;
  }
  const long metrics = port_after("metrics on ");
  metrics_ports_[i] = metrics > 0 && metrics <= 65535 ? static_cast<uint16_t>(metrics) : 0;
  endpoints_.set(i, static_cast<uint16_t>(port));
  return true;
}

bool Service::kill(size_t i, std::string* error) {
  endpoints_.set_down(i);
  if (!processes_[i] || !processes_[i]->running()) {
    *error = "instance " + std::to_string(i) + " is not running";
    return false;
  }
  const int status = processes_[i]->stop(SIGKILL, kStopWaitMs);
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
    *error = "instance " + std::to_string(i) + " had ended before the kill: " + stb::testing::describe_status(status);
    return false;
  }
  return true;
}

bool Service::stop(size_t i, std::string* error) {
  endpoints_.set_down(i);
  if (!processes_[i] || !processes_[i]->running()) {
    *error = "instance " + std::to_string(i) + " is not running";
    return false;
  }
  const int status = processes_[i]->stop(SIGTERM, kStopWaitMs);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "instance " + std::to_string(i) + " ended with " + stb::testing::describe_status(status) +
             " on SIGTERM: " + processes_[i]->output();
    return false;
  }
  return true;
}

bool Service::export_ledger(std::vector<LedgerRow>* rows, std::string* error) {
  std::string csv;
  if (!run_tool({"export", "-"}, &csv, error)) return false;
  return parse_export(csv, rows, error);
}

Expect expect_of(const ServiceSetup& setup) {
  Expect e;
  e.schemes = {{"TB-H3", setup.aw_prefix, 6, 1}, {"*", setup.am_prefix, 6, 1}};
  const size_t dash = setup.pool_range.find('-');
  (void)parse_hex(setup.pool_range.substr(0, dash), &e.pool_first);
  (void)parse_hex(setup.pool_range.substr(dash + 1), &e.pool_last);
  return e;
}

std::vector<std::string> Service::log_lines_with(const std::string& text) const {
  std::vector<std::string> out;
  for (size_t i = 0; i < processes_.size(); ++i) {
    for (unsigned k = 0; k < starts_[i]; ++k) {
      std::ifstream in(setup_.dir + "/provisiond-" + std::to_string(i) + "-" + std::to_string(k) + ".log");
      for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) out.push_back(line);
      }
    }
  }
  return out;
}

}  // namespace stb::factory::line
