// Helpers shared by the files of this library only.
#pragma once

#include "engine/base/held_folder.h"
#include "engine/base/open_beneath.h"
#include "engine/base/value.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::code_stamps::internal {

// A regular file exists at the path (symbolic links followed).
bool is_regular_file(const std::string& path);
// A copy of the entry's `id` (the entry may grow while it is used); throws std::invalid_argument when it has none, since a
// flag for no entry cannot be written.
std::string entry_id(const base::Json& entry);

// The path a stored reference names: "~" and "~/x" in the home folder, an
// absolute one as it is, any other ("./" dropped once) joined to `root`.
// Not normalised.
std::string ref_path(std::string_view root, std::string_view ref);

// The project folder `root` names, held by its descriptor: the root in its
// normal form, beneath the request's pin when one holds it, else reached as
// a project root is. What a request's last refusal says is left as it was.
base::HeldFolder hold_project(std::string_view root);

// The files memories name in one project, each opened beneath the project
// folder held once (open_beneath): never through a link that leads out of
// it, never a named pipe, a device or a socket, whose open could wait for
// good; such a one is said once in the log and taken as no file.
class ProjectFiles {
 public:
  explicit ProjectFiles(std::string_view root);
  const std::string& root() const { return root_; }
  // Whether the project folder could be held; nothing is found in it when
  // not.
  bool held() const { return folder_.held(); }
  // What a stored reference names in the project ("~", "~/x", "./x",
  // "/abs", or a path relative to the root).
  base::BeneathFile open(std::string_view ref) const;
  // The fingerprint of the regular file `ref` names in the project; nullopt
  // for anything else.
  std::optional<std::string> fingerprint(std::string_view ref) const;

 private:
  std::string root_;
  base::HeldFolder folder_;
  std::vector<std::string> spellings_;  // the root's normal form, then its real path
};

// The fingerprint of what is left to read of the open file `fd`, its first
// FINGERPRINT_READ_BYTES bytes at most; nullopt on a read error.
std::optional<std::string> fingerprint_of(int fd);

}  // namespace tamberlow::code_stamps::internal
