// Power cuts in the middle of saves: a child process stores a new value in
// a loop and dies by SIGKILL, either at a moment the parent picks or at a
// chosen call of the save; the next process must load the last value whose
// setter returned, or the one in flight, never a damaged or empty store.
#include "hostdir_testing.h"

#include <stb/testing/faults.h>
#include <stb/testing/sandbox.h>

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <cstdlib>
#include <iostream>
#include <random>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace hostdir;
using hostdir::testing::entry;
using hostdir::testing::in_child;
using hostdir::testing::kStore;
using hostdir::testing::kStoreDir;
using hostdir::testing::record;
using hostdir::testing::start_served;
using hostdir::testing::Step;
using hostdir::testing::traced_steps;
using stb::testing::Call;
using stb::testing::Sandbox;

namespace {

constexpr char kAnchor[] = "anchor.example";
// What a child reports in place of the value it loaded.
constexpr uint32_t kNoValue = 0xFFFFFFFFu;
constexpr uint32_t kNoAnchor = 0xFFFFFFFEu;
constexpr uint32_t kStartFailed = 0xFFFFFFFDu;

std::string value_host(uint32_t v) { return "v" + std::to_string(v) + ".example"; }

// The number of a value's host, or kNoValue.
uint32_t value_of(const std::string& host) {
  const std::string suffix = ".example";
  if (host.size() < 2 + suffix.size() || host[0] != 'v' || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return kNoValue;
  }
  const std::string digits = host.substr(1, host.size() - 1 - suffix.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos) return kNoValue;
  return static_cast<uint32_t>(std::stoul(digits));
}

// What the start-up loaded: the user's value, with the anchor beside it.
uint32_t loaded_value() {
  bool anchor = false;
  for (uint32_t i = 0; i < gs_qvcsvc_hosts.slot_count; ++i) {
    const HostRecord& r = gs_qvcsvc_hosts.slots[i];
    anchor |= is_live(r) && type_of(r) == 1 && has(r.bits, CSVC_F_NVM) && std::string(r.host) == kAnchor;
  }
  HostEntry chosen{};
  if (qvcsvc_get_usr_cfg(1, &chosen) != 1) return kNoValue;
  return anchor ? value_of(chosen.host) : kNoAnchor;
}

// The loaded value comes back from the store as a stored entry that the
// next choice would keep: forgotten, so that the store holds one value.
void forget_values() {
  TableLock lock;
  for (uint32_t i = 0; i < gs_qvcsvc_hosts.slot_count; ++i) {
    HostRecord& r = gs_qvcsvc_hosts.slots[i];
    if (type_of(r) == 1 && value_of(r.host) != kNoValue) r = HostRecord{};
  }
}

void send(int fd, uint32_t v) { (void)!::write(fd, &v, sizeof v); }

// Where a child dies: with `cut_call` set, at that call of the save of
// round `cut_round`; otherwise when the parent kills it.
struct Plan {
  uint32_t base;  // the value of the first round
  bool in_save = false;
  Call cut_call = Call::write;
  unsigned cut_nth = 0;
  unsigned cut_round = 0;
};

// The saving child: reports the value it loaded, then stores base, base+1,
// ... through the setter, reporting each once the setter has returned.
[[noreturn]] void saver(int fd, const Plan& plan) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!start_served()) {
    send(fd, kStartFailed);
    ::_exit(1);
  }
  send(fd, loaded_value());
  forget_values();
  for (unsigned round = 0; round < 1000000; ++round) {
    const uint32_t v = plan.base + round;
    if (plan.in_save && round == plan.cut_round) stb::testing::cut_at(plan.cut_call, plan.cut_nth);
    const HostEntry chosen = entry(2, 82, value_host(v));
    qvcsvc_set_usr_cfg(1, &chosen);
    send(fd, v);
  }
  ::_exit(0);
}

uint32_t be16(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 8 | static_cast<uint8_t>(s[at + 1]);
}

// Checks the store file as the format has it (lengths, size, checksum) and
// that it holds the anchor and one value: that value, or a description of
// what is wrong.
uint32_t stored_value(const std::string& file, std::string& wrong) {
  if (file.size() < 8) {
    wrong = "the file is " + std::to_string(file.size()) + " bytes long";
    return kNoValue;
  }
  const uint32_t packed = be16(file, 0), raw = be16(file, 2);
  const uint32_t crc = be16(file, 4) << 16 | be16(file, 6);
  if (packed != 0 || raw == 0 || file.size() != 8 + (raw + 15) / 16 * 16) {
    wrong = "header " + std::to_string(packed) + "/" + std::to_string(raw) + " for " + std::to_string(file.size()) +
            " bytes";
    return kNoValue;
  }
  std::string content = file.substr(8);
  qvcsvc_nvm_crypt(content.data(), content.data(), raw / 16 * 16, 0);
  content.resize(raw);
  if (qvcsvc_crc32(content.data(), static_cast<int32_t>(raw)) != crc) {
    wrong = "the checksum does not match";
    return kNoValue;
  }
  std::vector<std::string> hosts;
  for (size_t at = 0; at + 4 < content.size();) {
    const size_t end = content.find('\0', at + 4);
    if (end == std::string::npos) break;
    hosts.push_back(content.substr(at + 4, end - at - 4));
    at = end + 1;
  }
  std::sort(hosts.begin(), hosts.end());
  if (hosts.size() != 2 || hosts[0] != kAnchor || value_of(hosts[1]) == kNoValue) {
    wrong = "unexpected entries:";
    for (const std::string& h : hosts) wrong += " " + h;
    return kNoValue;
  }
  return value_of(hosts[1]);
}

// The calls of a save that the setter makes.
std::vector<Step> save_steps() {
  Sandbox box;
  box.make_dirs(kStoreDir);
  return traced_steps(
      [] {
        ASSERT_TRUE(start_served());
        forget_values();
      },
      [] {
        const HostEntry chosen = entry(2, 82, value_host(123456));
        ASSERT_EQ(0, qvcsvc_set_usr_cfg(1, &chosen));
      });
}

unsigned env_number(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

}  // namespace

// STB_POWER_CUTS sets the number of cuts (default 60), STB_POWER_CUT_SEED
// the generator's seed (default: a new one, printed).
TEST(power_cut, StoreHoldsTheLastAcknowledgedOrTheInFlightValue) {
  const unsigned cuts = env_number("STB_POWER_CUTS", 60);
  const unsigned seed = env_number("STB_POWER_CUT_SEED", std::random_device{}());
  std::cout << "power cuts: " << cuts << ", seed " << seed << " (STB_POWER_CUT_SEED=" << seed << ")\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);

  Sandbox box;
  box.make_dirs(kStoreDir);
  const auto steps = save_steps();
  ASSERT_GE(steps.size(), 8u) << "a save makes fewer calls than it opens, writes, syncs, closes and renames";
  // The first store: the anchor and value 0.
  in_child([] {
    ASSERT_TRUE(start_served());
    TableLock lock;
    HostRecord anchor = record(1, 80, 2, CSVC_INUSE | CSVC_F_NVM, kAnchor);
    ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &anchor));
    HostRecord first = record(1, 82, 2, CSVC_INUSE | CSVC_F_USR, value_host(0));
    ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &first));
    ASSERT_EQ(0, qvcsvc_save());
  });
  uint32_t allowed[2] = {0, 0};
  uint32_t base = 1;
  unsigned in_save_cuts = 0, kills = 0;
  // Where the parent's kills landed: after a save's rename (the value in
  // flight stored), or inside a save before it (a temporary file left).
  unsigned kills_in_flight = 0, kills_mid_write = 0;
  // Each cut is checked by the process after it; the last by one more.
  for (unsigned cut = 0; cut <= cuts; ++cut) {
    const bool last = cut == cuts;
    Plan plan{base};
    // Every call of the save first, then at random: the parent's kill, or
    // a call of the save of a later round.
    if (!last && (cut < steps.size() || rng() % 2 == 0)) {
      const auto& step = steps[cut < steps.size() ? cut : rng() % steps.size()];
      plan.in_save = true;
      plan.cut_call = step.call;
      plan.cut_nth = step.nth;
      plan.cut_round = cut < steps.size() ? 0 : rng() % 4;
    }
    const unsigned acks_before_kill = last ? 0 : 1 + rng() % 16;
    SCOPED_TRACE("cut " + std::to_string(cut) + (plan.in_save ? " at a call of the save" : " by the parent"));

    int fds[2];
    ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      saver(fds[1], plan);
    }
    ::close(fds[1]);
    std::vector<uint32_t> got;
    uint32_t v;
    bool killed = false;
    while (::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
      got.push_back(v);
      // got[0] is the loaded value; the rest are acknowledgements.
      if (!plan.in_save && !killed && got.size() == 1 + acks_before_kill) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_FALSE(got.empty()) << "the child died before it reported the store it loaded (status " << status << ")";
    ASSERT_TRUE(got[0] == allowed[0] || got[0] == allowed[1])
        << "the start-up loaded " << (got[0] >= kStartFailed ? std::string("no value") : value_host(got[0]))
        << ", expected " << value_host(allowed[0]) << " or " << value_host(allowed[1]);
    if (last) break;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    const size_t acks = got.size() - 1;
    if (plan.in_save) {
      EXPECT_EQ(plan.cut_round, acks) << "the cut did not come in the chosen save";
      ++in_save_cuts;
    } else {
      ++kills;
    }
    // The last acknowledged value, or the one whose save was under way.
    allowed[0] = acks == 0 ? got[0] : got.back();
    allowed[1] = base + static_cast<uint32_t>(acks);
    std::string wrong;
    const uint32_t stored = stored_value(box.read_file(kStore), wrong);
    if (!plan.in_save) {
      kills_in_flight += stored == allowed[1] && allowed[1] != allowed[0];
      kills_mid_write += box.exists(std::string(kStore) + ".new");
    }
    ASSERT_TRUE(stored == allowed[0] || stored == allowed[1])
        << (wrong.empty() ? "the store holds " + value_host(stored) : wrong) << ", expected " << value_host(allowed[0])
        << " or " << value_host(allowed[1]);
    // The next start-up must load just what the file holds.
    allowed[0] = allowed[1] = stored;
    base = base + static_cast<uint32_t>(acks) + 1;
  }
  std::cout << "cuts inside a save call: " << in_save_cuts << ", kills by the parent: " << kills << " (" << kills_in_flight
            << " found the value in flight stored, " << kills_mid_write << " a temporary file)\n";
}
