/*
 * Checks whether the files a daemon needs at its start can be used by the effective user, and
 * words what stands in the way as one message with the step that clears it. The check for root
 * working in another user's folder comes first and ends the matter when it applies. Otherwise the
 * lock file beside the socket and the server record in the data root are looked at, each only when
 * its folder belongs to this user. Nothing is created or changed here, and an empty result means
 * that no problem was found at that moment.
 */
#include "engine/hooks/_socket_shim/daemon_files.h"

#include "engine/base/folder_writers.h"
#include "engine/base/own_file.h"
#include "engine/base/path_norm.h"
#include "engine/base/state_folder.h"
#include "engine/hooks/_socket_shim/socket_folder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tamberlow::socket_shim {

namespace {

constexpr const char* kRootsSocketStep =
    "give it a socket in a folder of root's (its argument, or TAMBERLOW_MEMORY_SOCK)";
constexpr const char* kStartAgain = "start the daemon again";

// `path`, or the nearest folder above it that exists, with its status.
std::optional<std::pair<std::string, struct stat>> nearest_existing(std::string path) {
  // Any failure of stat counts as missing, so a folder that may not be looked into also sends the
  // search upwards. For /run/a/b with only /run present, the third try succeeds.
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return std::pair{path, st};
    const std::string up = folder_of(path);
    // A path that is its own parent has nothing above it; without this test the loop would not
    // end.
    if (up == path) return std::nullopt;
    path = up;
  }
}

// The files of `paths` (all of one owner) named with that owner, the
// daemon's user and the step.
std::string given_to_another(const std::vector<std::string>& paths, uid_t owner) {
  const std::string self = base::user_called(::geteuid());
  const bool one = paths.size() == 1;
  std::string listed, names;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Joins as in "a", "a and b" or "a, b and c". The list for the chown command is built
    // separately, each name with a space before it, so it follows the user name directly.
    listed += (i == 0 ? "" : i + 1 == paths.size() ? " and " : ", ") + paths[i];
    names += " " + paths[i];
  }
  return fmt::format("{} {} {}'s, not {}'s: a daemon of {}'s cannot use {} \u2014 run `sudo chown {}{}` (or remove {}) "
                     "and {}",
                     listed, one ? "is" : "are", base::user_called(owner), self, self, one ? "it" : "them", self, names,
                     one ? "it" : "them", kStartAgain);
}

}  // namespace

bool own_data_root(const std::string& root) {
  // O_PATH needs no read permission on the folder itself. Owner and access are then both judged on
  // this one descriptor, so they concern the same folder even if the path is changed meanwhile.
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool mine = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && !base::others_may_write(fd, st);
  ::close(fd);
  return mine;
}

std::optional<uid_t> other_users_place(const std::string& path) {
  if (::geteuid() != 0) return std::nullopt;
  // A folder yet to be made is judged by the nearest one that exists, as that is where it would be
  // created.
  const auto found = nearest_existing(path);
  if (!found || found->second.st_uid == 0) return std::nullopt;
  return found->second.st_uid;
}

std::optional<std::string> daemon_start_problem(const std::string& sock, const std::string& data_root) {
  const std::string folder = folder_of(sock);
  if (const std::optional<uid_t> owner = other_users_place(folder)) {
    const std::string user = base::user_called(*owner);
    return fmt::format(
        "{} lies in {}'s folder {}: a daemon run by root makes no socket or lock file there, which would keep "
        "{}'s own daemon from starting \u2014 run the daemon as {}, or {}",
        sock, user, nearest_existing(folder)->first, user, user, kRootsSocketStep);
  }
  // Only in folders of this user's own: a lock in a shared folder (/tmp)
  // may be another user's daemon's, which is not this user's to take.
  std::vector<std::string> files;
  struct stat folder_st {};
  if (::stat(folder.c_str(), &folder_st) == 0 && folder_st.st_uid == ::geteuid()) {
    files.push_back(sock + std::string(SOCKET_LOCK_SUFFIX));
  }
  if (!data_root.empty() && own_data_root(data_root)) {
    files.push_back(base::join_path(data_root, std::string(SERVER_RECORD_FILE)));
  }
  std::vector<std::string> problems, given;
  uid_t given_to = 0;
  for (const std::string& f : files) {
    struct stat st {};
    // lstat looks at the entry itself, so a link is reported as a link and not as its target. A
    // file that is not there yet is no problem.
    if (::lstat(f.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      problems.push_back(fmt::format("{} is a symbolic link, which is not followed \u2014 remove it and {}", f, kStartAgain));
    } else if (!S_ISREG(st.st_mode)) {
      problems.push_back(fmt::format("{} is {}, not a regular file \u2014 remove it and {}", f, base::entry_kind(st.st_mode),
                                     kStartAgain));
    } else if (st.st_uid != ::geteuid()) {
      // Files of two other users at once are named one by one.
      if (!given.empty() && st.st_uid != given_to) {
        problems.push_back(given_to_another({f}, st.st_uid));
        continue;
      }
      given.push_back(f);
      given_to = st.st_uid;
    }
  }
  // The shared sentence is written once the loop has collected its files, and goes in front of the
  // other problems.
  if (!given.empty()) problems.insert(problems.begin(), given_to_another(given, given_to));
  if (problems.empty()) return std::nullopt;
  std::string out;
  for (const std::string& p : problems) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace tamberlow::socket_shim
