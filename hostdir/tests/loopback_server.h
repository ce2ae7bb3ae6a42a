// Real TCP peers for the online tests: each binds its own loopback address
// (the test command runs the suites in a private network namespace, so port
// 80 is free on every one of them), serves a bounded number of connections
// and stops by itself when its lifetime runs out.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <stb/testing/process_probes.h>
#include <vector>

#include "stb/unique_fd.h"

namespace hostdir::testing {

// A listening socket on addr:port, or an invalid one (and a test failure).
stb::unique_fd listen_on(const char* addr, int port, int backlog);

class LoopbackServer {
 public:
  // Called for each accepted connection with its index (0, 1, ...). It runs on
  // the server's thread; connections are served one after another.
  using Handler = std::function<void(LoopbackServer& server, int fd, int index)>;

  LoopbackServer(const char* addr, Handler handler, int max_connections = 1,
                 int lifetime_ms = 30000, int port = 80);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Connections accepted so far, and when (qvcsvc_get_time_ms).
  int accepted() const;
  std::vector<uint32_t> accept_times() const;

  // Waits up to ms, ending early when the server is told to stop. Returns
  // false when it was told to stop.
  bool pause(int ms);

  // Reads a request header up to its empty line (at most 4096 bytes, 3 s).
  std::string read_request(int fd);
  static void send_text(int fd, const std::string& text);

 private:
  void run(Handler handler, int max_connections, int lifetime_ms);

  stb::unique_fd listener_;
  stb::unique_fd stop_read_;
  stb::unique_fd stop_write_;
  mutable std::mutex mu_;
  std::vector<uint32_t> accept_times_;
  std::thread thread_;
};

// A listener that never accepts, with its accept queue filled: a connect to
// it stays pending, like one to a host that never answers.
class SilentHost {
 public:
  explicit SilentHost(const char* addr, int port = 80);
  bool ok() const { return ok_; }

 private:
  stb::unique_fd listener_;
  std::vector<stb::unique_fd> fillers_;
  bool ok_ = false;
};

}  // namespace hostdir::testing
