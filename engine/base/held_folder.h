// A folder held by its descriptor, so that what is opened, made, renamed or
// removed in it happens in that very folder, whatever is renamed or linked
// on the way to it meanwhile.
//
// A project's state folder (state_folder.h) and every folder in it are
// reached from the project root one folder at a time, each opened beneath
// the one before it with O_NOFOLLOW, never through a path the kernel
// resolves again, and each must be one the state folder's rules allow
// (entry_problem: no link, no other user's); one of ours that others may
// reach loses that access on the way. A use that a root-owned entry's modes
// deny this user fails naming the entry (root_owned_problem). A folder on the way swapped for a
// link or for another folder after a check so makes a use fail, or happen
// in the very folder that was checked: never elsewhere. What is opened in
// such a folder is held to the rules of open_file (open_file.h).
//
// Any other folder is opened by its path, as open(2) does, and what is done
// in it is the plain call.
//
// Every failure sets errno; one that a rule refused, or that a root-owned
// entry's modes made, also sets this thread's last_refusal, which says it
// as check_state_folder does.
#pragma once

#include "engine/base/state_folder.h"

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace tamberlow::base {

class HeldFolder {
 public:
  HeldFolder() = default;
  // Opens the folder `dir` (held() tells whether it could be). With
  // `make_missing`, the folders missing on the way below a state folder
  // are made (0700); never the state folder itself, nor one above it.
  explicit HeldFolder(std::string dir, bool make_missing = false);
  ~HeldFolder();
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The path of the entry `name` of the folder.
  std::string path_of(std::string_view name) const;
  // Whether it is a state folder or lies in one, and so is under the rules.
  bool in_state() const { return in_state_; }
  // Its status as it was opened (modes mended), for a folder under the
  // rules; zeros elsewhere.
  const struct stat& status() const { return st_; }

  // The folder `name` (one component) in this one, under the rules where
  // they hold; with `make_missing`, made (0700) when missing and this
  // folder lies in a state folder.
  HeldFolder folder(std::string_view name, bool make_missing = false) const;
  // openat(2) of the entry `name` (one component) with open_file's rules
  // where they hold: a descriptor, or -1 with errno set.
  int open(std::string_view name, int flags, mode_t mode = 0600) const;
  // mkdirat(2), 0700 in a state folder; true when the folder is there
  // afterwards, made now or before (whatever it is: open it to know).
  bool make_folder(std::string_view name, mode_t mode = 0755) const;
  // renameat(2) of the entry `from` over `to`, both in this folder.
  bool rename(std::string_view from, std::string_view to) const;
  // unlinkat(2); true when `name` is gone afterwards, removed now or never
  // there.
  bool remove(std::string_view name) const;
  // The names in the folder that `pick` takes ("." and ".." never), read
  // whole before the caller does anything with them.
  std::vector<std::string> names(const std::function<bool(std::string_view)>& pick) const;
  // Makes its entries (a rename, a new file) durable; best effort.
  void sync() const;

 private:
  bool under_rules(std::string_view name) const;
  // Holds `fd`, or notes errno as what opening the folder met when it is -1.
  void hold(int fd);
  // The failure of a call on a folder that could not be opened: the one
  // met then, which last_refusal still says unless a later call failed.
  int unheld() const;

  std::string path_;
  int fd_ = -1;
  int err_ = EBADF;  // what opening it met, when it is not held
  bool in_state_ = false;  // the folder is a state folder or lies in one
  struct stat st_ {};
};

// The rule that refused this thread's last failed call here (or through
// open_file), as check_state_folder says it; nullopt when that failure was
// of another kind. Set at every failure, as errno is.
const std::optional<StateFolderProblem>& last_refusal();
// Forgets it: for a caller about to begin work whose failures it will ask
// last_refusal about.
void clear_last_refusal();
// Sets what last_refusal says: for a check that refused what a call was
// about to use, and for a caller whose failed try was followed by one that
// worked, which puts back what was said before the try.
void set_last_refusal(std::optional<StateFolderProblem> refusal);

}  // namespace tamberlow::base
