// Runs the unifykeys driver double over a sandbox's "/sys/class/unifykeys"
// for the life of the object. The double is the program named by
// STB_UNIFYKEYS_DOUBLE, or the one this build made.
#pragma once

#include <stb/testing/sandbox.h>

#include <string>
#include <sys/types.h>

namespace stb::testing {

class UnifykeysDriver {
 public:
  explicit UnifykeysDriver(const Sandbox& box);
  ~UnifykeysDriver();
  UnifykeysDriver(const UnifykeysDriver&) = delete;
  UnifykeysDriver& operator=(const UnifykeysDriver&) = delete;

  // False, with the reason in error(), when the double could not be mounted.
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // What a read of "attach" answers from now on.
  void set_attach(const std::string& state) const;
  // Everything written to "attach" so far.
  std::string attach_written() const;
  // Writes to key `name` fail from now on.
  void fail_writes(const std::string& name) const;
  // Writes to key `name` take only half of the bytes from now on.
  void shorten_writes(const std::string& name) const;
  // Writes to key `name` are answered in full but not kept from now on.
  void drop_writes(const std::string& name) const;
  // Ends every failure mode above and below.
  void clear_faults() const;
  // The driver knows only these key names from now on (one a line).
  void key_table(const std::string& names) const;
  // Reads of the selected key end with a newline from now on.
  void newline_reads() const;
  // Reads and writes of "attach" fail from now on.
  void fail_attach() const;
  // The operations on name, write and read since the last call, one a line
  // ("name usid", "name! mac", "write usid", "write! usid", "read usid"...).
  std::string take_journal() const;
  // The stored value of key `name`, and whether it exists.
  bool key(const std::string& name, std::string* value) const;

 private:
  const Sandbox& box_;
  std::string state_;
  pid_t pid_ = -1;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace stb::testing
