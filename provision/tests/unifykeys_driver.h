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
