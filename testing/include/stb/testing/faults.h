// Faults on demand for the tests: the calls below are interposed in the test
// program (their definitions in faults.cpp come before the C library's), and
// an armed call fails the way a disk, the descriptor table or the heap fails
// on a box. Unarmed, every call goes straight through.
#pragma once

#include <cerrno>

namespace stb::testing {

enum class Call {
  open,    // open/open64/openat (box_open)
  fopen,   // fopen/fopen64 (box_fopen)
  write,
  fsync,
  close,
  rename,
  alloc,   // malloc, calloc, realloc: null with ENOMEM
  count_,
};

// From the `nth` call of `call` on (1: the next one), `times` calls fail
// with `error`; every other call goes through. With `short_write`, a
// failing write moves half of what it was given instead.
void fail_call(Call call, unsigned nth, int error = EIO, unsigned times = 1, bool short_write = false);
// Calls of `call` made since it was last armed or reset.
unsigned calls_of(Call call);
// Disarms every call and clears the counts.
void reset_faults();

// Arms for a scope; disarms everything when it ends.
class FaultScope {
 public:
  FaultScope(Call call, unsigned nth, int error = EIO, unsigned times = 1, bool short_write = false) {
    fail_call(call, nth, error, times, short_write);
  }
  ~FaultScope() { reset_faults(); }
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;
};

}  // namespace stb::testing
