#include "engine/base/folder_writers.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/xattr.h>
#include <vector>

namespace tamberlow::base {

namespace {

// Runs a reentrant look-up of the password or group database with a buffer
// that grows while the entry does not fit: whether it found the entry.
template <typename Lookup>
bool look_up(Lookup lookup) {
  constexpr std::size_t kMost = std::size_t{1} << 20;
  for (std::size_t size = 4096; size <= kMost; size *= 2) {
    std::vector<char> buf(size);
    const int err = lookup(buf.data(), buf.size());
    if (err != ERANGE) return err == 0;
  }
  return false;
}

// Whether the group `gid` is the owner's own: named as the user `owner`,
// that user's primary group, and listing no other member.
bool group_is_owners_alone(uid_t owner, gid_t gid) {
  struct passwd pw {};
  struct passwd* user = nullptr;
  std::string name;
  const bool found_user = look_up([&](char* buf, std::size_t size) {
    const int err = ::getpwuid_r(owner, &pw, buf, size, &user);
    if (err == 0 && user != nullptr) name = user->pw_name;
    return err != 0 ? err : (user == nullptr ? ENOENT : 0);
  });
  if (!found_user || pw.pw_gid != gid) return false;
  bool alone = false;
  struct group gr {};
  struct group* group = nullptr;
  const bool found_group = look_up([&](char* buf, std::size_t size) {
    const int err = ::getgrgid_r(gid, &gr, buf, size, &group);
    if (err != 0 || group == nullptr) return err != 0 ? err : ENOENT;
    alone = name == group->gr_name;
    for (char** member = group->gr_mem; alone && member != nullptr && *member != nullptr; ++member) {
      alone = name == *member;
    }
    return 0;
  });
  return found_group && alone;
}

// Whether the file open at `fd` carries an access control list; true too
// when that cannot be known. Asked through its /proc name, which reaches
// the very file an O_PATH descriptor holds.
bool has_access_acl(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) return true;
  return errno != ENODATA && errno != ENOTSUP;
}

}  // namespace

bool others_may_write(int fd, const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  if ((st.st_mode & S_IWGRP) == 0) return false;
  return !group_is_owners_alone(st.st_uid, st.st_gid) || has_access_acl(fd);
}

}  // namespace tamberlow::base
