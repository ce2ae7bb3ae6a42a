// A fresh box root for one test: a temporary directory that STB_ROOT names
// while the object lives, so the box's fixed paths land inside it.
#pragma once

#include <string>
#include <vector>

namespace stb::testing {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  // Host path of the box path `box` (e.g. "/dev/input/event0").
  std::string path(const std::string& box) const { return root_ + box; }
  // Writes `content` to the box path, creating its directories.
  void write_file(const std::string& box, const std::string& content) const;
  // Content of the box path; empty when it cannot be read.
  std::string read_file(const std::string& box) const;
  bool exists(const std::string& box) const;
  // Creates the directories of a box path.
  void make_dirs(const std::string& box_dir) const;

 private:
  std::string root_;
  std::string previous_;
  bool had_previous_ = false;
};

// Collects what the libraries log through the Android log while it lives.
class LogCapture {
 public:
  struct Record {
    int prio;
    std::string tag;
    std::string text;
  };
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const;
  void clear();

 private:
  static void sink(void* self, int prio, const char* tag, const char* text);
  struct State;
  State* state_;
};

}  // namespace stb::testing
