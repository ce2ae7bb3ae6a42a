// The refresh worker: asks the bootstrap ("self") hosts one after another,
// pausing between cycles, until one answer adds or confirms a host; then it
// keeps only what that answer confirmed, saves, and marks the server that
// answered as the working one.
#include <pthread.h>

#include <cstdlib>

#include "hostdir_int.h"
#include "net_int.h"
#include <hostdir/qvcsvc_net.h>
#include <stb/io.h>

namespace {

using namespace hostdir;

// The worker's own copy of the "self" hosts, in preference order.
struct SelfList {
  ~SelfList() { std::free(entries); }
  void read() {
    std::free(entries);
    entries = nullptr;
    count = qvcsvc_get(CSVC_TYPE_SELF, &entries);
    if (count <= 0) entries = nullptr;  // untouched on an empty or refused query
  }
  HostEntry* entries = nullptr;
  int32_t count = 0;
};

// Keeps only downloaded entries of served types, none of them a user's choice.
void prune() {
  for (uint32_t i = 0; i < gs_qvcsvc_hosts.slot_count; ++i) {
    HostRecord& r = gs_qvcsvc_hosts.slots[i];
    if (!is_valid(r)) continue;
    r.bits &= ~CSVC_F_USR;
    if (!has(r.bits, CSVC_F_DOWNLOAD) || gs_qvcsvc_enabled[type_of(r)] == 0) erase(r);
  }
}

}  // namespace

namespace hostdir::net {

void settle_refresh(const HostEntry& answered) {
  prune();
  mark_work(CSVC_TYPE_SELF, answered);
}

}  // namespace hostdir::net

extern "C" {

STB_EXPORT int32_t qvcsvc_download(void) {
  if (state() != 2) return -1;
  SelfList list;
  list.read();
  if (list.count <= 0) return 1;

  uint32_t attempt = 0;
  HostEntry host{};
  for (;;) {
    // The pauses sleep to a deadline: a signal must not end them early.
    if (qvcsvc_net_get_status() == 0) {
      stb::sleep_ms(1000);
      continue;
    }
    if (list.count <= 0 || (attempt > 0 && attempt % static_cast<uint32_t>(list.count) == 0)) {
      stb::sleep_ms(net::kCyclePauseMs);
      list.read();
      if (list.count <= 0) continue;
    }
    host = list.entries[attempt % static_cast<uint32_t>(list.count)];
    ++attempt;

    char* body = nullptr;
    if (qvcsvc_http_download(&host, &body) <= 0) continue;
    // Deciphered and parsed without the lock; the table lock is held only
    // for the merge, so queries wait for no AES and no JSON.
    const int accepted = net::apply_body(body);
    std::free(body);
    if (accepted > 0) break;
  }

  // One save for the pruned table with its working server marked.
  change_and_save([&] { net::settle_refresh(host); });
  return 0;
}

STB_EXPORT void* qvcsvc_thread(void*) {
  ::pthread_setname_np(::pthread_self(), "qvcsvc_refresh");  // to tell it in a thread list
  (void)qvcsvc_download();
  return nullptr;
}

}  // extern "C"
