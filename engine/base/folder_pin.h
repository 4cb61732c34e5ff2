// An operation's folder, reached once: every file the operation reads,
// stages, locks, renames or removes is beneath the one descriptor it took.
//
// A rewrite reads a file, stages its replacement, takes its lock and
// renames; a request does several such things in its memory folder. Were
// each step to reach the folder by its path again, a folder on the way
// renamed or exchanged meanwhile (two state folders a co-user of a shared
// checkout exchanges, a project folder exchanged for a link) would make the
// steps land in different folders: a rewrite would read one folder and
// rename into the other, and an erase would answer ok while its entry
// stayed where it was read.
//
// A FolderPin holds the folder `dir` by a descriptor (HeldFolder) for its
// lifetime. Every HeldFolder made of `dir` or of a path below it, on this
// thread and on the helper threads it lends its locks to (run_together,
// LentPins), is then reached beneath that descriptor, never by the path:
// open_file, the writes of files.h, the locks of path_locks.h and the line
// rewrites all go through HeldFolder, so they all act in the folder
// pinned. What is below it is reached one folder at a time, under the
// state folder's rules where they hold (held_folder.h). A path is matched
// by its text in its normal form (normal_form, path_norm.h: a trailing or
// doubled "/" or a "." step spells the same folder): the pin's own, or
// (for a pin made `by_real_path`) the real path of its folder as it was
// when pinned, which canonical_dir then gives for the paths in it, so
// every spelling the operation derives from one root names the folder
// pinned.
//
// Each state folder a pin's walks reach below it is remembered by its
// device and inode: a later walk beneath the same pin that reaches another
// folder there (it was replaced after the first walk) fails, its
// last_refusal naming the folder and that it changed, so that no request
// reads one folder and writes another. A request that only reads answers
// from what it read: beneath its pin (made `only_reads`) such a walk goes
// on in the folder first reached there, held since, which it may read and
// never change (HeldFolder::replaced); its writes (the uses it records
// after its reply) fail alone.
//
// Pins nest: a pin of a folder a pin in force already holds shares that
// one, and the nearest pin above a path is the one it is reached beneath.
// A pin is let go on the thread that made it, in any order.
#pragma once

#include "engine/base/held_folder.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::base {

struct Pin;

class FolderPin {
 public:
  struct Options {
    // Folders missing on the way below a state folder are made (0700), as
    // HeldFolder's make_missing does.
    bool make_missing = false;
    // Paths spelled by the real path of the folder (and canonical_dir of
    // the paths in it) are matched too: for a project root that a request
    // resolves once.
    bool by_real_path = false;
    // The pin's request only reads (see above); a pin made beneath such a
    // pin is one too.
    bool only_reads = false;
    // Reached through no link another user could have put or moved on
    // the way, as a project root is (HeldFolder::project_root); make_missing is then
    // not used.
    bool own_links_only = false;
  };

  FolderPin() = default;
  explicit FolderPin(std::string dir) : FolderPin(std::move(dir), Options{}) {}
  FolderPin(std::string dir, Options options);
  ~FolderPin();
  FolderPin(FolderPin&& other) noexcept;
  FolderPin& operator=(FolderPin&& other) noexcept;
  FolderPin(const FolderPin&) = delete;
  FolderPin& operator=(const FolderPin&) = delete;

  // Whether the folder could be opened (when not, errno and last_refusal
  // say why, and nothing is pinned).
  bool held() const { return folder_.held(); }
  const HeldFolder& folder() const { return folder_; }

 private:
  void let_go();

  HeldFolder folder_;
  std::shared_ptr<Pin> own_;  // null when an outer pin holds the folder
};

// `dir` reached beneath the nearest pin in force on this thread (or lent
// to it) that holds it or a folder above it, as HeldFolder's constructor
// does; nullopt when no pin does.
std::optional<HeldFolder> reach_pinned(const std::string& dir, bool make_missing);

// Whether a pin in force holds `path` or a folder above it.
bool pinned(std::string_view path);

// canonical_dir of `lexical` (absolute, normal) as the pins in force give
// it: the real path of a pin made by_real_path for the pin's folder and,
// for a path in a state folder below it, that real path and the rest as
// written; nullopt when no such pin holds it.
std::optional<std::string> pinned_canonical(std::string_view lexical);

// The pins in force on this thread, for a helper thread it waits for.
using LentPinSet = std::vector<std::shared_ptr<const Pin>>;
LentPinSet pins_to_lend();

// For its lifetime the calling thread reaches paths beneath `pins` too.
class LentPins {
 public:
  explicit LentPins(LentPinSet pins);
  ~LentPins();
  LentPins(const LentPins&) = delete;
  LentPins& operator=(const LentPins&) = delete;

 private:
  LentPinSet before_;
};

}  // namespace tamberlow::base
