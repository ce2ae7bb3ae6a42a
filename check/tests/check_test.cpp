// stb_check against a virtual box (a sandbox root with the stand-ins: the
// input FIFO, the FD650 panel, the unifykeys driver double, a store the
// host directory wrote, the properties) where every check passes, and
// against the stand-ins' failure modes, where the check names the fault.
// One table of runs, the tool's calls included.
#include "body_codec.h"
#include "hostdir_int.h"
#include "unifykeys_driver.h"

#include <stb/fd650.h>
#include <stb/io.h>
#include <stb/testing/child.h>
#include <stb/testing/emulation.h>
#include <stb/testing/sandbox.h>
#include <stb/unique_fd.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/input.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using stb::testing::Sandbox;
using stb::testing::UnifykeysDriver;

// Runs the built stb_check as a child process against a sandbox root and judges its status, its
// output and its side effects. A row of kCases gives the arguments, a seed that alters the healthy
// VirtualBox, and what must appear. The test builds the box, seeds it, runs the program, parses
// the text or JSON report into Line records and searches them for the expected findings. Seeding
// has to come before the run, because the child works on the files and waiting input records it
// finds there. Afterwards the test compares the store and drains the panel to see what the run
// wrote.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` (under the emulator in a cross build); the
// box root is the sandbox's STB_ROOT, inherited, or `root` when given.
Outcome run(const std::string& program, const std::vector<std::string>& args, const std::string& root) {
  std::vector<std::string> argv;
  if (const char* emulator = stb::testing::emulator()) argv = {emulator, "-L", "/"};
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int out[2], err[2];
  Outcome r;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    // The libsst stand-in beside the libraries: a sanitizer's dlopen
    // interceptor hides the program's run path from the loader.
    if (stb::testing::emulator() == nullptr) ::setenv("LD_LIBRARY_PATH", STB_CHECK_LIB_DIR, 1);
    if (!root.empty()) ::setenv("STB_ROOT", root.c_str(), 1);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&r.out, &r.err};
  for (int open = 2; open > 0;) {
    if (stb::poll_for(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = stb::retry_eintr([&] { return ::read(fds[i].fd, buf, sizeof buf); });
      if (n > 0) {
        texts[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  if (pid > 0 && stb::retry_eintr([&] { return ::waitpid(pid, &status, 0); }) == pid && WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  }
  return r;
}

// One line of the report.
struct Line {
  std::string name, result, evidence;
};

bool is_result(const std::string& r) { return r == "ok" || r == "warn" || r == "fail" || r == "skipped"; }

// Keeps only lines whose second word is a result name, so other output drops out. The summary line
// starts "stb_check: 20 ok, ...", for example: its second word is "20", and it is passed over.
std::vector<Line> text_lines(const std::string& out) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A last line without a newline is still parsed; at then lands on the end of the text and the
    // loop stops.
    at = end == std::string::npos ? out.size() : end + 1;
    char name[64], result[16];
    int used = 0;
    // The widths 63 and 15 leave room for the terminating null in each buffer. %n does not count
    // towards sscanf's return value, so 2 means both words were read, and used is then the offset
    // at which the evidence begins.
    if (std::sscanf(line.c_str(), "%63s %15s %n", name, result, &used) == 2 && is_result(result)) {
      lines.push_back({name, result, line.substr(static_cast<std::size_t>(used))});
    }
  }
  return lines;
}

// The JSON document's checks; fails the test when its shape is wrong.
std::vector<Line> json_lines(const std::string& out, int status) {
  std::vector<Line> lines;
  cJSON* root = cJSON_Parse(out.c_str());
  EXPECT_NE(root, nullptr) << "not one JSON document:\n" << out;
  // The ASSERT macros work only in functions that return void, so here a null is reported with
  // EXPECT and then handled by hand.
  if (root == nullptr) return lines;
  EXPECT_STREQ("stb_check", cJSON_GetStringValue(cJSON_GetObjectItem(root, "tool")));
  EXPECT_STREQ("1.0.0", cJSON_GetStringValue(cJSON_GetObjectItem(root, "version")));
  const cJSON* checks = cJSON_GetObjectItem(root, "checks");
  EXPECT_TRUE(cJSON_IsArray(checks));
  // Counted from the single checks and compared with the summary below, so the document has to
  // agree with itself.
  unsigned fails = 0;
  for (int i = 0; i < cJSON_GetArraySize(checks); ++i) {
    const cJSON* c = cJSON_GetArrayItem(checks, i);
    const char* name = cJSON_GetStringValue(cJSON_GetObjectItem(c, "name"));
    const char* result = cJSON_GetStringValue(cJSON_GetObjectItem(c, "result"));
    const char* evidence = cJSON_GetStringValue(cJSON_GetObjectItem(c, "evidence"));
    EXPECT_TRUE(name != nullptr && result != nullptr && evidence != nullptr) << "check " << i;
    if (name == nullptr || result == nullptr || evidence == nullptr) continue;
    fails += std::strcmp(result, "fail") == 0;
    lines.push_back({name, result, evidence});
  }
  const cJSON* summary = cJSON_GetObjectItem(root, "summary");
  // If the number is missing, cJSON_GetNumberValue returns NaN, which equals nothing, so the
  // comparison fails in that case too.
  EXPECT_EQ(static_cast<double>(fails), cJSON_GetNumberValue(cJSON_GetObjectItem(summary, "fail")));
  // Ties the document to the exit status: passed must be true with status 0 and not true with any
  // other.
  EXPECT_EQ(status == 0, cJSON_IsTrue(cJSON_GetObjectItem(root, "passed")));
  cJSON_Delete(root);
  return lines;
}

// Input records as the kernel hands them out: a press, its report, a
// release and its report.
void write_tap(int fd, uint16_t code) {
  const struct {
    uint16_t type, code;
    int32_t value;
  } steps[] = {{EV_KEY, code, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, code, 0}, {EV_SYN, SYN_REPORT, 0}};
  for (const auto& s : steps) {
    // The braces zero the whole record, its timestamp included; only type, code and value differ
    // between the steps.
    input_event e{};
    e.type = s.type;
    e.code = s.code;
    e.value = s.value;
    // A failed ASSERT leaves only this function. The seed that called it goes on, and the test is
    // marked as failed.
    ASSERT_TRUE(stb::write_fully(fd, &e, sizeof e));
  }
}

// A listening socket on port 80 of a loopback address (the tests run in a
// private network namespace).
stb::unique_fd listen_on(const char* address) {
  stb::unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(80);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  const bool listening =
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener.get(), 4) == 0;
  EXPECT_TRUE(listening) << "cannot listen on " << address << ":80: " << std::strerror(errno);
  if (!listening) listener.reset();
  return listener;
}

// A bootstrap server on its own loopback address: answers each request
// with the demo's host list sealed under the response key, until it is
// destroyed.
class BootstrapServer {
 public:
  explicit BootstrapServer(const char* address) {
    std::ifstream in(STB_CHECK_BASEURLS);
    std::stringstream json;
    json << in.rdbuf();
    std::string error;
    const std::string body = hostdir::tools::encode_body(json.str(), &error);
    EXPECT_FALSE(body.empty()) << error;
    response_ = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    listener_ = listen_on(address);
    if (!listener_ || stop_.open() != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~BootstrapServer() {
    if (!thread_.joinable()) return;
    stop_.signal();
    thread_.join();
  }
  BootstrapServer(const BootstrapServer&) = delete;
  BootstrapServer& operator=(const BootstrapServer&) = delete;

 private:
  // Serves one connection at a time. The wakeup sits in the same poll set as the listener, so a
  // stop request ends the unlimited wait, and it wins when both are ready.
  void serve() {
    for (;;) {
      pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      if (stb::poll_for(fds, 2, -1) < 0 || fds[0].revents != 0) return;
      stb::unique_fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // A connection can vanish between poll and accept4; the loop then simply waits for the next
      // one.
      if (!peer) continue;
      std::string request;
      char c;
      // Reads byte by byte up to the blank line that ends the request headers. A peer that closes
      // or stays silent past the wait also ends the loop, and the response is sent all the same.
      while (request.find("\r\n\r\n") == std::string::npos &&
             stb::wait_ready(peer.get(), POLLIN, 3000) > 0 && ::read(peer.get(), &c, 1) == 1) {
        request.push_back(c);
      }
      (void)stb::send_fully(peer.get(), response_.data(), response_.size());
    }
  }

  // Written before the thread starts and only read after that, so it needs no lock.
  std::string response_;
  stb::unique_fd listener_;
  stb::Wakeup stop_;
  std::thread thread_;
};

// Paths as the box sees them; box_.path() turns one into the real path below the sandbox root.
constexpr char kInput[] = "/dev/input/event0";
constexpr char kStore[] = "/data/data/com.example.quorel/csvc.dat";

// The virtual box: every stand-in as a healthy board has it. A case
// changes what it seeds before the run.
class VirtualBox {
 public:
  explicit VirtualBox(stb::fd650::Mode panel_mode) : panel_(panel_mode), driver_(box_) {
    // mkfifo does not create missing parent directories, so this has to come first.
    box_.make_dirs("/dev/input");
    ::mkfifo(box_.path(kInput).c_str(), 0600);
    // Held open so that records written before the run wait in the FIFO.
    input_.reset(::open(box_.path(kInput).c_str(), O_RDWR | O_CLOEXEC));
    // The NoProperties case removes this file with its six properties and expects "6 fail".
    box_.write_file("/system/build.prop",
                    "ro.product.manufacturer=Pell\nro.product.brand=Tav\nro.product.model=TB-S905D\n"
                    "ro.product.firmware=3.1.0\nro.build.date.utc=1766390400\nro.serialno=UNPROVISIONED\n");
    // The report.mac and report.chip lines of kHealthy quote this address and the serial below, so
    // the values have to change together.
    box_.write_file("/sys/class/net/eth0/address", "f0:1d:bc:00:00:01\n");
    box_.write_file("/proc/cpuinfo", "Hardware\t: virtual box\nSerial\t\t: 8c0a41d2e5f60718\n");
    driver_.set_attach("yes");
    write_store("127.0.0.1");
  }

  // The store of a directory whose user chose bootstrap server `host`.
  void write_store(const char* host) const {
    box_.make_dirs("/data/data/com.example.quorel");
    stb::testing::in_child([host] {
      ASSERT_EQ(0, qvcsvc_init_1());
      for (ServiceType t : hostdir::kServedTypes) ASSERT_EQ(0, qvcsvc_enable(t, 1));
      ASSERT_EQ(0, qvcsvc_init_2());
      HostEntry self{CSVC_PROTO_HTTP, 0, 80, {}};
      std::snprintf(self.host, sizeof self.host, "%s", host);
      ASSERT_EQ(0, qvcsvc_set_usr_cfg(CSVC_TYPE_SELF, &self));
    });
  }
  void serve_bootstrap(const char* address) { server_ = std::make_unique<BootstrapServer>(address); }
  // A server that takes connections (the kernel completes them) and never
  // answers.
  void mute_bootstrap(const char* address) { mute_ = listen_on(address); }

  const Sandbox& box() const { return box_; }
  stb::fd650::Panel& panel() { return panel_; }
  const UnifykeysDriver& driver() const { return driver_; }
  int input() const { return input_.get(); }
  bool ready() const { return panel_.ok() && driver_.mounted() && input_; }
  // Only meaningful once ready() has returned false: with the driver mounted, it names the two
  // remaining causes without telling which one it was.
  std::string why_not_ready() const { return driver_.mounted() ? "the panel or the input FIFO" : driver_.error(); }

  // A key as the provisioning library stores it: selected, then written.
  void store_key(const std::string& name, const std::string& value) const {
    // The selection has to come first, because the value goes to whichever key is selected. Each
    // node is opened, written and closed before the next one is touched.
    for (const auto& [node, text] : {std::pair{"/sys/class/unifykeys/name", name}, {"/sys/class/unifykeys/write", value}}) {
      stb::unique_fd fd(::open(box_.path(node).c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(fd && stb::write_fully(fd.get(), text.data(), text.size())) << node;
    }
  }

 private:
  Sandbox box_;
  stb::fd650::Panel panel_;
  UnifykeysDriver driver_;
  stb::unique_fd input_;
  std::unique_ptr<BootstrapServer> server_;
  stb::unique_fd mute_;
};

// Name and result have to match a report line exactly, while the evidence need only occur
// somewhere in that same line.
struct Expect {
  const char* name;
  const char* result;
  const char* evidence;  // a part of it
};

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::function<void(VirtualBox&)> seed;
  int status;                 // -1: either (it depends on the other hosts)
  std::vector<Expect> lines;  // for a report (empty: the call is refused or answered)
  const char* out;            // a part of standard output
  const char* err;            // a part of standard error
  bool standin = false;       // runs the build with the panel stand-in's interposer
  stb::fd650::Mode panel = stb::fd650::Mode::kTerminal;
  const char* root = nullptr;  // a box path to run with as STB_ROOT: another board
};

void flip_store_byte(VirtualBox& v) {
  std::string store = v.box().read_file(kStore);
  ASSERT_GT(store.size(), 20u);
  store[12] = static_cast<char>(store[12] ^ 0x5A);
  v.box().write_file(kStore, store);
}

#if STB_CHECK_IS_STATIC
constexpr Expect kLibsst = {"storage.libsst", "skipped",
                            "/system/lib/libsst.so is there, but a statically linked program cannot load it"};
constexpr Expect kSerialEntry = {"storage.entry.specialstr", "skipped", "statically linked program cannot load libsst"};
#else
constexpr Expect kLibsst = {"storage.libsst", "ok", "exposes private_data_read and private_data_write"};
constexpr Expect kSerialEntry = {"storage.entry.specialstr", "ok", "value ******** (8 bytes)"};
#endif

const std::vector<Expect> kHealthy = {
    {"input.device", "ok", "/dev/input/event0: FIFO"},
    {"input.open", "ok", "opens read-write"},
    {"input.record", "ok", "-byte records"},
    {"panel.device", "ok", "/dev/fd650_dev: character device"},
    {"panel.open", "ok", "read-write"},
    {"panel.poll", "ok", "reports readiness by poll"},
    {"storage.build", "ok", "unifykeys (/sys/class/unifykeys exists)"},
    {"storage.nodes", "ok", "attach read-write, name read-write, write read-write, read read-only"},
    {"storage.attach", "ok", "\"yes\""},
    {"storage.select.usid", "ok", "selected; value ********** (10 bytes)"},
    {"storage.select.mac", "ok", "selected; no value stored yet"},
    {"storage.select.deviceid", "ok", "selected"},
    {"report.chip", "ok", "/proc/cpuinfo: Serial 8c0a41d2e5f60718"},
    {"report.mac", "ok", "f0:1d:bc:00:00:01"},
    {"property.ro.product.model", "ok", "\"TB-S905D\""},
    {"property.ro.serialno", "ok", "\"UNPROVISIONED\""},
    {"store.file", "ok", "csvc.dat"},
    {"store.header", "ok", "bytes of host entries, CRC 0x"},
    {"store.crc", "ok", "holds"},
    {"store.entries", "ok", "self"},
};

// TAV-AM0001 has ten characters, which is why kHealthy expects ten asterisks for usid.
const std::function<void(VirtualBox&)> kSerial = [](VirtualBox& v) { v.store_key("usid", "TAV-AM0001"); };

// Another board beside the virtual box, under /board: no devices, no
// unifykeys driver, the report's files, and `also` (a path, or none).
std::function<void(VirtualBox&)> board(const char* also) {
  return [also](VirtualBox& v) {
    v.box().write_file("/board/proc/cpuinfo", "Hardware\t: Amlogic\nSerial\t\t: 8c0a41d2e5f60718\n");
    v.box().write_file("/board/sys/class/net/eth0/address", "f0:1d:bc:00:00:01\n");
    if (also != nullptr) v.box().write_file(std::string("/board") + also, "sunxi_chipid\t: 8c0a41d2e5f60718\n");
  };
}

// A store file of `bytes` (header first) in place of the directory's.
std::function<void(VirtualBox&)> store_of(std::string bytes) {
  return [bytes](VirtualBox& v) { v.box().write_file(kStore, bytes); };
}

const Case kCases[] = {
    // A healthy virtual box: nothing fails, plain and as JSON.
    {"VirtualBoxPasses", {}, kSerial, 0, kHealthy, "0 fail", ""},
    {"VirtualBoxPassesAsJson", {"--json"}, kSerial, 0, kHealthy, "\"passed\":\ttrue", ""},
    // The stand-ins' failure modes.
    {"KeyTableWithoutDeviceid", {}, [](VirtualBox& v) { v.driver().key_table("usid\nmac\n"); }, 1,
     {{"storage.select.usid", "ok", "selected"},
      {"storage.select.deviceid", "fail", "does not select \"deviceid\""},
      {"storage.select.deviceid", "fail", "which corrupts the MAC key"}},
     "1 fail", ""},
    {"KeyTableWithoutDeviceidAsJson", {"--json"}, [](VirtualBox& v) { v.driver().key_table("usid\nmac\n"); }, 1,
     {{"storage.select.deviceid", "fail", "corrupts the MAC key"}}, "\"passed\":\tfalse", ""},
    {"PanelWithoutPoll", {}, nullptr, 1,
     {{"panel.open", "ok", ""}, {"panel.poll", "fail", "the driver has no poll, so Colse cannot wake"}}, "1 fail",
     "", true, stb::fd650::Mode::kNoPoll},
    {"PanelWithFailingReads", {}, nullptr, 1, {{"panel.poll", "fail", "no poll"}}, "1 fail", "", true,
     stb::fd650::Mode::kFailingRead},
    {"PanelPollsThroughTheStandinBuild", {}, nullptr, 0, {{"panel.poll", "ok", "by poll"}}, "0 fail", "", true},
    {"NoInputDevice", {}, [](VirtualBox& v) { ::unlink(v.box().path(kInput).c_str()); }, 1,
     {{"input.device", "fail", "No such file or directory: the key bridge's OpenKey and the panel's Open fail"},
      {"input.open", "skipped", "no device"},
      {"input.record", "skipped", "no device"}},
     "1 fail", ""},
    {"NoPanelDevice", {"--display"}, [](VirtualBox& v) { ::unlink(v.box().path("/dev/fd650_dev").c_str()); }, 1,
     {{"panel.device", "fail", "No such file or directory"},
      {"panel.open", "skipped", "no device"},
      {"panel.display", "skipped", "no device"}},
     "1 fail", ""},
    {"CorruptStore", {}, flip_store_byte, 1,
     {{"store.header", "ok", ""},
      {"store.crc", "fail", "ignores the file"},
      {"store.entries", "skipped", "the library ignores the file"}},
     "1 fail", ""},
    // The header in words: what it announces against what the file holds.
    {"TruncatedStore", {}, [](VirtualBox& v) { v.box().write_file(kStore, v.box().read_file(kStore).substr(0, 12)); },
     1,
     {{"store.header", "fail", " bytes of host entries, but the file holds 4 bytes after its 8-byte header"},
      {"store.crc", "skipped", "the file is shorter than its header announces"},
      {"store.entries", "skipped", "shorter than its header"}},
     "1 fail", ""},
    {"StoreShorterThanItsHeader", {}, store_of(std::string("\0\0\0\x24\0", 5)), 1,
     {{"store.header", "fail", "the file has 5 bytes, fewer than its 8-byte header"},
      {"store.crc", "skipped", "the header is not whole"}},
     "1 fail", ""},
    {"StoreAnnouncingNothing", {}, store_of(std::string(24, '\0')), 1,
     {{"store.header", "fail", "the header announces no host entries (length 0)"},
      {"store.entries", "skipped", "the header announces nothing"}},
     "1 fail", ""},
    {"NoStoreYet", {}, [](VirtualBox& v) { ::unlink(v.box().path(kStore).c_str()); }, 0,
     {{"store.file", "ok", "none yet: the directory starts from its built-in list"},
      {"store.header", "skipped", "no store file yet"},
      {"store.entries", "skipped", "no store file yet"}},
     "0 fail", ""},
    {"NoProperties", {}, [](VirtualBox& v) { ::unlink(v.box().path("/system/build.prop").c_str()); }, 1,
     {{"property.ro.product.manufacturer", "fail", "not set"}, {"property.ro.serialno", "fail", "not set"}},
     "6 fail", ""},
    {"DriverNotAttached", {}, [](VirtualBox& v) { v.driver().set_attach("no"); }, 0,
     {{"storage.attach", "warn", "attach reads \"no\""}}, "1 warn", ""},
    {"SunxiStorage", {"--storage", "sunxi"},
     [](VirtualBox& v) {
       v.box().write_file("/data/sst/entries", "specialstr=TAV-AW01\n");
       v.box().write_file("/system/lib/libsst.so", "");  // what a static build looks for
       v.box().write_file("/sys/class/sunxi_info/sys_info", "sunxi_chipid\t: 8c0a41d2e5f60718\n");
     },
     0,
     {{"storage.build", "ok", "sunxi (chosen with --storage)"}, kLibsst, kSerialEntry}, "0 fail", ""},
    // Which key storage: found by its sysfs folder, or neither (an Amlogic
    // board whose unifykeys driver did not load), or chosen without its
    // driver; the checks that cannot run are listed as skipped.
    {"AmlogicWithoutUnifykeysDriver", {}, board(nullptr), 1,
     {{"storage.build", "fail", "neither key storage found: no /sys/class/unifykeys (an Amlogic board's unifykeys "
                                "driver: not loaded?) and no /sys/class/sunxi_info"},
      {"storage.build", "fail", "/proc/cpuinfo names the hardware \"Amlogic\""},
      {"storage.nodes", "skipped", "no key storage found"},
      {"storage.libsst", "skipped", "no key storage found"},
      {"report.chip", "skipped", "/proc/cpuinfo Serial (unifykeys)"},
      {"report.mac", "ok", "f0:1d:bc:00:00:01"}},
     "", "", false, stb::fd650::Mode::kTerminal, "/board"},
    {"UnifykeysChosenWithoutDriver", {"--storage", "unifykeys"}, board(nullptr), 1,
     {{"storage.nodes", "fail", "attach absent"},
      {"storage.attach", "skipped", "a unifykeys node is missing"},
      {"storage.select.deviceid", "skipped", "a unifykeys node is missing"},
      {"report.chip", "ok", "Serial 8c0a41d2e5f60718"}},
     "", "", false, stb::fd650::Mode::kTerminal, "/board"},
    {"SunxiFoundByItsInfo", {}, board("/sys/class/sunxi_info/sys_info"), 1,
     {{"storage.build", "ok", "sunxi (/sys/class/sunxi_info exists, no /sys/class/unifykeys)"},
      {"report.chip", "ok", "sunxi_chipid 8c0a41d2e5f60718"}},
     "", "", false, stb::fd650::Mode::kTerminal, "/board"},
    // Keys: the records wait in the FIFO; the filter's verdict per press.
    {"KeysAndTheFilter", {"--keys", "3", "--timeout", "10"},
     [](VirtualBox& v) {
       write_tap(v.input(), KEY_ENTER);
       write_tap(v.input(), KEY_UP);
       write_tap(v.input(), KEY_KP6);
     },
     0,
     {{"input.key", "ok", "code 28 KEY_ENTER: delivered on its press"},
      {"input.key", "ok", "code 103 KEY_UP: held back on its press, then delivered 1 time"},
      {"input.key", "warn", "code 77 KEY_KP6: held back, never delivered"},
      {"input.keys", "ok", "3 key presses read as whole"}},
     "0 fail", "waiting 10 s for 3 key presses"},
    {"KeysThatNeverCome", {"--keys", "1", "--timeout", "1"}, nullptr, 1,
     {{"input.keys", "fail", "0 of 1 key presses came within 1 s"}}, "1 fail", ""},
    // The display test: the frames reach the panel (checked below).
    {"Display", {"--display", "--pause", "0"}, nullptr, 0,
     {{"panel.display", "ok", "showed \"8888\", then the time"}}, "0 fail", ""},
    // One exchange with each bootstrap host (the built-in one and the
    // stored one); the answer goes into no table and no store.
    {"BootstrapAnswers", {"--bootstrap"},
     [](VirtualBox& v) {
       v.write_store("127.0.15.1");
       v.serve_bootstrap("127.0.15.1");
     },
     0,
     {{"bootstrap.host", "ok", "127.0.15.1 (port 80): a body of "},
      {"bootstrap.host", "ok", " bytes, of which the box takes 10 hosts"},
      {"bootstrap", "ok", "answered with hosts"}},
     "", ""},
    // Why a host gave nothing, where the library's result is one code.
    {"BootstrapRefused", {"--bootstrap"}, [](VirtualBox& v) { v.write_store("127.0.15.2"); }, -1,
     {{"bootstrap.host", "warn", "127.0.15.2 (port 80): connection refused: nothing listens on port 80 there "
                                 "(result -2)"}},
     "", ""},
    {"BootstrapNameNotResolved", {"--bootstrap"}, [](VirtualBox& v) { v.write_store("nothing.invalid"); }, -1,
     {{"bootstrap.host", "warn", "nothing.invalid (port 80): name not resolved"}}, "", ""},
    {"BootstrapNoAnswer", {"--bootstrap"},
     [](VirtualBox& v) {
       v.write_store("127.0.15.3");
       v.mute_bootstrap("127.0.15.3");
     },
     -1,
     {{"bootstrap.host", "warn", "127.0.15.3 (port 80): connected and asked, but no complete answer header came "
                                 "within 5 s (result -5)"}},
     "", ""},
    // The tool's calls: nothing is done before a refusal.
    {"Help", {"--help"}, nullptr, 0, {}, "1 when one does, 2 for a wrong call", ""},
    {"ShortHelp", {"-h"}, nullptr, 0, {}, "--bootstrap", ""},
    {"Version", {"--version"}, nullptr, 0, {}, "stb_check 1.0.0\n", ""},
    {"UnknownOption", {"--nope"}, nullptr, 2, {}, "", "stb_check: unknown option: --nope\nusage: stb_check"},
    {"KeysZero", {"--keys", "0"}, nullptr, 2, {}, "", "stb_check: bad value for --keys (1..100): 0\n"},
    {"KeysNotANumber", {"--display", "--keys", "8x"}, nullptr, 2, {}, "", "bad value for --keys (1..100): 8x\n"},
    {"KeysNegative", {"--keys", "-1"}, nullptr, 2, {}, "", "bad value for --keys (1..100): -1\n"},
    {"KeysMissingValue", {"--keys"}, nullptr, 2, {}, "", "stb_check: --keys needs a value\n"},
    {"TimeoutEmpty", {"--timeout", ""}, nullptr, 2, {}, "", "bad value for --timeout (1..3600): \n"},
    {"PauseExponent", {"--display", "--pause", "1e3"}, nullptr, 2, {}, "", "bad value for --pause (0..10000): 1e3\n"},
    {"PauseTooLong", {"--pause", "10001"}, nullptr, 2, {}, "", "bad value for --pause (0..10000): 10001\n"},
    {"UnknownStorage", {"--storage", "nand"}, nullptr, 2, {}, "", "stb_check: unknown storage kind: nand\n"},
    {"StorageMissingValue", {"--storage"}, nullptr, 2, {}, "", "stb_check: --storage needs a value\n"},
    {"MistypedRoot", {}, nullptr, 2, {}, "", "stb_check: STB_ROOT names no folder (No such file or directory): /", false,
     stb::fd650::Mode::kTerminal, "/no-such-box"},
    {"RootIsAFile", {}, nullptr, 2, {}, "", "stb_check: STB_ROOT names no folder (Not a directory): /", false,
     stb::fd650::Mode::kTerminal, "/system/build.prop"},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages instead
// of the raw bytes of the object.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Holds no box of its own, because the panel mode a VirtualBox is built with comes from the row.
class CheckRun : public ::testing::TestWithParam<Case> {};

TEST_P(CheckRun, Reports) {
  const Case& c = GetParam();
  VirtualBox v(c.panel);
  ASSERT_TRUE(v.ready()) << "the virtual box is not complete: " << v.why_not_ready();
  if (c.seed) c.seed(v);

  const std::string store_before = v.box().read_file(kStore);
  const Outcome r = run(c.standin ? STB_CHECK_STANDIN_PATH : STB_CHECK_PATH, c.args,
                        c.root != nullptr ? v.box().path(c.root) : std::string());
  const std::string all = "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
  if (c.status >= 0) {
    EXPECT_EQ(c.status, r.status) << all;
  }
  EXPECT_NE(std::string::npos, r.out.find(c.out)) << "stdout lacks \"" << c.out << "\"\n" << all;
  EXPECT_NE(std::string::npos, r.err.find(c.err)) << "stderr lacks \"" << c.err << "\"\n" << all;

  const bool json = !c.args.empty() && c.args[0] == "--json";
  const std::vector<Line> lines = json ? json_lines(r.out, r.status) : text_lines(r.out);
  for (const Expect& e : c.lines) {
    bool found = false;
    for (const Line& l : lines) {
      found = found || (l.name == e.name && l.result == e.result && l.evidence.find(e.evidence) != std::string::npos);
    }
    EXPECT_TRUE(found) << "no line \"" << e.name << " " << e.result << " ..." << e.evidence << "...\"\n" << all;
  }
  if (c.lines.empty()) {
    // A refused or answered call did no check: nothing reached the panel.
    EXPECT_TRUE(text_lines(r.out).empty()) << all;
  }

  // What the display test showed, and that no other run wrote to the panel.
  // The pseudo-terminal hands what the check wrote to its other side a
  // little later, even after the check has ended: the display test's three
  // frames are waited for, each to a deadline.
  const bool display = std::string(c.name) == "Display";
  stb::fd650::Frame frame{};
  std::vector<std::string> shown;
  while ((display && shown.size() < 3) ? v.panel().read_frame(frame, 10000) : v.panel().read_frame(frame, 0)) {
    shown.emplace_back(frame.begin() + 4, frame.end());
  }
  if (display) {
    ASSERT_EQ(3u, shown.size()) << all;
    EXPECT_EQ("8888", shown[0]);
    EXPECT_EQ(4u, shown[1].size());
    EXPECT_EQ("    ", shown[2]);
  } else {
    EXPECT_TRUE(shown.empty()) << "a run without --display wrote to the panel\n" << all;
  }
  // The check wrote neither the store nor a key.
  EXPECT_EQ(store_before, v.box().read_file(kStore)) << "the store changed\n" << all;
  std::string value;
  EXPECT_FALSE(v.driver().key("deviceid", &value));
  EXPECT_FALSE(v.driver().key("mac", &value));
}

// The row's name becomes part of the test's name, so it has to be unique in the table and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Runs, CheckRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
