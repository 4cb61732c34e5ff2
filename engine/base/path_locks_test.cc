#include "engine/base/path_locks.h"

#include "engine/base/files.h"
#include "engine/base/path_identity.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>
#include <thread>
#include <vector>

namespace tamberlow::base {
namespace {

TEST(PathLocks, SpellingsOfOnePathShareOneMutex) {
  std::mutex& m = path_mutex("/tmp/x/memory.jsonl");
  EXPECT_EQ(&m, &path_mutex("/tmp/x/./memory.jsonl"));
  EXPECT_EQ(&m, &path_mutex("/tmp//x/memory.jsonl"));
  EXPECT_EQ(&m, &path_mutex("/tmp/y/../x/memory.jsonl"));
  EXPECT_NE(&m, &path_mutex("/tmp/x/memory.md"));
}

// A project reached through a link and through its target is one set of
// files, so one set of locks; a link pointed elsewhere leads to the other
// folder's locks from then on.
TEST(PathLocks, AFolderReachedThroughALinkSharesItsLocks) {
  testing::TempDir dir;
  ASSERT_TRUE(make_dirs(dir.file("a")) && make_dirs(dir.file("b")));
  ASSERT_EQ(::symlink(dir.file("a").c_str(), dir.file("link").c_str()), 0);
  std::mutex& in_a = path_mutex(dir.file("a/memory.jsonl"));
  EXPECT_EQ(&in_a, &path_mutex(dir.file("link/memory.jsonl")));
  EXPECT_EQ(&path_mutex(dir.file("a/not/made/yet/memory.jsonl")), &path_mutex(dir.file("link/not/made/yet/memory.jsonl")));
  EXPECT_EQ(canonical_dir(dir.file("link")), canonical_dir(dir.file("a")));

  ASSERT_EQ(::unlink(dir.file("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("b").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(&path_mutex(dir.file("b/memory.jsonl")), &path_mutex(dir.file("link/memory.jsonl")));
  EXPECT_NE(&in_a, &path_mutex(dir.file("link/memory.jsonl")));
}

TEST(PathLocks, HoldersOfOnePathExcludeEachOther) {
  int counter = 0;  // unguarded on purpose: only the path lock protects it
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        PathLock lock("/tmp/path-locks-test/file");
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

}  // namespace
}  // namespace tamberlow::base
