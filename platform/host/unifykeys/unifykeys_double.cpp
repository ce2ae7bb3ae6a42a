// unifykeys_double --state DIR [--timeout SECONDS] MOUNTPOINT
//
// Mounts four nodes that act like the unifykeys driver's sysfs nodes:
//   name    writing a key name selects that key (reading gives the selection)
//   write   writing bytes stores them as the selected key's value
//   read    reading returns the selected key's value
//   attach  reading returns the state the test put in DIR/attach; what is
//           written is appended to DIR/attach.written
// Keys persist in DIR/keys (hex name, blank, hex value per line). The
// selection lives in the driver, not in the caller: it outlives each call.
//
// The ways the box's driver can fail are chosen by the test through files in
// DIR, read at each operation (names one a line):
//   key_table   the names the driver knows (absent: usid, mac, deviceid);
//               writing any other name fails with EINVAL and leaves the
//               previous selection in place
//   fail_write  keys whose value writes fail with EIO (the value stays)
//   short_write keys whose value writes take only the first half of the bytes
//   drop_write  keys whose value writes are answered in full but not kept
//   read_newline  (present) a read of the selected key adds a newline
//   fail_attach   (present) reads and writes of "attach" fail with EIO
// Each operation on name, write and read appends a line to DIR/journal:
// "name KEY", "write KEY", "read KEY"; a refused name or write is marked
// "name! KEY" / "write! KEY", a shortened write "write~ KEY", a dropped one
// "write? KEY".
// Prints "ready" on standard output once mounted; unmounts and ends on
// SIGTERM, SIGINT or SIGHUP, when the process that started it ends, or by
// itself after the time-out (default 600 s).
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <stb/cli.h>
#include <stb/unifykeys_state.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stb/io.h>
#include <stb/parent_watch.h>

namespace {

std::string g_state;
std::string g_selected;
std::map<std::string, std::string> g_keys;
fuse_session* g_session = nullptr;

enum class Node { none, root, attach, name, write, read };

Node node_of(const char* path) {
  if (std::strcmp(path, "/") == 0) return Node::root;
  if (std::strcmp(path, "/attach") == 0) return Node::attach;
  if (std::strcmp(path, "/name") == 0) return Node::name;
  if (std::strcmp(path, "/write") == 0) return Node::write;
  if (std::strcmp(path, "/read") == 0) return Node::read;
  return Node::none;
}

std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using stb::unifykeys_state::from_hex;
using stb::unifykeys_state::to_hex;

void load_keys() {
  std::istringstream lines(slurp(g_state + "/keys"));
  std::string name, value;
  while (lines >> name >> value) g_keys[from_hex(name)] = from_hex(value);
}

bool save_keys() {
  const std::string path = g_state + "/keys";
  {
    std::ofstream out(path + ".new", std::ios::binary | std::ios::trunc);
    for (const auto& [name, value] : g_keys) out << to_hex(name) << ' ' << to_hex(value) << '\n';
    if (!out) return false;
  }
  return std::rename((path + ".new").c_str(), path.c_str()) == 0;
}

bool exists(const std::string& file) { return ::access((g_state + "/" + file).c_str(), F_OK) == 0; }

// Whether `name` is a line of DIR/`file`.
bool listed(const char* file, const std::string& name) {
  std::istringstream lines(slurp(g_state + "/" + file));
  std::string line;
  while (std::getline(lines, line)) {
    if (line == name) return true;
  }
  return false;
}

bool known(const std::string& name) {
  if (!exists("key_table")) return name == "usid" || name == "mac" || name == "deviceid";
  return listed("key_table", name);
}

void journal(const char* what, const std::string& key) {
  std::ofstream out(g_state + "/journal", std::ios::binary | std::ios::app);
  out << what << ' ' << key << '\n';
}

std::string content_of(Node node) {
  switch (node) {
    case Node::attach: return slurp(g_state + "/attach");
    case Node::name: return g_selected;
    case Node::read: {
      auto it = g_keys.find(g_selected);
      std::string value = it != g_keys.end() ? it->second : std::string();
      if (exists("read_newline")) value += '\n';
      return value;
    }
    default: return std::string();
  }
}

void* on_init(fuse_conn_info*, fuse_config* cfg) {
  // Every read and write reaches us with its own size, as with sysfs.
  cfg->direct_io = 1;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  return nullptr;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  const Node node = node_of(path);
  if (node == Node::none) return -ENOENT;
  if (node == Node::root) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  st->st_mode = S_IFREG | (node == Node::read ? 0444 : 0644);
  st->st_nlink = 1;
  st->st_size = 4096;
  return 0;
}

int on_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (node_of(path) != Node::root) return -ENOENT;
  for (const char* name : {".", "..", "attach", "name", "write", "read"}) {
    fill(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int on_open(const char* path, fuse_file_info* fi) {
  const Node node = node_of(path);
  if (node == Node::none || node == Node::root) return -ENOENT;
  if (node == Node::read && (fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  fi->direct_io = 1;
  return 0;
}

int on_truncate(const char* path, off_t, fuse_file_info*) {
  return node_of(path) == Node::none ? -ENOENT : 0;
}

int on_read(const char* path, char* buf, size_t size, off_t off, fuse_file_info*) {
  const Node node = node_of(path);
  if (node == Node::attach && exists("fail_attach")) return -EIO;
  if (node == Node::read && off == 0) journal("read", g_selected);
  const std::string content = content_of(node);
  if (off < 0 || static_cast<std::size_t>(off) >= content.size()) return 0;
  const std::size_t n = std::min(size, content.size() - static_cast<std::size_t>(off));
  std::memcpy(buf, content.data() + off, n);
  return static_cast<int>(n);
}

int on_write(const char* path, const char* buf, size_t size, off_t, fuse_file_info*) {
  std::string data(buf, size);
  switch (node_of(path)) {
    case Node::name:
      // A shell's echo adds a newline; the driver ignores it too.
      if (!data.empty() && data.back() == '\n') data.pop_back();
      if (!known(data)) {
        journal("name!", data);
        return -EINVAL;
      }
      journal("name", data);
      g_selected = data;
      return static_cast<int>(size);
    case Node::write: {
      if (g_selected.empty()) return -EINVAL;
      if (listed("fail_write", g_selected)) {
        journal("write!", g_selected);
        return -EIO;
      }
      if (listed("drop_write", g_selected)) {
        journal("write?", g_selected);
        return static_cast<int>(size);
      }
      const bool shortened = listed("short_write", g_selected);
      if (shortened) data.resize(size / 2);
      journal(shortened ? "write~" : "write", g_selected);
      g_keys[g_selected] = data;
      if (!save_keys()) return -EIO;
      return static_cast<int>(data.size());
    }
    case Node::attach: {
      if (exists("fail_attach")) return -EIO;
      std::ofstream out(g_state + "/attach.written", std::ios::binary | std::ios::app);
      out << data;
      return out ? static_cast<int>(size) : -EIO;
    }
    default:
      return -EACCES;
  }
}

void on_alarm(int) {
  if (g_session != nullptr) fuse_session_exit(g_session);
}

// When the process that started the double ends, the double unmounts as on
// SIGTERM: a mount whose owner has gone would stay in the box root until the
// time-out, and nothing could remove the folder under it. A thread watches
// the parent (a pidfd) with every signal blocked, so that the SIGTERM it sends
// interrupts the file system's read in the main thread. Without pidfds the
// parent's death sends the SIGTERM itself. Call with the handlers in place.
void end_with_parent() {
  stb::ParentWatch parent = stb::watch_parent(SIGTERM);
  if (!parent.fd) {
    if (parent.gone) ::raise(SIGTERM);
    return;
  }
  std::thread([watch = std::move(parent.fd), gone = parent.gone]() mutable {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    if (!gone) {
      pollfd p{watch.get(), POLLIN, 0};
      (void)stb::poll_for(&p, 1, -1);
    }
    watch.reset();
    ::kill(::getpid(), SIGTERM);
  }).detach();
}

const stb::cli::Tool kTool{
    "unifykeys_double",
    "usage: unifykeys_double --state DIR [--timeout SECONDS] MOUNTPOINT\n"
    "  mounts the unifykeys driver's nodes (name, write, read, attach) on MOUNTPOINT,\n"
    "  keeps its keys and takes its failure modes from DIR, prints \"ready\" once\n"
    "  mounted and ends on SIGTERM or SIGINT, or after SECONDS (1..86400, default 600)\n"};

}  // namespace

int main(int argc, char** argv) {
  const char* mountpoint = nullptr;
  unsigned timeout = 600;
  // Every argument is checked before anything is mounted.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    stb::cli::help_or_version(kTool, arg);
    const bool takes_value = stb::cli::is(arg, "--state") || stb::cli::is(arg, "--timeout");
    if (takes_value && i + 1 >= argc) stb::cli::usage_error(kTool, "%s needs a value", arg);
    if (stb::cli::is(arg, "--state")) {
      g_state = argv[++i];
      if (g_state.empty()) stb::cli::usage_error(kTool, "--state needs a directory: \"\"");
    } else if (stb::cli::is(arg, "--timeout")) {
      uint64_t seconds;
      if (!stb::cli::parse_number(argv[++i], 1, 86400, &seconds)) {
        stb::cli::usage_error(kTool, "--timeout takes seconds from 1 to 86400: %s", argv[i]);
      }
      timeout = static_cast<unsigned>(seconds);
    } else if (arg[0] == '-') {
      stb::cli::usage_error(kTool, "unknown option: %s", arg);
    } else if (mountpoint != nullptr) {
      stb::cli::usage_error(kTool, "one mount point only: %s", arg);
    } else {
      mountpoint = arg;
    }
  }
  if (g_state.empty()) stb::cli::usage_error(kTool, "--state DIR is missing");
  if (mountpoint == nullptr) stb::cli::usage_error(kTool, "the mount point is missing");
  ::mkdir(g_state.c_str(), 0755);
  load_keys();

  fuse_operations ops{};
  ops.init = on_init;
  ops.getattr = on_getattr;
  ops.readdir = on_readdir;
  ops.open = on_open;
  ops.truncate = on_truncate;
  ops.read = on_read;
  ops.write = on_write;

  char prog[] = "unifykeys_double";
  char* fuse_argv[] = {prog, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
  fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (fs == nullptr) {
    fuse_opt_free_args(&args);
    stb::cli::fail(kTool, "cannot set up the file system (fuse_new)");
  }
  if (fuse_mount(fs, mountpoint) != 0) {
    fuse_destroy(fs);
    fuse_opt_free_args(&args);
    stb::cli::fail(kTool, "cannot mount on %s", mountpoint);
  }
  g_session = fuse_get_session(fs);
  fuse_set_signal_handlers(g_session);
  struct sigaction alarm_action{};
  alarm_action.sa_handler = on_alarm;  // no SA_RESTART: the loop's read must end
  sigaction(SIGALRM, &alarm_action, nullptr);
  alarm(timeout);
  end_with_parent();
  std::printf("ready\n");
  std::fflush(stdout);
  const int rc = fuse_loop(fs);
  fuse_remove_signal_handlers(g_session);
  fuse_unmount(fs);
  fuse_destroy(fs);
  fuse_opt_free_args(&args);
  return rc < 0 ? 1 : 0;
}
