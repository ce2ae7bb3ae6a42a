// The store view that csvc_dump and stb_check print from, held against the
// library's loader: for each store file, whether the view says the library
// ignores it, the live entries it lists and its counts per type are what
// the loader makes of that same file in a started directory.
#include "hostdir_testing.h"
#include "store_view.h"

#include <stb/testing/sandbox.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace hostdir;
using hostdir::testing::in_child;
using hostdir::testing::kStore;
using hostdir::testing::kStoreDir;
using hostdir::testing::record;
using hostdir::testing::serialized;
using hostdir::testing::store_file;
using hostdir::tools::StoreEntry;
using hostdir::tools::StoreIgnored;
using hostdir::tools::StoreView;
using stb::testing::Sandbox;

namespace {

struct StoreFile {
  std::string name;
  std::string file;
  std::string content;  // deciphered, when the test wrote the file itself
  bool saved = false;   // written by the library's save: it must load it back
};

std::string word(uint32_t bits) { return std::string(reinterpret_cast<const char*>(&bits), 4); }
StoreFile made(const std::string& name, const std::string& content) {
  return {name, store_file(content), content, false};
}

std::vector<StoreFile> corpus_files() {
  namespace fs = std::filesystem;
  std::vector<StoreFile> out;
  for (const fs::directory_entry& f : fs::directory_iterator(fs::path(HOSTDIR_FUZZ_CORPUS) / "hostdir_store")) {
    std::ifstream in(f.path(), std::ios::binary);
    out.push_back({"corpus " + f.path().filename().string(),
                   std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), {}, false});
  }
  return out;
}

// Damaged entries the corpus lacks, each between good ones.
std::vector<StoreFile> hand_made_files() {
  const uint32_t live = CSVC_INUSE | CSVC_F_NVM;
  const std::string good = serialized(make_bits(1, 80, CSVC_PROTO_HTTP, live), "good.example");
  const std::string after = serialized(make_bits(1, 81, CSVC_PROTO_HTTPS, live), "after.example");
  const std::string all_kinds = good + serialized(make_bits(30, 80, 0, live), "type-30") +
                                serialized(make_bits(0, 80, 0, live), "type-0") + serialized(make_bits(1, 0, 0, live), "port-0") +
                                serialized(make_bits(1, 82, 0, CSVC_F_NVM), "not-in-use") +
                                serialized(make_bits(12, 554, CSVC_PROTO_TCP, live | CSVC_F_WORK), "live.example") + after;
  const std::string two = good + after;
  return {
      made("not live, invalid type, port 0, among live ones", all_kinds),
      made("host of 36 characters", good + serialized(make_bits(1, 82, 0, live), std::string(36, 'h')) + after),
      made("host of 35 characters", good + serialized(make_bits(1, 82, 0, live), std::string(35, 'h')) + after),
      made("empty host", good + serialized(make_bits(1, 82, 0, live), "") + after),
      made("host without terminator", good + word(make_bits(1, 82, 0, live)) + "no-terminator"),
      made("one-character host ending the content", good + serialized(make_bits(1, 82, 0, live), "a")),
      // The loader reads the content from the codec's output: a shorter
      // output is zero-filled (here giving the last terminator), a longer
      // one cut at the raw length.
      {"compressed, output shorter than the content", store_file(two, two.substr(0, two.size() - 1), true), two, false},
      {"compressed, output longer than the content", store_file(good, good + after, true), good, false},
      // The file ends with the area it announces, or a byte before.
      {"ending with its content", store_file(two, two, false).substr(0, 8 + two.size()), two, false},
      {"a byte short of its content", store_file(two, two, false).substr(0, 7 + two.size()), two, false},
  };
}

// Files of the library's own save: flags and protocols of every kind, a
// fixed capacity that makes it fit a prefix (the compressed form), and
// 256 bytes of content (checksum 0).
std::vector<StoreFile> saved_files(const Sandbox& box) {
  std::vector<StoreFile> out;
  auto save = [&](const std::string& name, std::initializer_list<HostRecord> records, int32_t cap) {
    qvcsvc_table_ctl(CSVC_TABLE_FREE, &gs_qvcsvc_hosts, 0);
    for (const HostRecord& r : records) ASSERT_EQ(0, qvcsvc_table_merge(&gs_qvcsvc_hosts, &r));
    forget_stored_content();
    std::remove(box.path(kStore).c_str());
    ASSERT_EQ(0, save_with_capacity(cap)) << name;
    out.push_back({name, box.read_file(kStore), {}, true});
  };
  save("saved: flags and protocols",
       {record(11, 80, CSVC_PROTO_HTTP, CSVC_INUSE | CSVC_F_DOWNLOAD, "epg.example"),
        record(1, 443, CSVC_PROTO_HTTPS, CSVC_INUSE | CSVC_F_USR | CSVC_F_WORK, "Boot.Example.net"),
        record(1, 1000, CSVC_PROTO_TCP, CSVC_INUSE | CSVC_F_NVM, std::string(35, 'n')),
        record(1, 80, CSVC_PROTO_HTTP, CSVC_INUSE | CSVC_F_DOWNLOAD | CSVC_F_DEFAULT, "dl.example"),
        record(1, 81, 7, CSVC_INUSE | CSVC_F_DEFAULT, "bare-default.example")},
       qvcsvc_nvm_get_size());
  const uint32_t live = CSVC_INUSE | CSVC_F_NVM;
  save("saved: fixed capacity, compressed form",
       {record(1, 81, 0, live, std::string(25, 'a')), record(1, 82, 0, live, std::string(25, 'b')),
        record(1, 83, 0, live, std::string(25, 'c')), record(1, 84, 0, live, std::string(25, 'd'))},
       64);
  save("saved: 256 bytes of content",
       {record(1, 91, 0, live, std::string(27, 'a')), record(1, 92, 0, live, std::string(27, 'b')),
        record(1, 93, 0, live, std::string(27, 'c')), record(1, 94, 0, live, std::string(27, 'd')),
        record(1, 95, 0, live, std::string(27, 'e')), record(1, 96, 0, live, std::string(27, 'f')),
        record(1, 97, 0, live, std::string(27, 'g')), record(1, 98, 0, live, std::string(27, 'h'))},
       qvcsvc_nvm_get_size());
  return out;
}

std::string describe(uint32_t type, uint32_t protocol, uint32_t port, const char* host, uint32_t flags) {
  char text[96];
  std::snprintf(text, sizeof text, "type %u proto %u port %u %s flags %08x", type, protocol, port, host, flags);
  return text;
}

void check_against_loader(const Sandbox& box, const StoreFile& f) {
  SCOPED_TRACE(f.name);
  const auto* bytes = reinterpret_cast<const uint8_t*>(f.file.data());
  const StoreView view = hostdir::tools::view_store(bytes, f.file.size());

  // A fresh start-up's load of this file; the checksum it keeps tells
  // whether it took the file, even one without a live entry.
  qvcsvc_table_ctl(CSVC_TABLE_FREE, &gs_qvcsvc_hosts, 0);
  forget_stored_content();
  gs_qvcsvc_crc = ~view.crc_announced;
  box.write_file(kStore, f.file);
  load_store(qvcsvc_nvm_get_size());
  const bool loaded = gs_qvcsvc_crc == view.crc_announced;
  EXPECT_EQ(view.ignored == StoreIgnored::none, loaded) << "view: ignored " << static_cast<int>(view.ignored);
  if (f.saved) {
    EXPECT_TRUE(loaded) << "the library does not load back its own file";
  }

  std::vector<std::string> table;
  unsigned table_per_type[CSVC_TYPE_COUNT] = {};
  for (uint32_t i = 0; i < gs_qvcsvc_hosts.slot_count; ++i) {
    const HostRecord& r = gs_qvcsvc_hosts.slots[i];
    if (is_free(r)) continue;
    table.push_back(describe(type_of(r), protocol_of(r), port_of(r), r.host, r.bits & kFlagsMask));
    ++table_per_type[type_of(r)];
  }

  // The view's live entries as the table holds them: one slot per host, in
  // the order of first appearance, with the flags of all its entries.
  std::vector<const StoreEntry*> hosts;
  std::vector<uint32_t> host_flags;
  unsigned folded_per_type[CSVC_TYPE_COUNT] = {};
  if (view.ignored == StoreIgnored::none) {
    for (const StoreEntry& e : view.entries.list) {
      if (!e.live) continue;
      size_t k = 0;
      while (k < hosts.size() && !same_host(hosts[k]->record, e.record)) ++k;
      if (k < hosts.size()) {
        host_flags[k] |= e.flags;
        ++folded_per_type[e.type];
      } else {
        hosts.push_back(&e);
        host_flags.push_back(e.flags);
      }
    }
  }
  std::vector<std::string> listed;
  for (size_t k = 0; k < hosts.size(); ++k) {
    const StoreEntry& e = *hosts[k];
    listed.push_back(describe(e.type, e.protocol, e.port, e.host, host_flags[k]));
  }
  EXPECT_EQ(table, listed);

  if (view.ignored != StoreIgnored::none && view.ignored != StoreIgnored::crc) return;
  const hostdir::tools::StoreEntries& entries = view.entries;
  unsigned counted = entries.not_live;
  for (uint32_t t = 0; t < CSVC_TYPE_COUNT; ++t) {
    counted += entries.live_per_type[t];
    if (loaded) {
      EXPECT_EQ(table_per_type[t], entries.live_per_type[t] - folded_per_type[t]) << "type " << t;
    }
  }
  EXPECT_EQ(entries.list.size(), counted);

  // The listed entries fill the content up to where the walk ended: a
  // malformed entry with more than 6 bytes left, or the end.
  size_t walked = 0;
  for (const StoreEntry& e : entries.list) walked += std::strlen(e.host) + 5;
  if (entries.malformed) {
    EXPECT_EQ(walked, entries.malformed_offset);
    EXPECT_GT(view.raw - walked, 6u);
    // The loader takes nothing from there on.
    if (!f.content.empty()) {
      ASSERT_EQ(view.raw, f.content.size());
      qvcsvc_table_ctl(CSVC_TABLE_FREE, &gs_qvcsvc_hosts, 0);
      EXPECT_EQ(0, qvcsvc_load_entries(f.content.data() + walked, view.raw - walked));
      EXPECT_EQ(0u, gs_qvcsvc_hosts.slot_count);
    }
  } else {
    EXPECT_LE(view.raw - walked, 6u);
  }
}

}  // namespace

TEST(store_view, AgreesWithTheLoader) {
  Sandbox box;
  box.make_dirs(kStoreDir);
  in_child([&box] {
    // Every type served, so that the loader keeps every live entry.
    ASSERT_EQ(0, qvcsvc_init_1());
    ASSERT_EQ(0, qvcsvc_enable(0, 1));
    ASSERT_EQ(0, qvcsvc_init_2());
    std::vector<StoreFile> files = saved_files(box);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    for (StoreFile& f : corpus_files()) files.push_back(std::move(f));
    for (StoreFile& f : hand_made_files()) files.push_back(std::move(f));
    ASSERT_GT(files.size(), 20u);
    for (const StoreFile& f : files) check_against_loader(box, f);
  });
}

TEST(store_view, HostsAreShownWithoutRawControlBytes) {
  struct Row {
    const char* host;
    const char* shown;
  } constexpr kRows[] = {
      {"epg.example.net", "epg.example.net"},
      {"ab\x1b[2Jcd", "ab\\x1b[2Jcd"},      // an escape sequence would clear the terminal
      {"tab\there\r\n", "tab\\x09here\\x0d\\x0a"},
      {"\x7f\x80\xff", "\\x7f\\x80\\xff"},  // not text, and not valid UTF-8 in JSON
      {"back\\slash", "back\\x5cslash"},    // a backslash cannot pass for an escape
      {"", ""},
  };
  for (const Row& row : kRows) {
    EXPECT_EQ(row.shown, hostdir::tools::shown_host(row.host)) << row.shown;
  }
}
