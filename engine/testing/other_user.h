// Programs of the build run as another user.
//
// The build lies wherever its checkout is, often in a folder no other user
// may enter (one that mktemp -d made, root's home): another user can neither
// start a program from there nor load the build's shared library that the
// program loads (the socket transport), so a daemon started that way stops
// at once. A test that runs a program of the build as another user runs a
// copy made here instead, in a folder of this process's own that every user
// may read, with the build's shared libraries beside it (where the program
// looks for them first). Where that user cannot be had at all (this process
// is not root, setpriv is missing, the temporary folder is out of the user's
// reach), the test skips with the reason cannot_run_as gives.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tamberlow::testing {

// The other user a test runs programs or forked children as: "nobody".
inline constexpr uid_t kOtherUid = 65534;

// A group that is no user's own: "users", after which no user is named.
// A folder of this group that its group may write counts as written by
// users other than its owner, whoever is in the group.
inline constexpr gid_t kSharedGid = 100;

// The group that is user `uid`'s own (named as the user, the user's
// primary group, and listing no other member), as a system of user-private
// groups gives each user; nullopt when the user has none.
std::optional<gid_t> group_of_its_own(uid_t uid);

// Why this process cannot run the build's programs as `uid` (with group
// `uid`), or nullopt when it can: the reason to skip with.
std::optional<std::string> cannot_run_as(uid_t uid);

// The name of user `uid` (its number when it has none), as messages name it.
std::string user_name(uid_t uid);

// A copy of the program at `path` that every user may run, with the build's
// shared libraries beside it: made at the first call for `path` and kept
// until this process ends.
std::string runnable_copy(const std::string& path);

// The words that run the command after them as `uid`, in group `uid` alone.
std::vector<std::string> as_user(uid_t uid);

// Why a user other than root could have put the folder `dir`, or a folder
// on the way to it from "/", where it is (one of them is another user's, or
// others may write it and it is not sticky), or nullopt when only root
// could have: the reason to skip with for a test whose links of other users
// are followed only on a way that root alone laid.
std::optional<std::string> way_not_roots_alone(const std::string& dir);

}  // namespace tamberlow::testing
