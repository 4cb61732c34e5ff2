// Whether a folder may be written by a user other than its owner (root
// aside), or other than its owner and one more user, as its modes, its
// group and its access control list say.
//
// A folder that is neither group- nor world-writable is its owner's alone.
// One that is group-writable is too when its group is its owner's own: the
// group of the owner's name that is the owner's primary group, lists no
// other member, shares its number with no group that does (a second group
// made with `groupadd -o -g`, or a legacy directory's: the kernel counts its
// members as members of the owner's group; the whole group database is
// walked to find one), and is no other account's primary group either (an
// account made with that group, `useradd -g ann bob`, is a member its
// listing never shows; the whole password database is walked to find one).
// That is the group a system of user-private groups gives each user, whose
// umask 002 makes every folder the user makes group-writable. Any other
// group counts however few it holds. An access control list counts as
// letting others write only when an entry other than the owner's lets write,
// the list's mask applied: a colleague's entry that only reads leaves the
// folder its owner's, though its mask (the group bits) then lets write. A
// group, an account database or a list that cannot be read counts as letting
// others write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace tamberlow::base {

// For the folder open at `fd` (O_PATH will do) of status `st`: whether a
// user other than its owner, `also` and root may write it (`also` its
// owner: other than its owner). Each of the two users' own group is theirs.
bool others_may_write(int fd, const struct stat& st, uid_t also);
inline bool others_may_write(int fd, const struct stat& st) { return others_may_write(fd, st, st.st_uid); }

}  // namespace tamberlow::base
