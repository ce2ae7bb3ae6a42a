// A provisiond of the test's own: its configuration and ledger in a scratch
// folder, started on a free loopback port, its log lines collected as they
// come; stopped with SIGTERM when the test ends (and killed with the test
// process, should that end first).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stb::factory::testing {

struct ToolRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs a program to its end; its output is kept whole.
ToolRun run_program(const std::vector<std::string>& argv);

struct HttpReply {
  int status = 0;  // 0: no answer (the connection closed first)
  std::string body;
};

// One request of raw bytes on a new connection; the answer read to its end.
HttpReply http_raw(uint16_t port, const std::string& request, int timeout_ms = 20000);
// A POST of `body` to the boxes' path.
HttpReply post(uint16_t port, const std::string& body);

// The framed sealed text under `key` (16 bytes).
std::string frame(const std::string& text, const unsigned char* key);
// The text of a framed sealed reply; empty when it is not one.
std::string open_frame(const std::string& framed, const unsigned char* key);
// A device report as the box library writes it.
std::string report(const std::string& platform, const std::string& csid, const std::string& model = "TB-H3",
                   const std::string& sn = "UNPROVISIONED", const std::string& mac = "f01dbc000001");

class Service {
 public:
  // `extra` is appended to the configuration's main part; `sections` after it.
  explicit Service(const std::string& extra = "", const std::string& sections = "");
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& config() const { return config_; }
  uint16_t port() const { return port_; }
  uint16_t metrics_port() const { return metrics_port_; }
  static const unsigned char* key();

  // Waits (bounded) for a log line holding `text`, from the `from`th line on;
  // returns its index, or -1.
  int wait_line(const std::string& text, std::size_t from = 0, int timeout_ms = 20000);
  std::vector<std::string> lines();
  // provisionctl on this service's configuration.
  ToolRun ctl(const std::vector<std::string>& args) const;
  // SIGTERM and the exit status.
  int stop();

 private:
  void read_log(int fd);

  std::string dir_, config_;
  pid_t pid_ = -1;
  uint16_t port_ = 0, metrics_port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace stb::factory::testing
