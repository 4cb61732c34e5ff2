// A state folder swapped after its check, as another member of a shared
// checkout can swap it: every write made through the swapped path fails,
// or lands in the folder that was checked; nothing is written, made or
// removed in a folder the swap points to.
#include "engine/base/files.h"
#include "engine/base/held_folder.h"
#include "engine/base/line_rewrite.h"
#include "engine/base/open_file.h"
#include "engine/base/state_folder.h"

#include "engine/testing/other_user.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tamberlow::base {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // "nobody"

// Runs `act` as another user in a child; its exit status (0 when `act`
// returned true).
int as_other_user(const std::function<bool()>& act) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) _exit(2);
    _exit(act() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

using tamberlow::testing::tree_of;

// A shared checkout: the project folder is group-writable, and a member
// of its group (another user) has made `.tamberlow-alt`, a link to a
// folder of theirs holding `memory`, a link to a folder of the user's own
// outside the project (`victim`, with an entries log and a core block).
// swap() exchanges `.tamberlow` and `.tamberlow-alt`, as that member can.
struct SharedCheckout {
  testing::TempDir tmp;
  std::string project = tmp.file("proj");
  std::string state = project + "/.tamberlow";
  std::string mem = state + "/memory";
  std::string victim = tmp.file("victim");
  std::string theirs = tmp.file("theirs");

  SharedCheckout() {
    fs::create_directories(victim);
    std::ofstream(victim + "/memory.jsonl") << "{\"text\": \"the user's own\"}\n";
    std::ofstream(victim + "/core.md") << "the user's own core\n";
    fs::create_directories(project);
    EXPECT_TRUE(make_dirs(mem));
    EXPECT_TRUE(append_locked(mem + "/memory.jsonl", "{\"text\": \"checked\"}\n"));
    EXPECT_TRUE(atomic_write(mem + "/core.md", "checked core\n"));
    EXPECT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    EXPECT_EQ(::chown(project.c_str(), 0, kOtherUser), 0);
    EXPECT_EQ(::chmod(project.c_str(), 02775), 0);
    fs::create_directories(theirs);
    EXPECT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(as_other_user([&] {
                return ::symlink(victim.c_str(), (theirs + "/memory").c_str()) == 0 &&
                       ::symlink(theirs.c_str(), (project + "/.tamberlow-alt").c_str()) == 0;
              }),
              0);
  }

  void swap() const {
    const std::string alt = project + "/.tamberlow-alt";
    ASSERT_EQ(as_other_user([&] { return ::renameat2(AT_FDCWD, state.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE) == 0; }),
              0);
  }
};

// The writes of the memory folder, each by its path; true when it says it
// wrote.
const std::vector<std::pair<std::string, std::function<bool(const std::string& mem)>>>& writes() {
  static const auto* all = new std::vector<std::pair<std::string, std::function<bool(const std::string&)>>>{
      {"append", [](const std::string& mem) { return append_locked(mem + "/memory.jsonl", "{\"text\": \"new\"}\n"); }},
      {"append to a new file", [](const std::string& mem) { return append_locked(mem + "/uses.jsonl", "{}\n"); }},
      {"rewrite through a shared temporary",
       [](const std::string& mem) { return atomic_write(mem + "/core.md", "new core\n", TmpName::kShared); }},
      {"rewrite through a unique temporary",
       [](const std::string& mem) { return atomic_write(mem + "/core.md", "new core\n", TmpName::kUnique); }},
      {"staged rewrite",
       [](const std::string& mem) {
         try {
           StagedWrite w(mem + "/memory.jsonl");
           w.append("{\"text\": \"staged\"}\n");
           w.commit();
           return true;
         } catch (const std::system_error&) {
           return false;
         }
       }},
      {"line rewrite",
       [](const std::string& mem) {
         try {
           return rewrite_lines(mem + "/memory.jsonl", [](std::string_view) { return LineEdit::drop(); }) ==
                  RewriteResult::kRewritten;
         } catch (const std::system_error&) {
           return false;
         }
       }},
      {"open to write", [](const std::string& mem) {
         const int fd = open_file(mem + "/core.md", O_WRONLY | O_TRUNC);
         if (fd >= 0) ::close(fd);
         return fd >= 0;
       }},
      {"make a folder", [](const std::string& mem) { return make_dirs(mem + "/sub"); }},
      {"remove", [](const std::string& mem) { return remove_file(mem + "/core.md") && !file_exists(mem + "/core.md"); }},
      {"rename", [](const std::string& mem) { return rename_file(mem + "/core.md", mem + "/core.old"); }},
  };
  return *all;
}

TEST(HeldFolder, AFolderSwappedAfterItsCheckIsNeverWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's swap needs root to make";
  for (const auto& [name, write] : writes()) {
    SCOPED_TRACE(name);
    SharedCheckout co;
    ASSERT_EQ(check_state_folder(co.state), std::nullopt);
    const std::map<std::string, std::string> victim = tree_of(co.victim);
    const std::map<std::string, std::string> theirs = tree_of(co.theirs);
    co.swap();
    EXPECT_FALSE(write(co.mem));
    ASSERT_TRUE(last_refusal().has_value());
    EXPECT_EQ(last_refusal()->what, co.state + " is a symbolic link; move it away to use this project's memory again");
    EXPECT_EQ(tree_of(co.victim), victim);
    EXPECT_EQ(tree_of(co.theirs), theirs);
    co.swap();
    EXPECT_TRUE(write(co.mem));
  }
}

// Swapped between the temporary file's making and its rename: the file
// lands in the folder checked, whatever its name has become.
std::function<void()>* g_at_commit = nullptr;

TEST(HeldFolder, AFolderSwappedDuringAWriteGetsTheWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's swap needs root to make";
  for (const TmpName tmp : {TmpName::kShared, TmpName::kUnique}) {
    SharedCheckout co;
    const std::map<std::string, std::string> victim = tree_of(co.victim);
    std::function<void()> swap = [&] { co.swap(); };
    g_at_commit = &swap;
    set_commit_seam_for_testing([](const std::string&, bool renamed) {
      if (!renamed && g_at_commit != nullptr) std::exchange(g_at_commit, nullptr)->operator()();
    });
    EXPECT_TRUE(atomic_write(co.mem + "/core.md", "new core\n", tmp));
    set_commit_seam_for_testing(nullptr);
    EXPECT_EQ(tree_of(co.victim), victim);
    // The checked folder is `.tamberlow-alt` now.
    EXPECT_EQ(read_file(co.project + "/.tamberlow-alt/memory/core.md"), "new core\n");
  }
}

// In a sticky folder of root's that every user may write (as /tmp), the
// way to a project root follows a link only when root, the folder's owner,
// owns it, wherever on the way the link lies: another user's link is
// refused, since anyone could have taken its name there first, and so is
// this process's user's own, which anyone could have moved in from a folder
// he may write, naming it, its owner, where it leads, the folder and why;
// nothing beyond it is opened. Tried as root (whose own links are root's)
// and as another user, for whom a link of root's is followed and its own
// is not.
TEST(HeldFolder, AProjectRootIsReachedThroughTheUsersOwnLinksAndRootsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of other users need root to make";
  constexpr uid_t kThirdUser = 1;  // neither root nor the other user
  testing::TempDir tmp;
  if (const auto why = testing::way_not_roots_alone(tmp.path())) GTEST_SKIP() << *why;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
  const std::string home = tmp.file("home"), proj = home + "/proj";
  fs::create_directories(proj);
  fs::create_directories(home + "/other");
  // name -> (target, owner)
  const std::map<std::string, std::pair<std::string, uid_t>> links = {
      {"roots", {proj, 0}},
      {"relative", {"home/./other/../proj", 0}},
      {"others", {proj, kOtherUser}},
      {"thirds", {proj, kThirdUser}},
      {"roots-home", {home, 0}},
      {"others-home", {home, kOtherUser}},
      {"thirds-home", {home, kThirdUser}},
      {"roots-to-others", {tmp.file("others"), 0}},
      {"loop", {tmp.file("loop"), 0}},
  };
  for (const auto& [name, link] : links) {
    ASSERT_EQ(::symlink(link.first.c_str(), tmp.file(name).c_str()), 0);
    ASSERT_EQ(::lchown(tmp.file(name).c_str(), link.second, link.second), 0);
  }
  struct stat want {};
  ASSERT_EQ(::stat(proj.c_str(), &want), 0);

  // Whether each way ends as it should for a process of user `self`: at
  // the project, or refused at the link `refused_at` (a name in `tmp`), or
  // failed with `err` and no refusal. Said on standard error otherwise.
  struct Way {
    std::string path;
    std::string refused_at{};  // "" when not refused
    int err = 0;               // 0 when it reaches the project
  };
  const auto ends_as_told = [&](const std::vector<Way>& ways) {
    bool all = true;
    for (const Way& w : ways) {
      const HeldFolder at = HeldFolder::project_root(w.path);
      const int err = at.held() ? 0 : errno;
      std::string why;
      struct stat st {};
      if (at.held() && (::fstat(at.fd(), &st) != 0 || st.st_ino != want.st_ino)) why = "another folder opened";
      if (err != (w.refused_at.empty() ? w.err : ELOOP)) why = "errno " + std::to_string(err);
      const std::optional<StateFolderProblem>& refusal = last_refusal();
      if (!w.refused_at.empty()) {
        const auto& [target, owner] = links.at(w.refused_at);
        const bool mine = owner == ::geteuid();
        const std::string said =
            tmp.file(w.refused_at) + " is a symbolic link of " + (mine ? "yours" : user_called(owner) + ", another user") +
            ", leading to " + target + ", in " + tmp.path() +
            ", which is sticky (its mode is 1777) and which root owns: there only root's links are followed, since "
            "anyone who may write in it could have made the link there or moved it in from another folder; " +
            (mine ? "a link of yours or root's on the way to a project is followed only where no other user could "
                    "have put it or moved it there: open the project by the path it leads to, or keep the link in a "
                    "folder only you may write"
                  : "a project is reached only through links of yours or root's, or of another user where no one "
                    "but you, root and that user could have put the link or a folder on its way: open the project "
                    "by a path without that link, or replace it with a link of your own");
        if (!refusal || refusal->what != said) why = "said: " + (refusal ? refusal->what : std::string("nothing"));
      } else if (!at.held() && refusal) {
        why = "refused: " + refusal->what;
      }
      if (!why.empty()) {
        std::fprintf(stderr, "%s as uid %d: %s\n", w.path.c_str(), static_cast<int>(::geteuid()), why.c_str());
        all = false;
      }
    }
    return all;
  };

  EXPECT_TRUE(ends_as_told({
      {proj},
      {proj + "/"},
      {tmp.file("roots")},
      {tmp.file("relative") + "/"},
      {tmp.file("roots-home/proj")},
      {tmp.file("others"), "others"},
      {tmp.file("thirds"), "thirds"},
      {tmp.file("others-home/proj"), "others-home"},
      {tmp.file("thirds-home//proj/"), "thirds-home"},
      {tmp.file("roots-to-others"), "others"},
      {tmp.file("loop"), "", ELOOP},
      {tmp.file("missing"), "", ENOENT},
  }));
  EXPECT_EQ(as_other_user([&] {
              return ends_as_told({
                  {tmp.file("roots")},
                  {tmp.file("others"), "others"},
                  {tmp.file("roots-home/proj")},
                  {tmp.file("others-home/proj"), "others-home"},
                  {tmp.file("roots-to-others"), "others"},
                  {tmp.file("thirds"), "thirds"},
                  {tmp.file("thirds-home/proj"), "thirds-home"},
              });
            }),
            0);
  // Nothing of the project's state folder is made beyond a refused link.
  EXPECT_FALSE(make_dirs(tmp.file("thirds-home/other/.tamberlow/memory")));
  EXPECT_FALSE(fs::exists(home + "/other/.tamberlow"));
  EXPECT_TRUE(make_dirs(tmp.file("roots-home/other/.tamberlow/memory")));
}

// A link is judged by the way its own walk took, whoever owns it: a relative
// target that climbs into a folder others may write puts that folder on the
// way, one that climbs back out of it leaves it off, and a link with an
// absolute target starts the way again at "/". A sticky folder vouches only
// for what is the three's in it: a folder of a fourth user's there is
// refused as it would be anywhere, and so is another user's link directly in
// it unless no one but him, its owner and root may write in it, in a sticky
// folder of his own too (a co-user may have moved it in). A folder its group
// may write counts as its owner's alone when the group is the owner's own
// and no entry of an access control list lets another user or group write
// it, the list's mask applied: a read-only entry beside a mask that lets
// write does not.
TEST(HeldFolder, ALinkIsJudgedByTheWayItsWalkTook) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of other users need root to make";
  constexpr uid_t kTeam = 1, kFourth = 2;  // root is this process's user
  const std::optional<gid_t> team_group = testing::group_of_its_own(kTeam);
  if (!team_group) GTEST_SKIP() << "user " << kTeam << " has no group of its own";
  testing::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  if (const auto why = testing::way_not_roots_alone(tmp.path())) GTEST_SKIP() << *why;
  const std::string proj = tmp.file("proj");
  ASSERT_TRUE(make_dirs(proj));
  struct Folder {
    std::string name;
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  const std::vector<Folder> folders = {
      {"team", kTeam, *team_group, 0755},
      {"open", 0, 0, 0777},
      {"open/up", kTeam, *team_group, 0755},
      {"sticky", 0, 0, 01777},
      {"sticky/team", kTeam, *team_group, 0755},
      {"sticky/fourth", kFourth, kFourth, 0755},
      {"teams-sticky", kTeam, *team_group, 01777},
      {"own-group", kTeam, *team_group, 0775},
      {"shared-group", kTeam, testing::kSharedGid, 0775},
      {"listed", kTeam, *team_group, 0775},
      {"listed-read", kTeam, *team_group, 0775},
      {"listed-masked", kTeam, *team_group, 0755},
      {"listed-group", kTeam, *team_group, 0775},
      {"listed-own-group", kTeam, *team_group, 0775},
      {"team-sticky-share", 0, *team_group, 01770},
      {"shared-sticky", 0, testing::kSharedGid, 01770},
  };
  // link -> (target, owner)
  const std::vector<std::pair<std::string, std::pair<std::string, uid_t>>> links = {
      {"team/app", {proj, kTeam}},
      {"open/up/app", {proj, kTeam}},
      {"team/down", {"../open/up/app", kTeam}},
      {"team/out", {"../open/../team/app", kTeam}},
      {"open/abs", {tmp.file("team/app"), 0}},
      {"sticky/abs", {tmp.file("team/app"), 0}},
      {"sticky/app", {proj, kTeam}},
      {"sticky/team/app", {proj, kTeam}},
      {"sticky/fourth/app", {proj, kTeam}},
      {"teams-sticky/app", {proj, kTeam}},
      {"own-group/app", {proj, kTeam}},
      {"shared-group/app", {proj, kTeam}},
      {"listed/app", {proj, kTeam}},
      {"listed-read/app", {proj, kTeam}},
      {"listed-masked/app", {proj, kTeam}},
      {"listed-group/app", {proj, kTeam}},
      {"listed-own-group/app", {proj, kTeam}},
      {"team-sticky-share/app", {proj, kTeam}},
      {"shared-sticky/app", {proj, kTeam}},
  };
  for (const Folder& f : folders) {
    ASSERT_EQ(::mkdir(tmp.file(f.name).c_str(), 0), 0);
    ASSERT_EQ(::chown(tmp.file(f.name).c_str(), f.owner, f.group), 0);
    ASSERT_EQ(::chmod(tmp.file(f.name).c_str(), f.mode), 0);
  }
  // Access control lists in the kernel's form, as `setfacl` writes them:
  // the fourth user's entry that writes (the group bits then hold its
  // mask), one that only reads beside the owning group's that writes
  // (umask 002: its mask lets write), one that would write but for its
  // mask, a group's that writes, and one of the owner's own group.
  using Entry = std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>;
  constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
  const std::vector<std::pair<std::string, std::vector<Entry>>> lists = {
      {"listed", {{kUserObj, 7, ~0u}, {kUser, 7, kFourth}, {kGroupObj, 5, ~0u}, {kMask, 7, ~0u}, {kOther, 5, ~0u}}},
      {"listed-read", {{kUserObj, 7, ~0u}, {kUser, 5, kFourth}, {kGroupObj, 7, ~0u}, {kMask, 7, ~0u}, {kOther, 5, ~0u}}},
      {"listed-masked", {{kUserObj, 7, ~0u}, {kUser, 7, kFourth}, {kGroupObj, 5, ~0u}, {kMask, 5, ~0u}, {kOther, 5, ~0u}}},
      {"listed-group",
       {{kUserObj, 7, ~0u}, {kGroupObj, 7, ~0u}, {kGroup, 7, testing::kSharedGid}, {kMask, 7, ~0u}, {kOther, 5, ~0u}}},
      {"listed-own-group",
       {{kUserObj, 7, ~0u}, {kGroupObj, 5, ~0u}, {kGroup, 7, *team_group}, {kMask, 7, ~0u}, {kOther, 5, ~0u}}},
  };
  for (const auto& [folder, entries] : lists) {
    std::string acl("\x02\0\0\0", 4);  // its version
    for (const auto& [tag, perm, id] : entries) {
      acl.append(reinterpret_cast<const char*>(&tag), sizeof tag);
      acl.append(reinterpret_cast<const char*>(&perm), sizeof perm);
      acl.append(reinterpret_cast<const char*>(&id), sizeof id);
    }
    if (::setxattr(tmp.file(folder).c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      GTEST_SKIP() << "this file system keeps no access control list: " << std::strerror(errno);
    }
  }
  for (const auto& [name, how] : links) {
    ASSERT_EQ(::symlink(how.first.c_str(), tmp.file(name).c_str()), 0);
    ASSERT_EQ(::lchown(tmp.file(name).c_str(), how.second, how.second), 0);
  }
  struct stat want {};
  ASSERT_EQ(::stat(proj.c_str(), &want), 0);
  const std::string tail =
      "; a project is reached only through links of yours or root's, or of another user where no one but you, root "
      "and that user could have put the link or a folder on its way: open the project by a path without that link, "
      "or replace it with a link of your own";
  const auto refused = [&](const std::string& link, const std::string& why) {
    const std::string at = tmp.file(link);
    return at + " is a symbolic link of " + user_called(kTeam) + ", another user, leading to " + proj + ", in " +
           at.substr(0, at.rfind('/')) + ", " + why + tail;
  };
  const std::string may_write = "which users other than its owner may write (its mode is ";
  const auto sticky = [](const std::string& mode, uid_t owner) {
    return "which is sticky (its mode is " + mode + ") and which " + user_called(owner) +
           " owns: there only root's links are followed, since anyone who may write in it could have made the link "
           "there or moved it in from another folder";
  };
  const std::string open_up_refused = refused("open/up/app", "below " + tmp.file("open") + ", " + may_write + "777)");
  // A way, and what opening it says: "" when it reaches the project.
  const std::vector<std::pair<std::string, std::string>> ways = {
      {"team/app", ""},
      {"open/up/app", open_up_refused},
      {"team/down", open_up_refused},
      {"team/out", ""},
      {"open/abs/", tmp.file("open/abs") + " is a symbolic link of yours, leading to " + tmp.file("team/app") +
                        ", in " + tmp.file("open") + ", " + may_write +
                        "777); a link of yours or root's on the way to a project is followed only where no other "
                        "user could have put it or moved it there: open the project by the path it leads to, or keep "
                        "the link in a folder only you may write"},
      {"sticky/abs", ""},
      {"sticky/app", refused("sticky/app", sticky("1777", 0))},
      {"sticky/team/app", ""},
      {"sticky/fourth/app", refused("sticky/fourth/app", "which " + user_called(kFourth) + " owns")},
      {"teams-sticky/app", refused("teams-sticky/app", sticky("1777", kTeam))},
      {"own-group/app", ""},
      {"shared-group/app", refused("shared-group/app", may_write + "775)")},
      {"listed/app", refused("listed/app", may_write + "775)")},
      {"listed-read/app", ""},
      {"listed-masked/app", ""},
      {"listed-group/app", refused("listed-group/app", may_write + "775)")},
      {"listed-own-group/app", ""},
      {"team-sticky-share/app", ""},
      {"shared-sticky/app", refused("shared-sticky/app", sticky("1770", 0))},
  };
  for (const auto& [way, refusal] : ways) {
    SCOPED_TRACE(way);
    const HeldFolder at = HeldFolder::project_root(tmp.file(way));
    if (refusal.empty()) {
      struct stat st {};
      ASSERT_TRUE(at.held()) << (last_refusal() ? last_refusal()->what : std::strerror(errno));
      ASSERT_EQ(::fstat(at.fd(), &st), 0);
      EXPECT_EQ(st.st_ino, want.st_ino);
    } else {
      EXPECT_FALSE(at.held());
      EXPECT_EQ(errno, ELOOP);
      EXPECT_EQ(last_refusal() ? last_refusal()->what : "nothing said", refusal);
    }
  }
}

}  // namespace
}  // namespace tamberlow::base
