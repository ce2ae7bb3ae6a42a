// Faults on demand for the tests: the calls below are interposed in the test
// program (their definitions in faults.cpp come before the C library's), and
// an armed call fails the way a disk, the descriptor table or the heap fails
// on a box. Unarmed, every call goes straight through.
#pragma once

#include <cerrno>
#include <vector>

namespace stb::testing {

enum class Call {
  open,    // open/open64 (box_open)
  fopen,   // fopen/fopen64 (box_fopen)
  read,    // read and fread: glibc's fread reads the file without read()
  write,
  fsync,   // fsync and fdatasync
  close,
  rename,
  alloc,   // malloc, calloc, realloc: null with ENOMEM
  count_,
};

// From the `nth` call of `call` on (1: the next one), `times` calls fail
// with `error`; every other call goes through. With `short_write`, a
// failing write moves half of what it was given instead (a write of one
// byte cannot be shorter and goes through).
void fail_call(Call call, unsigned nth, int error = EIO, unsigned times = 1, bool short_write = false);
// Every `period`th call of `call` from now on fails with `error` (a storage
// that fails now and then), until reset.
void fail_every(Call call, unsigned period, int error = EIO);

// The `nth` call of `call` counted from now (arm a fault of the same call
// first: arming it restarts the count) waits, before it is made, until
// release_held(); wait_held() returns once that call is waiting. It then
// fails or goes through as armed. One hold at a time; reset_faults()
// releases it.
void hold_call(Call call, unsigned nth);
void wait_held();
void release_held();

// Calls of `call` made since it was last armed or reset.
unsigned calls_of(Call call);
// Disarms every call and clears the counts and the trace.
void reset_faults();

// The calls other than `alloc` made since the last reset, in order (the
// first 4096 of them): what a clean run of a path does, step by step.
std::vector<Call> call_trace();

// A power cut just before the `nth` call of `call` (counted from now): file
// data written since the file's last fsync is dropped (the file is cut back
// to its size at that fsync, or at its open), then the process dies by
// SIGKILL. Renames and directory entries are kept as the kernel has them.
void cut_at(Call call, unsigned nth);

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
