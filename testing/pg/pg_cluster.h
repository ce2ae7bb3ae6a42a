// A PostgreSQL server of a test's own: a temporary cluster reached only
// through a Unix socket in its directory (no TCP port, so nothing else on the
// machine can clash with it), gone with the object. Beside it, the server
// child it runs on, which the factory's tests use for their services too.
#pragma once

#include <stb/wakeup.h>

#include <sys/types.h>

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stb::testing {

// A child program whose standard output and error a thread of this process
// reads: start() returns once a line holding the ready text came, and every
// line goes on to a log file, so a chatty server never stalls on a full pipe.
// The child gets `death_signal` when the thread that started it ends, so
// start it from a thread that outlives it (a test's own thread). One child
// per object.
class ServerProcess {
 public:
  struct Command {
    std::vector<std::string> argv;       // argv[0]: the program's path
    std::string log_path;                // the child's output, appended; empty: kept in memory only
    std::string stdout_path;             // standard output alone to this file (truncated); empty: with the rest
    uid_t uid = static_cast<uid_t>(-1);  // run as this user and group (from root); -1: as we are
    gid_t gid = static_cast<gid_t>(-1);
    int death_signal = SIGKILL;
  };

  ServerProcess() = default;
  // Kills a child still running (SIGKILL) and reaps it.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the child and waits up to `wait_ms` for an output line holding
  // `ready` (empty: no wait). True with that line in `line`; false with the
  // cause (and the child's last output) in `error`, the child then killed.
  bool start(const Command& command, const std::string& ready, uint32_t wait_ms, std::string* line, std::string* error);

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Sends `sig` to a running child.
  bool signal(int sig) const;
  // Waits up to `wait_ms` for the child's end and reaps it: true with its
  // waitpid status.
  bool wait(uint32_t wait_ms, int* status);
  // Sends `sig`, waits up to `wait_ms`, then kills; gives the status.
  int stop(int sig, uint32_t wait_ms);
  // The end of what the child printed so far (up to 64 KiB).
  std::string output() const;
  // Waits up to `wait_ms` until the child's output ended (all of it read).
  bool wait_output_end(uint32_t wait_ms);

 private:
  void read_output(int fd, int log_fd);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::thread reader_;
  Wakeup stop_reading_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string ready_text_;  // set before the reader starts
  bool ready_ = false, ended_ = false;
  std::string ready_line_;
  std::string tail_;
  std::string partial_;  // the line being read, until ready
};

// "exit 3", "signal 9 (Killed)" for a waitpid status.
std::string describe_status(int status);

// Removes a directory tree (does not follow symbolic links).
bool remove_tree(const std::string& path);

// A test process that dies without the destructor takes the server with it
// (its death signal); the next cluster made in the same parent directory
// removes what it left there.
class PgCluster {
 public:
  struct Options {
    // Where the cluster's directory is made; empty: $TMPDIR, else /tmp.
    // Its socket's path must stay under 107 bytes: a longer parent falls
    // back to /tmp.
    std::string parent;
    std::string database = "factory";
    // More server settings, "name=value" each (passed as -c).
    std::vector<std::string> settings;
    uint32_t start_wait_ms = 60000;
  };

  PgCluster() : PgCluster(Options{}) {}
  explicit PgCluster(const Options& options);
  // Stops the server (immediate shutdown) and removes the directory.
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Set when no PostgreSQL server is installed (or none can run here):
  // nothing was started, and a test skips with it.
  const std::string& skip_reason() const { return skip_reason_; }
  // Set when a server is there but the cluster could not be made or started.
  const std::string& error() const { return error_; }
  bool ok() const { return skip_reason_.empty() && error_.empty(); }

  const std::string& dir() const { return dir_; }
  static constexpr int kPort = 5432;
  // "host=DIR port=5432 dbname=DATABASE user=postgres"; `database` empty:
  // the one of the options.
  std::string conninfo(const std::string& database = "") const;
  pid_t server_pid() const { return server_.pid(); }
  // The server's log so far.
  std::string log() const { return server_.output(); }

  // The newest /usr/lib/postgresql/*/bin holding initdb and postgres
  // ($STB_PG_BINDIR when set); empty when none.
  static std::string find_bindir();

 private:
  bool initdb(const std::string& bindir, uid_t uid, gid_t gid, uint32_t wait_ms);
  bool create_database(const std::string& name);

  std::string skip_reason_, error_;
  std::string dir_;
  std::string database_;
  ServerProcess server_;
};

}  // namespace stb::testing
