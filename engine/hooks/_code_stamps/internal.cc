/*
 * Finds and opens the files that stored references name, all beneath one project folder.
 * ProjectFiles takes hold of that folder once, on construction, and keeps its descriptor; open
 * builds a path from the reference and resolves it against that descriptor, and fingerprint hashes
 * what open found.
 */
#include "engine/hooks/_code_stamps/internal.h"

#include "engine/base/log.h"
#include "engine/base/own_file.h"
#include "engine/base/path_identity.h"
#include "engine/base/path_norm.h"
#include "engine/hooks/_code_stamps/code_stamps.h"

#include <stdexcept>
#include <sys/stat.h>

namespace tamberlow::code_stamps::internal {

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string entry_id(const base::Json& entry) {
  const base::Json* id = base::find(entry, "id");
  if (id == nullptr || !id->is_string()) throw std::invalid_argument("entry has no id");
  return id->get<std::string>();
}

// A refusal met while opening the folder is overwritten by the saved one, so callers learn of
// failure from held().
base::HeldFolder hold_project(std::string_view root) {
  std::optional<base::StateFolderProblem> met = base::last_refusal();
  base::HeldFolder folder = base::HeldFolder::project_root(base::normal_form(root));
  base::set_last_refusal(std::move(met));
  return folder;
}

// The real path is added only when it differs, so absolute references written either way can be
// matched to the held folder.
ProjectFiles::ProjectFiles(std::string_view root) : root_(root) {
  if (root_.empty()) return;  // would name the daemon's working folder
  folder_ = hold_project(root_);
  if (!folder_.held()) return;
  spellings_.push_back(base::normal_form(root_));
  std::string real = base::canonical_dir(spellings_.front());
  if (real != spellings_.front()) spellings_.push_back(std::move(real));
}

// "~other/x" is not expanded but joined to the root like "a/b", and "././x" keeps its second "./".
std::string ref_path(std::string_view root, std::string_view ref) {
  if (ref == "~" || ref.starts_with("~/")) return base::join_path(root, base::expand_user(ref));
  if (ref.starts_with("./")) ref.remove_prefix(2);
  return base::join_path(root, ref);
}

base::BeneathFile ProjectFiles::open(std::string_view ref) const {
  if (!held()) return {};
  const std::string path = ref_path(root_, ref);
  base::BeneathFile file = base::open_beneath(folder_.fd(), path, spellings_);
  if (file.is == base::BeneathFile::Is::kSpecial) {
    base::log_once(path + ", a file a memory names, is " + base::entry_kind(file.mode) +
                   ", not a regular file: it is never opened, and counts as no file for the memory's fingerprints");
  }
  return file;
}

// Hashes through the descriptor open returned, so the file checked is the file read even if its
// path is replaced meanwhile.
std::optional<std::string> ProjectFiles::fingerprint(std::string_view ref) const {
  const base::BeneathFile file = open(ref);
  if (file.is != base::BeneathFile::Is::kFile) return std::nullopt;
  return fingerprint_of(file.fd.get());
}

}  // namespace tamberlow::code_stamps::internal
