// Allocation failure and descriptor exhaustion in the main calls: the start
// with a stored file, the store loader, a query and the response decoding
// fail at each allocation they make in turn, and the store's open paths meet
// a descriptor table that is full. Each gives its failure code, crashes
// nothing, leaks nothing (LeakSanitizer checks each child as it exits) and
// the next call without a fault works.
#include "body_codec.h"
#include "hostdir_testing.h"
#include "net_int.h"
#include <stb/testing/process_probes.h>

#include <stb/testing/allocations.h>
#include <stb/testing/child.h>
#include <stb/testing/faults.h>
#include <stb/testing/resources.h>
#include <stb/testing/sandbox.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

using namespace hostdir;
using hostdir::testing::entry;
using hostdir::testing::hosts_of;
using hostdir::testing::in_child;
using hostdir::testing::kStore;
using hostdir::testing::kStoreDir;
using hostdir::testing::open_fd_count;
using hostdir::testing::record;
using hostdir::testing::serialized;
using hostdir::testing::start_served;
using stb::testing::DescriptorsUsedUp;
using stb::testing::HeapFails;
using stb::testing::Sandbox;

namespace {

// A store file (no fixed capacity) holding `hosts` as stored self entries
// on ports 80, 81, ...
std::string store_file(const std::vector<std::string>& hosts) {
  std::string content;
  for (size_t i = 0; i < hosts.size(); ++i) {
    content += serialized(record(1, static_cast<uint16_t>(80 + i), 2, CSVC_INUSE | CSVC_F_NVM, hosts[i]));
  }
  return hostdir::testing::store_file(content);
}

std::vector<std::string> numbered_hosts(int n) {
  std::vector<std::string> hosts;
  for (int i = 0; i < n; ++i) hosts.push_back("kept-" + std::to_string(i) + ".example");
  return hosts;
}

// "host:port" of `hosts` on ports 80, 81, ...
std::vector<std::string> with_ports(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (size_t i = 0; i < hosts.size(); ++i) out.push_back(hosts[i] + ":" + std::to_string(80 + i));
  return out;
}

// The self hosts of the table now, as "host:port", sorted.
std::vector<std::string> self_hosts() {
  HostEntry* out = nullptr;
  const int32_t n = qvcsvc_get(1, &out);
  std::vector<std::string> hosts = hosts_of(out, n);
  std::free(out);
  std::sort(hosts.begin(), hosts.end());
  return hosts;
}

// The self hosts a fresh process loads from the store, sorted.
std::vector<std::string> stored_after_restart() {
  const std::string text = stb::testing::output_of_child([](int fd) {
    start_served();
    std::string all;
    for (const std::string& h : self_hosts()) all += h + "\n";
    (void)!::write(fd, all.data(), all.size());
  });
  std::vector<std::string> hosts;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    hosts.push_back(text.substr(at, nl - at));
  }
  return hosts;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The self hosts there must be: the stored `hosts` on ports 80, 81, ...,
// the built-in one and the user's `choices`, as "host:port", sorted.
std::vector<std::string> self_hosts_of(const std::vector<std::string>& hosts,
                                       std::initializer_list<const char*> choices = {}) {
  std::vector<std::string> want = with_ports(hosts);
  want.push_back("127.0.0.1:80");
  want.insert(want.end(), choices.begin(), choices.end());
  return sorted(want);
}

// In a fresh box prepared by `prepare` for each allocation: in a child
// process `child(box, nth, reached)`, which fails the nth allocation of its
// call (stb::testing::HeapFails); then `after(box)` in the parent.
template <typename Prepare, typename Child, typename After>
void at_each_allocation(Prepare prepare, Child child, After after) {
  stb::testing::at_each_allocation([&](unsigned nth) {
    Sandbox box;
    prepare(box);
    const std::optional<bool> more =
        stb::testing::reached_in_child([&](bool& reached) { child(static_cast<const Sandbox&>(box), nth, reached); });
    if (more) after(box);
    return more;
  });
}

// The response decoding as the refresh worker runs it on the body it
// received (decoded in place, then merged under the table lock).
int apply_in_place(char* body) { return net::apply_body(body); }

// A body of its own for each decoding, as the exchange hands it over.
char* copy_of(const std::string& body) {
  char* buf = static_cast<char*>(std::malloc(body.size() + 1));
  if (buf != nullptr) std::memcpy(buf, body.c_str(), body.size() + 1);
  return buf;
}

const HostEntry kChoice = entry(2, 99, "new-choice.example");

}  // namespace

// The start loads the store, then the built-in list. Whatever allocation
// fails, the directory is ready and has its built-in hosts; a store it could
// not take whole is kept and taken again by the next save, which keeps every
// stored host. Without a store the built-in list meets the failures first.
TEST(faults, StartAtEachAllocation) {
  for (int stored : {2, 0}) {
    SCOPED_TRACE(std::to_string(stored) + " stored hosts");
    const std::vector<std::string> hosts = numbered_hosts(stored);
    at_each_allocation(
        [&](const Sandbox& box) {
          box.make_dirs(kStoreDir);  // the application's data directory
          if (stored > 0) box.write_file(kStore, store_file(hosts));
        },
        [&](const Sandbox&, unsigned nth, bool& reached) {
          const int fds = open_fd_count();
          {
            HeapFails heap(nth);
            start_served();
            reached = heap.reached(nth);
          }
          EXPECT_EQ(2, state());
          EXPECT_EQ(fds, open_fd_count()) << "a descriptor leaked";
          const std::vector<std::string> now = self_hosts();
          EXPECT_EQ(1, std::count(now.begin(), now.end(), "127.0.0.1:80")) << ::testing::PrintToString(now);
          EXPECT_EQ(0, qvcsvc_set_usr_cfg(1, &kChoice));
        },
        [&](const Sandbox&) {
          EXPECT_EQ(self_hosts_of(hosts, {"new-choice.example:99"}), stored_after_restart());
        });
  }
}

// The loader on its own, as a save runs it again for a store the start could
// not read, with more stored hosts than the table has free slots (it must
// grow the table). A load that could not take every entry must not count
// as done: the next save would write the store without them.
TEST(faults, StoreLoadAtEachAllocation) {
  const std::vector<std::string> hosts = numbered_hosts(12);
  const std::string file = store_file(hosts);
  at_each_allocation([](const Sandbox&) {},
                     [&](const Sandbox& box, unsigned nth, bool& reached) {
                       start_served();  // no store yet: the built-in list only
                       box.write_file(kStore, file);
                       const int fds = open_fd_count();
                       {
                         TableLock lock;
                         HeapFails heap(nth);
                         load_store(qvcsvc_nvm_get_size());
                         reached = heap.reached(nth);
                       }
                       EXPECT_EQ(fds, open_fd_count()) << "a descriptor leaked";
                       EXPECT_EQ(0, qvcsvc_set_usr_cfg(1, &kChoice));
                     },
                     [&](const Sandbox&) {
                       EXPECT_EQ(self_hosts_of(hosts, {"new-choice.example:99"}), stored_after_restart());
                     });
}

// A query: -3 (result array) or -4 (work array) with `out` untouched, or
// the whole answer; the next query gives the whole answer.
TEST(faults, QueryAtEachAllocation) {
  const std::vector<std::string> hosts = numbered_hosts(3);
  at_each_allocation([&](const Sandbox& box) { box.write_file(kStore, store_file(hosts)); },
                     [&](const Sandbox&, unsigned nth, bool& reached) {
                       start_served();
                       HostEntry sentinel{};
                       HostEntry* out = &sentinel;
                       int32_t n;
                       {
                         HeapFails heap(nth);
                         n = qvcsvc_get(1, &out);
                         reached = heap.reached(nth);
                       }
                       if (n < 0) {
                         EXPECT_TRUE(n == -3 || n == -4) << n;
                         EXPECT_EQ(&sentinel, out) << "out was changed by a failed query";
                       } else {
                         EXPECT_EQ(4, n);
                         std::free(out);
                       }
                       EXPECT_EQ(self_hosts_of(hosts), self_hosts());
                     },
                     [](const Sandbox&) {});
}

// The response decoding: the table may take fewer of the records (a failed
// merge leaves a record out of the table and the count), and the same
// response applied again without a fault takes them all, in its order.
TEST(faults, ResponseDecodingAtEachAllocation) {
  std::string error;
  const std::string body = hostdir::tools::encode_body(
      R"({"update_at":"2026-12-24","tv_juliet":[)"
      R"({"addr":"a.example","port":8001,"type":"http","status":true},)"
      R"({"addr":"b.example","ip":"10.0.0.2","port":8002,"status":true},)"
      R"({"cname":"c.example","port":8003,"type":"https","status":true}]})",
      &error);
  ASSERT_FALSE(body.empty()) << error;
  const std::vector<std::string> listed = {"a.example:8001", "b.example:8002", "10.0.0.2:8002", "c.example:8003"};
  at_each_allocation([](const Sandbox&) {},
                     [&](const Sandbox&, unsigned nth, bool& reached) {
                       start_served();
                       char* buf = copy_of(body);
                       ASSERT_NE(nullptr, buf);
                       int count;
                       {
                         HeapFails heap(nth);
                         count = apply_in_place(buf);
                         reached = heap.reached(nth);
                       }
                       std::free(buf);
                       EXPECT_GE(count, 0);
                       EXPECT_LE(count, 4);
                       buf = copy_of(body);
                       ASSERT_NE(nullptr, buf);
                       EXPECT_EQ(4, apply_in_place(buf));
                       std::free(buf);
                       HostEntry* out = nullptr;
                       const int32_t n = qvcsvc_get(11, &out);
                       EXPECT_EQ(listed, hosts_of(out, n));
                       std::free(out);
                     },
                     [](const Sandbox&) {});
}

// The store's open paths with no descriptor left: the start cannot read the
// store and a save cannot write it; neither loses the stored hosts, and once
// descriptors are back the next save stores the change. One free descriptor
// is enough for both: neither holds one across its steps.
TEST(faults, StoreWithoutDescriptors) {
  const std::vector<std::string> hosts = numbered_hosts(2);
  for (int spare : {0, 1}) {
    SCOPED_TRACE(std::to_string(spare) + " descriptors free");
    Sandbox box;
    const std::string file = store_file(hosts);
    box.write_file(kStore, file);
    in_child([&] {
      const int fds = open_fd_count();
      const HostEntry first = entry(2, 98, "first-choice.example");
      int32_t set;
      std::vector<std::string> loaded;
      {
        DescriptorsUsedUp table(spare);
        ASSERT_TRUE(table.full());
        start_served();
        set = qvcsvc_set_usr_cfg(1, &first);
        loaded = self_hosts();
      }
      EXPECT_EQ(fds, open_fd_count()) << "a descriptor leaked";
      EXPECT_EQ(0, set);
      if (spare == 0) {
        EXPECT_EQ(file, box.read_file(kStore)) << "the store was replaced while it could not be read";
        EXPECT_EQ((std::vector<std::string>{"127.0.0.1:80", "first-choice.example:98"}), loaded);
      } else {
        EXPECT_EQ(self_hosts_of(hosts, {"first-choice.example:98"}), loaded);
      }
      EXPECT_EQ(0, qvcsvc_set_usr_cfg(1, &kChoice));
    });
    EXPECT_EQ(self_hosts_of(hosts, {"new-choice.example:99"}), stored_after_restart());
  }
}
