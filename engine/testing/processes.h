// Test-only helpers about processes: whether one waits for a lock, finding
// the ones a test started by a path of its own in their command line (never
// by program name, which other runs share), and a pids limit for the
// process-limit faults.
#pragma once

#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace tamberlow::testing {

// Whether some process waits now for a lock (a flock or a record lock) of
// the file or folder whose inode is `ino`, as /proc/locks lists waiters:
// the sync point of a test that must know a writer is blocked on a lock.
bool lock_awaited(ino_t ino);

// Live processes (zombies excluded) with `text` inside one argument of
// their command line.
std::vector<pid_t> pids_with_arg(std::string_view text);
// Waits until no live process has `text` in its command line; false when
// some still do after `timeout_sec`.
bool wait_no_process_with(std::string_view text, double timeout_sec);

// While it lives this process has no descriptor to spare: the soft limit on
// open files is lowered to the descriptors in use and every free one below
// it is taken, so the next open, socket or pipe fails with EMFILE. Restored
// on destruction.
class DescriptorShortage {
 public:
  DescriptorShortage();
  ~DescriptorShortage();
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// A pids cgroup of its own (cgroup v1 "pids" or v2 with the pids
// controller), removed on destruction. available() is false where the
// machine offers none (tests then skip).
class PidsLimit {
 public:
  PidsLimit();
  ~PidsLimit();
  PidsLimit(const PidsLimit&) = delete;
  PidsLimit& operator=(const PidsLimit&) = delete;

  bool available() const { return !dir_.empty(); }
  // Moves process `pid` (all its threads) into the group.
  bool add(pid_t pid);
  // Tasks (threads) in the group now.
  int current() const;
  // At most `n` tasks from now on.
  bool set_max(int n);
  bool lift() { return write("pids.max", "max"); }

 private:
  bool write(const std::string& file, const std::string& value) const;
  std::string dir_;
};

}  // namespace tamberlow::testing
