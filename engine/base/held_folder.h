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
// The project root on the way to a state folder is reached through no link
// another user could have put or moved on the way (own_links.h). Any other folder is
// opened by its path, as open(2) does, and what is done in it is the plain
// call; a process run by root refuses the user's own memory folder, and
// the one holding it, where another user owns it (foreign_to_root).
//
// A folder that a pin in force holds, or lies below one, is reached beneath
// the pin's descriptor instead of by its path (folder_pin.h). Beneath a
// pin of a request that only reads, a state folder found replaced since
// the request first reached it is reached as it was then (replaced()): it
// may be read, and every change in it or below it fails, said once in the
// log, so that nothing meant for the folder at the path lands in the one
// the request read.
//
// Every failure sets errno; one that a rule refused, or that a root-owned
// entry's modes made, also sets this thread's last_refusal, which says it
// as check_state_folder does, and so does one that a mode of the user's
// own entry made, anywhere (own_mode_problem: its mode and the chmod that
// mends it).
#pragma once

#include "engine/base/state_folder.h"

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // The project root `dir`: beneath a pin in force that holds it, as any
  // folder; else reached through no link another user could have put or
  // moved on the way (open_by_own_links), a relative `dir` from the working folder.
  // Such a link makes it fail with ELOOP, last_refusal naming the link,
  // its owner and why.
  static HeldFolder project_root(std::string dir);
  ~HeldFolder();
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // Another HeldFolder of the very folder, sharing this one's descriptor
  // (a pin's, made shareable when it was pinned; a copy of its own
  // otherwise).
  HeldFolder share() const;
  // Lets share() hand out this descriptor itself from now on.
  void make_shareable();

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
  // Its device and inode, which name the folder whatever path reaches it;
  // zeros when it is not held.
  std::pair<dev_t, ino_t> identity() const;
  // Whether it is a folder that another replaced at its path after a
  // request that only reads had reached it, or lies below one: read as it
  // was, never changed (see above).
  bool replaced() const { return replaced_; }
  // Fails as a change in a replaced() folder does: -1, errno and
  // last_refusal set, said once in the log.
  int refuse_change() const;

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

  friend std::optional<HeldFolder> reach_pinned(const std::string& dir, bool make_missing);

  // A descriptor shared by the HeldFolders of a pin, closed with the last.
  struct Shared {
    int fd = -1;
    explicit Shared(int f) : fd(f) {}
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
  };

  std::string path_;
  int fd_ = -1;
  std::shared_ptr<const Shared> shared_;  // owns fd_ when set; else fd_ is this one's own
  int err_ = EBADF;  // what opening it met, when it is not held
  bool in_state_ = false;  // the folder is a state folder or lies in one
  bool replaced_ = false;
  struct stat st_ {};
};

// The refusal of a request that reached the folder `path` and found
// another at its path later: it stops rather than read one folder and
// write another.
StateFolderProblem replaced_folder_problem(const std::string& path);

// Test seam: when set, called with the path at the start of every
// HeldFolder made by a path (a walk, or a reach beneath a pin), so that a
// test can rename or exchange folders between two walks of one operation.
// It must make no HeldFolder. Never set outside tests.
using WalkSeam = void (*)(const std::string& dir);
void set_walk_seam_for_testing(WalkSeam seam);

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
// Fails a call made by its path outside the rules (an open(2) with
// `flags`, a mkdir(2) as an open with O_CREAT | O_DIRECTORY) that met
// `err`, as a call here fails: when a mode denied it (of the entry at
// `path`, of the folder it was to be made in, or of the folder above it
// that may not be opened), last_refusal says so: a mode of the user's own
// (own_mode_problem), or root's modes of root's entry (root_owned_problem,
// with the `sudo chown` that gives the folder back); else it is left as it
// was. -1 with errno `err`.
int path_call_failed(const std::string& path, int flags, int err);
// What keeps this user from reading the entry at `path` (a `folder`:
// opening and listing it) by a mode, in the words path_call_failed says;
// nullopt when it may be read, is not there, or something else is in the
// way. Sets no last_refusal.
std::optional<StateFolderProblem> read_denial(const std::string& path, bool folder);
// Makes `problem` this thread's last_refusal and its err errno, for a use
// refused outside this module (a pinned folder found changed); -1.
int refuse_use(StateFolderProblem problem);

}  // namespace tamberlow::base
