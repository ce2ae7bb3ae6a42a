#include "pg_cluster.h"

#include <stb/io.h>
#include <stb/unique_fd.h>

#include <libpq-fe.h>

#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace stb::testing {
namespace {

constexpr std::size_t kTailMax = 64 * 1024;
constexpr uint32_t kStopWaitMs = 20000;
constexpr std::size_t kSocketPathMax = 107;  // sun_path less its terminating zero
constexpr char kReadyLine[] = "database system is ready to accept connections";

// A fixed message and a number on standard error, from the child between
// fork and exec, where only async-signal-safe calls may be made.
void child_fail(const char* what, int err) {
  char digits[16];
  int n = 0;
  unsigned v = static_cast<unsigned>(err);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 15);
  (void)!::write(STDERR_FILENO, what, std::strlen(what));
  (void)!::write(STDERR_FILENO, ": errno ", 8);
  while (n > 0) (void)!::write(STDERR_FILENO, &digits[--n], 1);
  (void)!::write(STDERR_FILENO, "\n", 1);
}

void close_from(int first) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, ~0u, 0) == 0) return;
#endif
  for (int fd = first; fd < 4096; ++fd) ::close(fd);
}

int remove_entry(const char* path, const struct stat*, int, FTW*) { return ::remove(path) == 0 ? 0 : -1; }

// Clusters whose test process died without its destructor: their servers
// went with it (the death signal), their directories are removed here. A
// directory names its owner in "owner"; one without it is still being made.
void sweep_stale(const std::string& parent) {
  glob_t found{};
  if (::glob((parent + "/stb-pg-*/owner").c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      const std::string owner = found.gl_pathv[i];
      FILE* f = std::fopen(owner.c_str(), "re");
      long pid = 0;
      if (f == nullptr) continue;
      const bool read = std::fscanf(f, "%ld", &pid) == 1;
      std::fclose(f);
      if (read && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        (void)remove_tree(owner.substr(0, owner.size() - std::strlen("/owner")));
      }
    }
  }
  ::globfree(&found);
}

// Whether `uid` can be taken here: a user namespace's root (scripts/private-net
// without real root) maps only some users.
bool uid_mapped(uid_t uid) {
  FILE* f = std::fopen("/proc/self/uid_map", "re");
  if (f == nullptr) return true;
  bool mapped = false;
  unsigned long inside = 0, outside = 0, count = 0;
  while (!mapped && std::fscanf(f, "%lu %lu %lu", &inside, &outside, &count) == 3) {
    mapped = uid >= inside && uid - inside < count;
  }
  std::fclose(f);
  return mapped;
}

}  // namespace

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  }
  return "status " + std::to_string(status);
}

bool remove_tree(const std::string& path) {
  return ::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0 || errno == ENOENT;
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) (void)stop(SIGKILL, kStopWaitMs);
  if (reader_.joinable()) {
    // Another holder of the pipe (a grandchild) cannot keep the reader.
    stop_reading_.signal();
    reader_.join();
  }
  if (pidfd_ >= 0) (void)close_once(pidfd_);
}

bool ServerProcess::start(const Command& command, const std::string& ready, uint32_t wait_ms, std::string* line,
                          std::string* error) {
  if (pid_ > 0 || reader_.joinable()) {
    *error = "this child was started already";
    return false;
  }
  if (command.argv.empty()) {
    *error = "no program";
    return false;
  }
  if (stop_reading_.open() != 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  // Everything the child uses is made here: between fork and exec it only
  // makes async-signal-safe calls (this process has other threads).
  std::vector<char*> args;
  for (const std::string& a : command.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  unique_fd read_end(fds[0]), write_end(fds[1]);
  unique_fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  unique_fd log;
  if (!command.log_path.empty()) {
    log.reset(::open(command.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!log) {
      *error = command.log_path + ": " + std::strerror(errno);
      return false;
    }
  }
  unique_fd out_file;
  if (!command.stdout_path.empty()) {
    out_file.reset(::open(command.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out_file) {
      *error = command.stdout_path + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!null_in) {
    *error = std::string("/dev/null: ") + std::strerror(errno);
    return false;
  }
  ready_text_ = ready;
  const pid_t parent = ::getpid();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    ::dup2(null_in.get(), STDIN_FILENO);
    ::dup2(out_file ? out_file.get() : write_end.get(), STDOUT_FILENO);
    ::dup2(write_end.get(), STDERR_FILENO);
    close_from(3);
    if (command.uid != static_cast<uid_t>(-1)) {
      if (::setgroups(1, &command.gid) != 0 || ::setgid(command.gid) != 0 || ::setuid(command.uid) != 0) {
        child_fail("cannot take the server's user and group", errno);
        ::_exit(126);
      }
    }
    // After the change of credentials, which clears it.
    ::prctl(PR_SET_PDEATHSIG, command.death_signal);
    if (::getppid() != parent) ::_exit(125);
    ::execv(args[0], args.data());
    child_fail(args[0], errno);
    ::_exit(127);
  }
  pid_ = pid;
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  write_end.reset();
  const int in = read_end.release(), out = log.release();
  reader_ = std::thread([this, in, out] { read_output(in, out); });
  if (ready.empty()) return true;

  std::unique_lock<std::mutex> lock(mu_);
  const bool came = changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return ready_ || ended_; });
  if (came && ready_) {
    if (line != nullptr) *line = ready_line_;
    return true;
  }
  const std::string said = tail_;
  lock.unlock();
  *error = std::string(came ? "the program ended before it said \"" : "no line \"") + ready + "\"" +
           (came ? "" : " within " + std::to_string(wait_ms) + " ms") + " from " + command.argv[0];
  if (!said.empty()) *error += "; it said:\n" + said;
  (void)stop(SIGKILL, kStopWaitMs);
  return false;
}

void ServerProcess::read_output(int fd, int log_fd) {
  unique_fd in(fd), log(log_fd);
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{in.get(), POLLIN, 0}, {stop_reading_.fd(), POLLIN, 0}};
    if (poll_for(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) break;
    const ssize_t n = retry_eintr([&] { return ::read(in.get(), buf, sizeof buf); });
    if (n <= 0) break;
    if (log) (void)write_fully(log.get(), buf, static_cast<size_t>(n));
    std::lock_guard<std::mutex> lock(mu_);
    tail_.append(buf, static_cast<size_t>(n));
    if (tail_.size() > kTailMax) tail_.erase(0, tail_.size() - kTailMax);
    if (ready_ || ready_text_.empty()) continue;
    partial_.append(buf, static_cast<size_t>(n));
    for (size_t nl; !ready_ && (nl = partial_.find('\n')) != std::string::npos;) {
      std::string one = partial_.substr(0, nl);
      partial_.erase(0, nl + 1);
      if (one.find(ready_text_) != std::string::npos) {
        ready_ = true;
        ready_line_ = one;
        partial_.clear();
        changed_.notify_all();
      }
    }
    if (partial_.size() > kTailMax) partial_.clear();  // no newline in sight: not a line of interest
  }
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

bool ServerProcess::signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

bool ServerProcess::wait(uint32_t wait_ms, int* status) {
  if (pid_ <= 0) return false;
  if (pidfd_ >= 0) {
    if (wait_ready(pidfd_, POLLIN, wait_ms) <= 0) return false;
    if (retry_eintr([&] { return ::waitpid(pid_, status, 0); }) != pid_) return false;
  } else {
    // No pidfd on this kernel: its end is looked at now and then until the deadline.
    const uint64_t deadline = monotonic_ms() + wait_ms;
    for (;;) {
      const pid_t r = retry_eintr([&] { return ::waitpid(pid_, status, WNOHANG); });
      if (r == pid_) break;
      if (r < 0 || monotonic_ms() >= deadline) return false;
      sleep_ms(5);
    }
  }
  pid_ = -1;
  if (pidfd_ >= 0) (void)close_once(pidfd_);
  return true;
}

int ServerProcess::stop(int sig, uint32_t wait_ms) {
  int status = 0;
  if (pid_ <= 0) return status;
  (void)signal(sig);
  if (wait(wait_ms, &status)) return status;
  (void)signal(SIGKILL);
  (void)wait(kStopWaitMs, &status);
  return status;
}

bool ServerProcess::wait_output_end(uint32_t wait_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return ended_; });
}

std::string ServerProcess::output() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tail_;
}

std::string PgCluster::find_bindir() {
  if (const char* env = std::getenv("STB_PG_BINDIR"); env != nullptr && *env != '\0') return env;
  glob_t found{};
  std::string best;
  long best_version = -1;
  if (::glob("/usr/lib/postgresql/*/bin/postgres", 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      const std::string path = found.gl_pathv[i];
      const std::string bin = path.substr(0, path.size() - std::strlen("/postgres"));
      if (::access((bin + "/initdb").c_str(), X_OK) != 0 || ::access(path.c_str(), X_OK) != 0) continue;
      const long version = std::strtol(path.c_str() + std::strlen("/usr/lib/postgresql/"), nullptr, 10);
      if (version > best_version) {
        best_version = version;
        best = bin;
      }
    }
  }
  ::globfree(&found);
  return best;
}

PgCluster::PgCluster(const Options& options) : database_(options.database) {
  const std::string bindir = find_bindir();
  if (bindir.empty()) {
    skip_reason_ =
        "no PostgreSQL server (initdb and postgres under /usr/lib/postgresql/*/bin, or $STB_PG_BINDIR): "
        "install postgresql-15 (scripts/deps)";
    return;
  }
  // The server refuses to run as root: as root it runs as the postgres user.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) {
      skip_reason_ = "running as root and there is no postgres user for the server to run as";
      return;
    }
    if (!uid_mapped(pw->pw_uid)) {
      skip_reason_ = "root of a user namespace that maps no postgres user (uid " + std::to_string(pw->pw_uid) +
                     "): the server cannot run as it";
      return;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }

  std::string parent = options.parent;
  if (parent.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    parent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  if (parent.size() + std::strlen("/stb-pg-XXXXXX/.s.PGSQL.5432") > kSocketPathMax) parent = "/tmp";
  sweep_stale(parent);
  std::string templ = parent + "/stb-pg-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    error_ = "mkdtemp in " + parent + ": " + std::strerror(errno);
    return;
  }
  dir_ = templ;
  if (FILE* f = std::fopen((dir_ + "/owner").c_str(), "we")) {
    std::fprintf(f, "%ld\n", static_cast<long>(::getpid()));
    std::fclose(f);
  }
  if (uid != static_cast<uid_t>(-1) && ::chown(dir_.c_str(), uid, gid) != 0) {
    error_ = "chown " + dir_ + ": " + std::strerror(errno);
    return;
  }
  if (!initdb(bindir, uid, gid, options.start_wait_ms)) return;

  ServerProcess::Command command;
  command.argv = {bindir + "/postgres", "-D", dir_ + "/data", "-k", dir_, "-p", std::to_string(kPort)};
  // No TCP port at all: the socket in the directory is the only way in.
  std::vector<std::string> settings = {"listen_addresses=", "fsync=on"};
  settings.insert(settings.end(), options.settings.begin(), options.settings.end());
  for (const std::string& s : settings) {
    command.argv.push_back("-c");
    command.argv.push_back(s);
  }
  command.uid = uid;
  command.gid = gid;
  // Immediate shutdown: the postmaster takes its backends with it.
  command.death_signal = SIGQUIT;
  std::string line;
  if (!server_.start(command, kReadyLine, options.start_wait_ms, &line, &error_)) {
    error_ = "postgres did not start: " + error_;
    return;
  }
  if (!create_database(database_)) return;
}

bool PgCluster::initdb(const std::string& bindir, uid_t uid, gid_t gid, uint32_t wait_ms) {
  ServerProcess run;
  ServerProcess::Command command;
  // Trust on its own socket only; no fsync while the files are made (the
  // server itself runs with fsync on).
  command.argv = {bindir + "/initdb", "-D", dir_ + "/data", "-A", "trust", "-U", "postgres"};
  for (const char* more : {"--no-sync", "-E", "UTF8", "--locale=C"}) command.argv.push_back(more);
  command.uid = uid;
  command.gid = gid;
  std::string why;
  if (!run.start(command, "", 0, nullptr, &why)) {
    error_ = "initdb: " + why;
    return false;
  }
  int status = 0;
  if (!run.wait(wait_ms, &status)) {
    error_ = "initdb did not end within " + std::to_string(wait_ms) + " ms";
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.wait_output_end(kStopWaitMs);
    error_ = "initdb failed (" + describe_status(status) + "):\n" + run.output();
    return false;
  }
  return true;
}

bool PgCluster::create_database(const std::string& name) {
  PGconn* conn = PQconnectdb(conninfo("postgres").c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    error_ = std::string("cannot connect to the new cluster: ") + PQerrorMessage(conn);
    PQfinish(conn);
    return false;
  }
  const std::string sql = "CREATE DATABASE \"" + name + "\"";
  PGresult* r = PQexec(conn, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) error_ = sql + ": " + PQerrorMessage(conn);
  PQclear(r);
  PQfinish(conn);
  return ok;
}

PgCluster::~PgCluster() {
  if (server_.running()) (void)server_.stop(SIGQUIT, kStopWaitMs);
  if (!dir_.empty()) (void)remove_tree(dir_);
}

std::string PgCluster::conninfo(const std::string& database) const {
  return "host=" + dir_ + " port=" + std::to_string(kPort) + " dbname=" + (database.empty() ? database_ : database) +
         " user=postgres";
}

}  // namespace stb::testing
