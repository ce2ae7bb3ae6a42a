/*
 * Gives a test its own directory tree and an in-memory log. Sandbox points STB_ROOT at a new
 * temporary directory and puts the earlier value back at the end, so nested sandboxes must end in
 * reverse order. LogCapture registers itself as the log sink, and a mutex guards its records
 * against threads that log while the test reads.
 */
#include <stb/testing/sandbox.h>
#include <stb/log_capture.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace stb::testing {

namespace {

// Results of mkdir are ignored, so existing directories do no harm. "/a//b" creates "/a", then
// "/a/b": the leading empty part gives the root, later ones are skipped.
void make_dirs_at(const std::string& dir) {
  std::string partial;
  std::stringstream parts(dir);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty()) {
      if (partial.empty()) partial = "/";
      continue;
    }
    if (!partial.empty() && partial.back() != '/') partial += '/';
    partial += part;
    ::mkdir(partial.c_str(), 0755);
  }
}

void remove_tree(const std::string& dir) {
  // The tree is ours and small; nftw would do the same with more ceremony.
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir;
}

}  // namespace

Sandbox::Sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/stb-root-XXXXXX";
  char* made = ::mkdtemp(templ.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  // mkdtemp has replaced the X's in place, so templ now holds the real name.
  root_ = templ;
  if (const char* prev = std::getenv("STB_ROOT")) {
    previous_ = prev;
    // Tells a variable set to an empty string from an unset one.
    had_previous_ = true;
  }
  ::setenv("STB_ROOT", root_.c_str(), 1);
}

Sandbox::~Sandbox() {
  if (had_previous_) {
    ::setenv("STB_ROOT", previous_.c_str(), 1);
  } else {
    ::unsetenv("STB_ROOT");
  }
  remove_tree(root_);
}

void Sandbox::make_dirs(const std::string& box_dir) const { make_dirs_at(path(box_dir)); }

void Sandbox::write_file(const std::string& box, const std::string& content) const {
  const std::string full = path(box);
  make_dirs_at(full.substr(0, full.rfind('/')));
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed open also leaves the stream in a failed state, so it is reported here.
  if (!out) ADD_FAILURE() << "could not write " << full;
}

std::string Sandbox::read_file(const std::string& box) const {
  std::ifstream in(path(box), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool Sandbox::exists(const std::string& box) const {
  struct stat st;
  return ::stat(path(box).c_str(), &st) == 0;
}

struct LogCapture::State {
  mutable std::mutex lock;
  std::vector<Record> records;
};

LogCapture::LogCapture() : state_(new State) { stb_log_set_sink(&LogCapture::sink, this); }

LogCapture::~LogCapture() {
  // Detached before the delete, because sink() uses state_.
  stb_log_set_sink(nullptr, nullptr);
  delete state_;
}

void LogCapture::sink(void* self, int prio, const char* tag, const char* text) {
  auto* capture = static_cast<LogCapture*>(self);
  std::lock_guard<std::mutex> hold(capture->state_->lock);
  capture->state_->records.push_back({prio, tag, text});
}

std::vector<LogCapture::Record> LogCapture::records() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  // Copied under the lock, so callers can iterate while logging goes on.
  return state_->records;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->records.clear();
}

}  // namespace stb::testing
