// The folder of private state kept inside a user's project (".tamberlow",
// beside the project's own files; the memory lives in its "memory" folder).
// It holds the ledger of every command and edit text an agent ran, secrets
// included, and it lies where others may have been first: a shared,
// group-writable checkout, or a cloned repository that carries links. So
// it is held to the rules of a private folder of the user's own:
// - it is made only inside a project root that exists (make_dirs, files.h),
//   never above it, so a project moved or deleted is not brought back;
// - the folder and everything in it must be real folders and regular files
//   (no symbolic link, FIFO, socket or device) of this process's user or of
//   root, and none of root's may be writable by group or others: anything
//   else is refused, and nothing is read from or written into it
//   (open_file, open_file.h). Root can read and write every file already,
//   so what root left there (a run under sudo, an older build) is no
//   plant: a use its modes deny this user fails alone, naming the entry and
//   the `sudo chown` that gives it back, and the rest of the folder works.
//   A process run by root takes only root's own: what it wrote into a
//   user's folder the user could not read;
// - folders are made 0700 and files 0600; a folder or file of ours that
//   others may read or write loses that access;
// - a ".gitignore" holding "*" is kept in it, written again when it has
//   gone, so version control leaves the folder alone without the project's
//   own ignore files being touched. One the user emptied is left as it is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace tamberlow::base {

inline constexpr std::string_view STATE_FOLDER_NAME = ".tamberlow";
inline constexpr std::string_view STATE_FOLDER_IGNORE_FILE = ".gitignore";
inline constexpr std::string_view STATE_FOLDER_IGNORE_TEXT = "*\n";

// The length of the prefix of `path` that names the state folder the path
// lies in or is (its first component named STATE_FOLDER_NAME); 0 when none.
std::size_t state_folder_prefix(std::string_view path);

// What keeps a state folder from use: the errno a refused open gives
// (ELOOP, EACCES, ENOTDIR, EINVAL, or the error met) and the text that
// says it, naming the path and then, after "; ", what to do: "<path> is a
// symbolic link", "<path> is not a folder", "<path> is not a regular
// file", each followed by "; move it away to use this project's memory
// again"; for a process run by root, "<path> is owned by another user"
// and the step of running the daemon as that user. For a process of
// another user, the state folder of another (a colleague's, in a checkout
// both work in) is "<path> is <owner>'s memory of this project; a daemon
// uses only memory folders of its own user: work in a checkout of your
// own, or ask <owner>" (moving it away would take his memories from him);
// another's entry in a state folder of this user's is "<path> is owned by
// <owner>", and root's "<path> is owned by root and other users may write
// it" and "<path> is owned by root and <user> may not read it" (write it,
// write in it, open it), each followed by "; run `sudo chown -R <user>
// <project>/.tamberlow` to use this project's memory again": moving the
// entry away would take the user's memories out of use. A refusal has this
// one wording whether a check or a use met it.
struct StateFolderProblem {
  int err = 0;
  std::string what;
  // A root-owned entry whose modes deny this user a use: the uses that
  // need it fail, and nothing else of the folder is refused for it.
  bool root_owned = false;
  // An entry of this user's own whose mode denies its owner a use
  // (own_mode_problem): the same holds.
  bool own_mode = false;

  // Only the uses that need the entry fail: no rule refuses the folder.
  bool use_only() const { return root_owned || own_mode; }
};

// What an entry of a state folder is used as: kAny for an entry found in a
// listing (a folder or a regular file).
enum class EntryKind { kAny, kFolder, kFile };

// What the rules refuse in the entry at `path` of a state folder, whose
// status (lstat or fstat) is `st`, when it is used as `kind`; nullopt when
// nothing.
std::optional<StateFolderProblem> entry_problem(const std::string& path, const struct stat& st,
                                                EntryKind kind = EntryKind::kAny);

// What keeps this process's user from a use of the root-owned entry at
// `path` of a state folder, or of the user's own memory folder or the one
// holding it (set_user_memory_folder), whose modes deny it: `may_not` names
// the use ("read it", "write it", "write in it", "open it"). errno EACCES,
// and the step "run `sudo chown -R <user> <folder>` to use this project's
// memory again" that gives back the state folder ("... this memory again":
// the user's memory folder, or the one holding it). nullopt for root's
// entry anywhere else, which is no memory of this user's to be given back.
std::optional<StateFolderProblem> root_owned_problem(const std::string& path, std::string_view may_not);

// The folder of this user's own memory outside every project (in the data
// root), which a run under sudo may have left to root: its entries, and the
// folder holding it (the data root's memory folder), are refused as those
// of a state folder are (root_owned_problem), the step giving back the
// folder named whole. `folder` is a normal path: no "//", no "." or "..",
// no trailing "/".
void set_user_memory_folder(std::string folder);

// For a process run by root: what keeps it from the entry at `path` of the
// user's own memory (set_user_memory_folder: the folder, what lies in it,
// or the folder holding it) when another user owns it, or, for one not
// there yet, the nearest folder above it up to the data root that is:
// root's writes in a user's memory are files the user cannot use, and a
// user's file is not root's to write. errno EACCES and "<path> is owned by
// <user>; a daemon run by root uses only memory folders of root's own: run
// the daemon as <user>, whose memory this is". nullopt for another
// process, another path, or root's own.
std::optional<StateFolderProblem> foreign_to_root(const std::string& path);

// A use of an entry, as the words of a use its mode denies name it.
enum class EntryUse { kRead, kWrite, kReadWrite, kWriteIn, kOpen };

// The use an open(2) with `flags` makes of an entry of status `st`: a
// folder is opened, a file read, written or both.
EntryUse use_of_open(int flags, const struct stat& st);

// What keeps this process's user from `use` of its own entry at `path`
// (status `st`, a file or a folder, anywhere: a project's memory, the
// user's own memory in the data root) when the entry's mode denies it to
// its owner: errno EACCES and the words "<path> cannot be written: its
// mode is 400, which does not let its owner read and write it; run
// `chmod u+rw <path>` to use this project's memory again" (read, written,
// written in, opened; for a folder "... open and write in it; run `chmod
// u+rwx <path>` ..."; "this memory" outside a project's state folder).
// nullopt when the mode allows the use (the cause is another), or the
// entry is not this user's, or the user is root, whom no mode denies.
std::optional<StateFolderProblem> own_mode_problem(const std::string& path, const struct stat& st, EntryUse use);

// The name of user `uid`, for a command that gives a file back to a user;
// its number when it has no name.
std::string user_name_of(uid_t uid);

// User `uid` as a sentence names it: the account's name, or "uid 1234"
// for an account without one.
std::string user_called(uid_t uid);

// Checks the state folder `folder` and everything in it by the rules above,
// mending the modes of what is ours and writing a missing ".gitignore" on
// the way; nullopt when nothing is wrong (a folder that does not exist
// included, and a root-owned one this user may not open: its uses fail). Every request that names a project asks it before its op
// runs, and make_dirs before it makes anything below the folder. Each
// folder is held from the project root down (held_folder.h) and looked at
// through its descriptor only. A folder is listed again only when it
// changed (device, inode, modification or change time); otherwise a check
// costs an open and a status per folder.
std::optional<StateFolderProblem> check_state_folder(std::string_view folder);

// Test seam: when set, called with a folder's path once a check has its
// listing and before it looks into the folders listed in it.
using ListedSeam = void (*)(const std::string& folder);
void set_listed_seam_for_testing(ListedSeam seam);

// Forgets every listing a check keeps, so the next check of each folder
// lists it again: for a use that met what a check should have refused (a
// file given to another user after its folder was listed).
void forget_state_folder_listings();

}  // namespace tamberlow::base
