#include "engine/base/folder_writers.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <endian.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/xattr.h>
#include <vector>

namespace tamberlow::base {

namespace {

// The most a look-up's buffer grows to: an entry past it counts as unread.
constexpr std::size_t kMostBuffer = std::size_t{1} << 20;

// Runs a reentrant look-up of the password or group database with a buffer
// that grows while the entry does not fit: whether it found the entry.
template <typename Lookup>
bool look_up(Lookup lookup) {
  for (std::size_t size = 4096; size <= kMostBuffer; size *= 2) {
    std::vector<char> buf(size);
    const int err = lookup(buf.data(), buf.size());
    if (err != ERANGE) return err == 0;
  }
  return false;
}

// Calls `fn` with each entry of a database read by a reentrant walk
// (`open`, then `next` until it finds no more, then `close`) until `fn`
// says true: whether it did (true too when the walk failed). The walk's
// place is the process's own, so one walk of a database runs at a time.
template <typename Entry, typename Fn>
bool any_entry(void (*open)(), int (*next)(Entry*, char*, std::size_t, Entry**), void (*close)(), Fn fn) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  open();
  std::vector<char> buf(16384);
  bool found = false;
  for (;;) {
    Entry entry {};
    Entry* got = nullptr;
    const int err = next(&entry, buf.data(), buf.size(), &got);
    if (err == ERANGE && buf.size() < kMostBuffer) {
      buf.resize(buf.size() * 2);  // the same entry is read again
      continue;
    }
    if (err != 0 || got == nullptr) {
      found = err != 0 && err != ENOENT;
      break;
    }
    if (fn(*got)) {
      found = true;
      break;
    }
  }
  close();
  return found;
}

// Whether an account other than user `uid` has `gid` as its primary group,
// the whole password database walked (true too when it cannot be).
bool another_account_has(gid_t gid, uid_t uid) {
  return any_entry<struct passwd>(::setpwent, ::getpwent_r, ::endpwent, [&](const struct passwd& pw) {
    return pw.pw_gid == gid && pw.pw_uid != uid;
  });
}

// Whether a group of the number `gid` lists a member other than `name`,
// the whole group database walked (true too when it cannot be): a second
// group may share the number (`groupadd -o`, a legacy set-up), and the
// kernel counts each member it lists as a member of every group of that
// number. `named` is set when one of them is named `name`.
bool another_member_of(gid_t gid, const std::string& name, bool& named) {
  return any_entry<struct group>(::setgrent, ::getgrent_r, ::endgrent, [&](const struct group& gr) {
    if (gr.gr_gid != gid) return false;
    if (name == gr.gr_name) named = true;
    for (char** member = gr.gr_mem; member != nullptr && *member != nullptr; ++member) {
      if (name != *member) return true;
    }
    return false;
  });
}

// Whether the group `gid` is user `uid`'s own: named as the user, that
// user's primary group, no group of its number listing another member,
// and no other account's primary group.
bool group_is_theirs_alone(uid_t uid, gid_t gid) {
  struct passwd pw {};
  struct passwd* user = nullptr;
  std::string name;
  const bool found_user = look_up([&](char* buf, std::size_t size) {
    const int err = ::getpwuid_r(uid, &pw, buf, size, &user);
    if (err == 0 && user != nullptr) name = user->pw_name;
    return err != 0 ? err : (user == nullptr ? ENOENT : 0);
  });
  if (!found_user || pw.pw_gid != gid) return false;
  // The group the look-up by number finds, which a walk of the database
  // may not list (a directory service that lists no entries), and then
  // every group of that number the walk lists.
  bool alone = false;
  bool named = false;
  struct group gr {};
  struct group* group = nullptr;
  const bool found_group = look_up([&](char* buf, std::size_t size) {
    const int err = ::getgrgid_r(gid, &gr, buf, size, &group);
    if (err != 0 || group == nullptr) return err != 0 ? err : ENOENT;
    named = name == group->gr_name;
    alone = true;
    for (char** member = group->gr_mem; alone && member != nullptr && *member != nullptr; ++member) {
      alone = name == *member;
    }
    return 0;
  });
  if (!found_group || !alone || another_member_of(gid, name, named) || !named) return false;
  return !another_account_has(gid, uid);
}

// The users whose writing a folder's check allows: its owner and one more.
struct Allowed {
  uid_t owner, also;
  bool user(uid_t uid) const { return uid == owner || uid == also; }
  bool group(gid_t gid) const {
    return group_is_theirs_alone(owner, gid) || (also != owner && group_is_theirs_alone(also, gid));
  }
};

// The access control list of the file open at `fd`, in the kernel's
// extended attribute form (little-endian entries after a version); an
// empty text when the file has none. Asked through its /proc name, which
// reaches the very file an O_PATH descriptor holds. nullopt when it cannot
// be read.
std::optional<std::string> access_acl(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  constexpr const char* kName = "system.posix_acl_access";
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t size = ::getxattr(path.c_str(), kName, nullptr, 0);
    if (size >= 0) {
      std::string acl(static_cast<std::size_t>(size), '\0');
      const ssize_t got = ::getxattr(path.c_str(), kName, acl.data(), acl.size());
      if (got >= 0) {
        acl.resize(static_cast<std::size_t>(got));
        return acl;
      }
    }
    if (errno == ENODATA || errno == ENOTSUP) return std::string();
    if (errno != ERANGE) return std::nullopt;  // grown since its size was asked: asked again
  }
  return std::nullopt;
}

// Whether the access control list `acl` (access_acl's form) of the folder
// of status `st` lets write a user whose writing `allowed` does not allow:
// an entry of another user or group, or the owning group's entry, that
// holds the write bit the mask lets through, or the entry of others. A
// list that cannot be parsed does.
bool list_lets_others_write(const std::string& acl, const struct stat& st, const Allowed& allowed) {
  posix_acl_xattr_header head{};
  if (acl.size() < sizeof head || (acl.size() - sizeof head) % sizeof(posix_acl_xattr_entry) != 0) return true;
  std::memcpy(&head, acl.data(), sizeof head);
  if (le32toh(head.a_version) != POSIX_ACL_XATTR_VERSION) return true;
  std::vector<posix_acl_xattr_entry> entries((acl.size() - sizeof head) / sizeof(posix_acl_xattr_entry));
  std::memcpy(entries.data(), acl.data() + sizeof head, acl.size() - sizeof head);
  // Without a mask (a list of the three entries the modes hold) nothing is
  // masked.
  unsigned mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;
  for (const posix_acl_xattr_entry& e : entries) {
    if (le16toh(e.e_tag) == ACL_MASK) mask = le16toh(e.e_perm);
  }
  for (const posix_acl_xattr_entry& e : entries) {
    const unsigned perm = le16toh(e.e_perm);
    const auto id = static_cast<std::uint32_t>(le32toh(e.e_id));
    switch (le16toh(e.e_tag)) {
      case ACL_USER_OBJ:
      case ACL_MASK:
        break;
      case ACL_USER:
        if ((perm & mask & ACL_WRITE) != 0 && !allowed.user(id)) return true;
        break;
      case ACL_GROUP_OBJ:
        if ((perm & mask & ACL_WRITE) != 0 && !allowed.group(st.st_gid)) return true;
        break;
      case ACL_GROUP:
        if ((perm & mask & ACL_WRITE) != 0 && !allowed.group(id)) return true;
        break;
      case ACL_OTHER:
        if ((perm & ACL_WRITE) != 0) return true;
        break;
      default:
        return true;
    }
  }
  return false;
}

}  // namespace

bool others_may_write(int fd, const struct stat& st, uid_t also) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  // The group bits hold a list's mask: without write there, no entry of
  // the list lets write.
  if ((st.st_mode & S_IWGRP) == 0) return false;
  const Allowed allowed{st.st_uid, also};
  const std::optional<std::string> acl = access_acl(fd);
  if (!acl) return true;
  if (acl->empty()) return !allowed.group(st.st_gid);
  return list_lets_others_write(*acl, st, allowed);
}

}  // namespace tamberlow::base
