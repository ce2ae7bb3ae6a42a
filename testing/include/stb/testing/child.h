// Running part of a test in a child process: a library's globals, a lowered
// descriptor limit or an armed fault then end with the child, and each child
// exits so that LeakSanitizer checks what it left.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace stb::testing {

// Runs `body` in a child process; the test fails when the child fails.
template <typename Body>
void in_child(Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    std::exit(::testing::Test::HasFailure() ? 1 : 0);  // an exit LeakSanitizer checks
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child process failed (status " << status << ")";
}

// What `body(fd)` writes to `fd` in a child process (see in_child). The
// parent reads once the child has ended, so the answer must fit the pipe
// (64 KiB on Linux).
template <typename Body>
std::string output_of_child(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "no pipe for the child's answer";
    return {};
  }
  in_child([&] { body(fds[1]); });
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(r));
  ::close(fds[0]);
  return out;
}

}  // namespace stb::testing
