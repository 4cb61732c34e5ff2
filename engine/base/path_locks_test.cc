#include "engine/base/path_locks.h"

#include "engine/base/files.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamberlow::base {
namespace {

TEST(PathLocks, HoldersOfOnePathExcludeEachOther) {
  testing::TempDir dir;
  int counter = 0;  // unguarded on purpose: only the path lock protects it
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        PathLock lock(dir.file("file"));
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, 8000);
}

// A lock is the folder's, whichever spelling of it a holder used; a
// spelling that leads elsewhere later leads to the other folder's locks.
TEST(PathLocks, EverySpellingOfAFolderReachesItsLocks) {
  testing::TempDir dir;
  ASSERT_TRUE(make_dirs(dir.file("a")) && make_dirs(dir.file("b")));
  ASSERT_EQ(::symlink(dir.file("a").c_str(), dir.file("link").c_str()), 0);
  {
    PathLock held(dir.file("a/memory.jsonl"));
    EXPECT_TRUE(held.spans_processes());
    for (const char* spelling : {"link", "a/.", "b/../a", "a/"}) {
      EXPECT_TRUE(lock_is_held(dir.file(spelling), "memory.jsonl")) << spelling;
    }
    EXPECT_FALSE(lock_is_held(dir.file("a"), "memory.md"));
    EXPECT_FALSE(lock_is_held(dir.file("a"), ""));
    EXPECT_FALSE(lock_is_held(dir.file("b"), "memory.jsonl"));
  }
  EXPECT_FALSE(lock_is_held(dir.file("link"), "memory.jsonl"));

  ASSERT_EQ(::unlink(dir.file("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("b").c_str(), dir.file("link").c_str()), 0);
  FolderLock held(dir.file("link"));
  EXPECT_TRUE(lock_is_held(dir.file("b"), ""));
  EXPECT_FALSE(lock_is_held(dir.file("a"), ""));
}

// A folder that is not there has no lock file: its lock keeps out this
// process's threads alone, and no folder is made for it.
TEST(PathLocks, AMissingFolderIsLockedInThisProcessAlone) {
  testing::TempDir dir;
  PathLock held(dir.file("not/made/memory.jsonl"));
  EXPECT_FALSE(held.spans_processes());
  EXPECT_TRUE(lock_is_held(dir.file("not/made"), "memory.jsonl"));
  EXPECT_FALSE(is_dir(dir.file("not")));
}

// Another process holds a lock through a path this one cannot tell leads
// to the folder (a bind mount in a mount namespace of its own, where the
// machine allows one): it keeps this process out until it dies, and its
// death lets the lock go. This process had the lock file open before the
// child was forked, so the child must not hold its lock through the same
// open description.
TEST(PathLocks, AnotherProcessKeepsTheFolderUntilItDies) {
  testing::TempDir dir;
  ASSERT_TRUE(make_dirs(dir.file("real")) && make_dirs(dir.file("bind")));
  { PathLock opened(dir.file("real/memory.jsonl")); }

  int to_parent[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_parent[0]);
    std::string path = dir.file("real/memory.jsonl");
    char how = 'r';
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(dir.file("real").c_str(), dir.file("bind").c_str(), nullptr, MS_BIND, nullptr) == 0) {
      path = dir.file("bind/memory.jsonl");
      how = 'b';
    }
    PathLock held(path);
    if (!held.spans_processes()) how = 'x';
    (void)!::write(to_parent[1], &how, 1);
    for (;;) ::pause();
  }
  ::close(to_parent[1]);
  char how = 0;
  ASSERT_EQ(::read(to_parent[0], &how, 1), 1);
  ::close(to_parent[0]);
  ASSERT_NE(how, 'x');
  if (how != 'b') std::cerr << "no mount namespace here: the child held the lock by the same path\n";

  EXPECT_TRUE(lock_is_held(dir.file("real"), "memory.jsonl"));
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    PathLock lock(dir.file("real/memory.jsonl"));
    taken = true;
  });
  EXPECT_FALSE(taken.load());
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(testing::wait_until([&] { return taken.load(); }));
  waiter.join();
  EXPECT_FALSE(lock_is_held(dir.file("real"), "memory.jsonl"));
}

}  // namespace
}  // namespace tamberlow::base
