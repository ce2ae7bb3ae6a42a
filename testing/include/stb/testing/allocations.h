// Allocation failure at every step of a call: the nth allocation fails for
// nth = 1, 2, ..., each time in a fresh child process, until the call no
// longer gets that far. Needs the faults library (faults.h) in the program.
#pragma once

#include <stb/testing/child.h>
#include <stb/testing/faults.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace stb::testing {

// No call under test makes nearly this many allocations; reaching it means
// the loop would not end.
constexpr unsigned kMostAllocations = 500;

// Fails the nth allocation from now on for a scope.
class HeapFails {
 public:
  explicit HeapFails(unsigned nth) { fail_call(Call::alloc, nth, ENOMEM, 1); }
  ~HeapFails() { reset_faults(); }
  HeapFails(const HeapFails&) = delete;
  HeapFails& operator=(const HeapFails&) = delete;
  // Whether the scope has got as far as the nth allocation.
  bool reached(unsigned nth) const { return calls_of(Call::alloc) >= nth; }
};

// Runs `body(reached)` in a child process, where it fails an allocation of
// its call and sets `reached` when the call got as far as that one. The
// child's answer; none (and a failure) when it ended before giving one.
template <typename Body>
std::optional<bool> reached_in_child(Body body) {
  const std::string answer = output_of_child([&](int fd) {
    bool reached = false;
    body(reached);
    const char more = reached ? 1 : 0;
    (void)!::write(fd, &more, 1);
  });
  if (answer.size() != 1) {
    ADD_FAILURE() << "the child ended before its call";
    return std::nullopt;
  }
  return answer[0] != 0;
}

// For nth = 1, 2, ...: `round(nth)` fails the nth allocation of `what` (see
// reached_in_child) and answers whether it got that far. Ends at the first
// nth it no longer reaches: every allocation it makes has then failed once.
template <typename Round>
void at_each_allocation(Round round, const char* what = "the call") {
  for (unsigned nth = 1; nth <= kMostAllocations; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    const std::optional<bool> more = round(nth);
    if (!more) return;
    // Every call here allocates: a first allocation never reached means the
    // faults are not in place, and the loop would pass without testing.
    if (nth == 1 && !*more) ADD_FAILURE() << what << " reached no allocation";
    if (::testing::Test::HasFailure() || !*more) return;
  }
  FAIL() << what << " still allocates after " << kMostAllocations << " allocations";
}

}  // namespace stb::testing
