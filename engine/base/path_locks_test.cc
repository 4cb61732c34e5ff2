#include "engine/base/path_locks.h"

#include <gtest/gtest.h>

#include <atomic>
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
