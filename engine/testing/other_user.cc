/*
 * Lets a root process start programs as another user, from copies in a temporary folder open to
 * everyone. cannot_run_as comes first and tests the conditions; runnable_copy then fills that same
 * folder, and as_user gives the words to put before the copy's path. The folder and the record of
 * copies sit in one static object, made at first use. The remaining functions only look up users,
 * groups and folder modes.
 */
#include "engine/testing/other_user.h"

#include "engine/testing/testing.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <grp.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamberlow::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// The build's shared libraries that its programs load.
std::vector<std::string> build_libraries() { return {build_path("linkwire")}; }

// The folder of this process's copies, readable by every user.
struct Copies {
  std::mutex mu;
  TempDir dir;
  std::map<std::string, std::string> made;  // program -> its copy
  // A throw here leaves the static in copies() unbuilt, so the next call tries again.
  Copies() {
    if (::chmod(dir.path().c_str(), 0755) != 0) throw std::runtime_error("cannot open " + dir.path() + " to all users");
  }
};

Copies& copies() {
  static Copies c;
  return c;
}

// Whether `uid` may enter `folder`: asked of a child that became that user.
bool reaches(uid_t uid, const std::string& folder) {
  // A child does this because a process that gives up root with setuid cannot take it back.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: without root, setgid would be refused.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(2);
    _exit(::access(folder.c_str(), R_OK | X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<std::string> cannot_run_as(uid_t uid) {
  if (::geteuid() != 0) {
    return fmt::format("this test runs as uid {}, and only root can start a program as another user", ::geteuid());
  }
  if (::access(kSetpriv, X_OK) != 0) return fmt::format("{} (util-linux) is not installed", kSetpriv);
  const std::string& folder = copies().dir.path();
  if (!reaches(uid, folder)) {
    return fmt::format("user {} cannot enter {}: set TMPDIR to a folder every user may enter", user_name(uid),
                       folder);
  }
  return std::nullopt;
}

std::optional<gid_t> group_of_its_own(uid_t uid) {
  const struct passwd* pw = ::getpwuid(uid);
  if (pw == nullptr) return std::nullopt;
  // Copied out before the group lookup, since the record belongs to the C library and a later
  // lookup may overwrite it.
  const std::string name = pw->pw_name;
  const gid_t gid = pw->pw_gid;
  const struct group* gr = ::getgrgid(gid);
  if (gr == nullptr || name != gr->gr_name) return std::nullopt;
  // The user's own name in the list does no harm; one other name makes the group shared.
  for (char** member = gr->gr_mem; *member != nullptr; ++member) {
    if (name != *member) return std::nullopt;
  }
  return gid;
}

std::string user_name(uid_t uid) {
  const struct passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? std::string(pw->pw_name) : std::to_string(uid);
}

std::string runnable_copy(const std::string& path) {
  Copies& c = copies();
  // Held until the copy is complete, so two threads asking for one program get one copy.
  std::lock_guard<std::mutex> hold(c.mu);
  const auto it = c.made.find(path);
  if (it != c.made.end()) return it->second;
  // A folder of each copy's own: its libraries sit beside it, and two
  // programs of one name may be copied.
  const fs::path folder = fs::path(c.dir.path()) / std::to_string(c.made.size());
  fs::create_directory(folder);
  // Set explicitly because the umask may have taken bits from the new folder's mode.
  fs::permissions(folder, fs::perms(0755));
  const fs::path copy = folder / fs::path(path).filename();
  fs::copy_file(path, copy);
  fs::permissions(copy, fs::perms(0755));
  for (const std::string& lib : build_libraries()) {
    const fs::path beside = folder / fs::path(lib).filename();
    fs::copy_file(lib, beside);
    fs::permissions(beside, fs::perms(0644));
  }
  // Entered last, so a copy that threw halfway is never handed out by a later call.
  return c.made[path] = copy.string();
}

// The "--" ends setpriv's own options, so those of the command that follows reach the command.
std::vector<std::string> as_user(uid_t uid) {
  return {kSetpriv, fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid), "--clear-groups", "--"};
}

std::optional<std::string> way_not_roots_alone(const std::string& dir) {
  std::error_code ec;
  // Links are resolved first, so the walk below looks at the real folders from "/" down.
  const fs::path real = fs::canonical(dir, ec);
  if (ec) return fmt::format("{} cannot be resolved: {}", dir, ec.message());
  fs::path at;
  for (const fs::path& part : real) {
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return fmt::format("{} cannot be read: {}", at.string(), std::strerror(errno));
    // The sticky bit stops users from renaming or removing entries of others: a root-owned folder
    // of mode 1777 passes, one of mode 0777 does not.
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
    if (st.st_uid != 0 || others_write) {
      return fmt::format("{} (of {}, mode {:o}) is on the way to {}: set TMPDIR to a folder that root alone may "
                         "write, as every folder on the way to it",
                         at.string(), user_name(st.st_uid), st.st_mode & 07777, dir);
    }
  }
  return std::nullopt;
}

}  // namespace tamberlow::testing
