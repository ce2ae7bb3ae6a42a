// Lifecycle, process-wide state and the exported queries and setters.
#include "hostdir_int.h"
#include <hostdir/qvcsvc_net.h>

#include <stb/mutex_lock.h>

#include <cstdlib>
#include <ctime>
#include <unistd.h>

extern "C" {

uint8_t gs_qvcsvc_state = 0;
uint8_t gs_qvcsvc_enabled[CSVC_TYPE_COUNT];
int32_t gs_qvcsvc_order[CSVC_TYPE_COUNT];
HostTable gs_qvcsvc_hosts;
uint32_t gs_qvcsvc_crc;
pthread_mutex_t gs_qvcsvc_mutex;

}  // extern "C"

namespace hostdir {

uint8_t state() { return __atomic_load_n(&gs_qvcsvc_state, __ATOMIC_ACQUIRE); }

namespace {

void set_state(uint8_t s) { __atomic_store_n(&gs_qvcsvc_state, s, __ATOMIC_RELEASE); }

bool type_in_range(ServiceType type) { return type >= 1 && type <= CSVC_TYPE_MAX; }

void fill_entry(HostEntry& e, const HostRecord& r) {
  e.protocol = protocol_of(r);
  e.port = port_of(r);
  std::memcpy(e.host, r.host, sizeof e.host);
}

// Start-up calls may come from several Java threads at once: one runs, the
// others wait for it and then find the directory started.
pthread_mutex_t g_start = PTHREAD_MUTEX_INITIALIZER;
bool g_worker_started = false;  // under g_start: one refresh worker per process

struct StartLock : stb::MutexLock {
  StartLock() : MutexLock(g_start) {}
};

// Set when the start could not merge the whole built-in list for lack of
// memory; the next query merges it again, so that the process does not stay
// without its built-in bootstrap hosts (the refresh worker asks them).
bool g_builtin_incomplete = false;  // under gs_qvcsvc_mutex once ready

void load_builtin() {
  bool out_of_memory = false;
  load_entries(gs_qvcsvc_builtin, sizeof gs_qvcsvc_builtin, &out_of_memory);
  g_builtin_incomplete = out_of_memory;
}

// The start-up steps, with g_start held.
void init_1() {
  // Only a directory that was never started is set up: once configuring or
  // ready, the configuration, the table and the mutex stay as they are.
  if (state() != 0) return;
  std::memset(gs_qvcsvc_order, 0, sizeof gs_qvcsvc_order);
  std::memset(gs_qvcsvc_enabled, 0, sizeof gs_qvcsvc_enabled);
  gs_qvcsvc_crc = 0;
  forget_stored_content();
  gs_qvcsvc_hosts.slot_count = 0;
  gs_qvcsvc_hosts.slots = nullptr;
  gs_qvcsvc_enabled[CSVC_TYPE_SELF] = 1;
  gs_qvcsvc_order[0] = CSVC_TYPE_SELF;
  qvcsvc_mutex(0);
  set_state(1);
}

int32_t enable(ServiceType type, int32_t on) {
  if (state() != 1) return -1;
  if (type == CSVC_TYPE_SELF) return -2;
  if (type > CSVC_TYPE_MAX) return -3;
  const uint8_t flag = on != 0 ? 1 : 0;
  const ServiceType first = type == 0 ? 2 : type;
  const ServiceType last = type == 0 ? CSVC_TYPE_MAX : type;
  for (ServiceType t = first; t <= last; ++t) {
    gs_qvcsvc_enabled[t] = flag;
    gs_qvcsvc_order[t] = flag != 0 ? static_cast<int32_t>(t) : 0;
  }
  return 0;
}

void init_2() {
  if (state() != 1) return;
  gs_qvcsvc_order[0] = CSVC_TYPE_SELF;
  load_store(qvcsvc_nvm_get_size());
  uint32_t length = 0;
  if (void* data = qvcsvc_get_default_data(&length); data != nullptr && length != 0 && length % 16 == 0) {
    static bool decrypted = false;  // the default data is deciphered in place once per process
    if (!decrypted) {
      qvcsvc_nvm_crypt(data, data, length, 0);
      decrypted = true;
    }
    qvcsvc_load_entries(data, length);
  }
  static bool builtin_decrypted = false;
  if (!builtin_decrypted) {
    qvcsvc_nvm_crypt(gs_qvcsvc_builtin, gs_qvcsvc_builtin, sizeof gs_qvcsvc_builtin, 0);
    builtin_decrypted = true;
  }
  load_builtin();
  set_state(2);
}

}  // namespace

void mark_work(ServiceType type, const HostEntry& entry) {
  for (uint32_t i = 0; i < gs_qvcsvc_hosts.slot_count; ++i) {
    HostRecord& r = gs_qvcsvc_hosts.slots[i];
    if (type_of(r) != type) continue;
    if (port_of(r) == entry.port && ::strncasecmp(r.host, entry.host, CSVC_HOST_SIZE) == 0) {
      r.bits |= CSVC_INUSE | CSVC_F_WORK;
    } else {
      r.bits &= ~CSVC_F_WORK;
    }
  }
}

}  // namespace hostdir

using namespace hostdir;

extern "C" {

STB_EXPORT int32_t qvcsvc_mutex(int32_t op) {
  switch (op) {
    case 0: pthread_mutex_init(&gs_qvcsvc_mutex, nullptr); break;
    case 1: pthread_mutex_lock(&gs_qvcsvc_mutex); break;
    case 2: pthread_mutex_unlock(&gs_qvcsvc_mutex); break;
    case 3: pthread_mutex_destroy(&gs_qvcsvc_mutex); break;
    default: break;
  }
  return 0;
}

STB_EXPORT int32_t qvcsvc_init_1(void) {
  StartLock start;
  init_1();
  return 0;
}

STB_EXPORT int32_t qvcsvc_enable(ServiceType type, int32_t on) {
  StartLock start;
  return enable(type, on);
}

STB_EXPORT int32_t qvcsvc_init_2(void) {
  StartLock start;
  init_2();
  return 0;
}

STB_EXPORT int32_t qvcsvc_init(void) {
  StartLock start;
  // A started directory is left alone: no second configuration, table
  // reset or worker while the first may still be running.
  if (state() == 2) return 0;
  init_1();
  for (ServiceType t : kServedTypes) enable(t, 1);
  init_2();
  // The refresh worker: once per process, nobody waits for it.
  if (!g_worker_started) {
    pthread_t worker;
    if (pthread_create(&worker, nullptr, qvcsvc_thread, nullptr) == 0) {
      // Named before the start returns (the thread names itself too, for
      // other starters), so that a thread list shows it at once.
      pthread_setname_np(worker, "qvcsvc_refresh");
      pthread_detach(worker);
    }
    g_worker_started = true;
  }
  return 0;
}

STB_EXPORT int32_t qvcsvc_get(ServiceType type, HostEntry** out) {
  if (state() != 2) return -1;
  if (!type_in_range(type) || out == nullptr) return -2;
  TableLock lock;
  if (state() != 2) return -1;
  if (g_builtin_incomplete) load_builtin();
  const HostTable& table = gs_qvcsvc_hosts;
  uint32_t live = 0;
  for (uint32_t i = 0; i < table.slot_count; ++i) {
    if (is_live(table.slots[i]) && type_of(table.slots[i]) == type) ++live;
  }
  if (live == 0) return 0;
  auto* result = static_cast<HostEntry*>(std::calloc(live, sizeof(HostEntry)));
  if (result == nullptr) return -3;
  auto* taken = static_cast<uint8_t*>(std::calloc(table.slot_count, 1));
  if (taken == nullptr) {
    std::free(result);
    return -4;
  }
  // Working host first, then downloaded, stored, default and user-chosen
  // hosts, each group in slot order.
  constexpr uint32_t kPasses[] = {CSVC_F_WORK, CSVC_F_DOWNLOAD, CSVC_F_NVM, CSVC_F_DEFAULT, CSVC_F_USR};
  uint32_t n = 0;
  for (uint32_t flag : kPasses) {
    for (uint32_t i = 0; i < table.slot_count && n < live; ++i) {
      const HostRecord& r = table.slots[i];
      if (taken[i] || !is_live(r) || type_of(r) != type || !has(r.bits, flag)) continue;
      taken[i] = 1;
      fill_entry(result[n++], r);
    }
  }
  std::free(taken);
  if (n == 0) {
    std::free(result);
    return 0;
  }
  *out = result;
  return static_cast<int32_t>(n);
}

STB_EXPORT int32_t qvcsvc_set_work(ServiceType type, const HostEntry* entry) {
  if (state() != 2) return -1;
  if (!type_in_range(type) || !is_valid_entry(entry)) return -2;
  if (gs_qvcsvc_enabled[type] == 0) return 1;
  change_and_save([&] { mark_work(type, *entry); });
  return 0;
}

STB_EXPORT int32_t qvcsvc_get_usr_cfg(ServiceType type, HostEntry* out) {
  if (state() != 2) return -1;
  if (!type_in_range(type) || out == nullptr) return -2;
  TableLock lock;
  if (state() != 2) return -1;
  for (uint32_t i = 0; i < gs_qvcsvc_hosts.slot_count; ++i) {
    const HostRecord& r = gs_qvcsvc_hosts.slots[i];
    if (!is_live(r) || type_of(r) != type || !has(r.bits, CSVC_F_USR)) continue;
    out->protocol = protocol_of(r);
    out->port = port_of(r);
    std::memcpy(out->host, r.host, host_length(r.host) + 1);  // bytes behind the terminator stay
    return 1;
  }
  return 0;
}

STB_EXPORT int32_t qvcsvc_set_usr_cfg(ServiceType type, const HostEntry* entry) {
  if (state() != 2) return -1;
  if (!type_in_range(type) || !is_valid_entry(entry)) return -2;
  if (gs_qvcsvc_enabled[type] == 0) return 1;
  HostRecord chosen{};
  chosen.bits = make_bits(type, entry->port, entry->protocol & 0x7u, CSVC_INUSE | CSVC_F_USR);
  std::memcpy(chosen.host, entry->host, host_length(entry->host));
  change_and_save([&] {
    bool found = false;
    for (uint32_t i = 0; i < gs_qvcsvc_hosts.slot_count; ++i) {
      HostRecord& r = gs_qvcsvc_hosts.slots[i];
      if (type_of(r) != type) continue;
      if (same_host(r, chosen)) {
        r.bits |= CSVC_INUSE | CSVC_F_USR;
        found = true;
      } else if (provenance_of(r.bits) == CSVC_F_USR) {
        erase(r);  // the user's earlier choice and nothing else
      } else {
        r.bits &= ~CSVC_F_USR;
      }
    }
    if (!found) qvcsvc_table_merge(&gs_qvcsvc_hosts, &chosen);
  });
  return 0;
}

STB_EXPORT void* qvcsvc_get_default_data(uint32_t* length) {
  // This platform ships no default data.
  if (length != nullptr) *length = 0;
  return nullptr;
}

STB_EXPORT uint32_t qvcsvc_get_time_ms(void) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Modulo 2^32 ms, so 32-bit arithmetic gives the same result (tv_nsec is below 10^9).
  return static_cast<uint32_t>(ts.tv_sec) * 1000u + static_cast<uint32_t>(ts.tv_nsec) / 1000000u;
}

STB_EXPORT int32_t qvcsvc_task_sleep_ms(int32_t ms) {
  // A negative time is no time; microseconds beyond 32 bits are capped.
  uint64_t us = ms > 0 ? static_cast<uint64_t>(ms) * 1000u : 0;
  if (us > UINT32_MAX) us = UINT32_MAX;
  return usleep(static_cast<useconds_t>(us));
}

}  // extern "C"
