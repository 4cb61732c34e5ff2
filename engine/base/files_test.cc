#include "engine/base/files.h"
#include "engine/base/state_folder.h"

#include "engine/testing/testing.h"

#include <algorithm>
#include <dirent.h>
#include <sched.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamberlow::base {
namespace {

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, ReplacesContentAndLeavesNoTempFile) {
  testing::TempDir dir;
  const std::string path = dir.file("sub/deeper/state.json");  // parents are created
  for (TmpName mode : {TmpName::kShared, TmpName::kUnique}) {
    ASSERT_TRUE(atomic_write(path, "first"));
    ASSERT_TRUE(atomic_write(path, "second, longer", mode));
    EXPECT_EQ(read_file(path), "second, longer");
    ASSERT_TRUE(atomic_write(path, "", mode));
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(list_dir(dir.file("sub/deeper")), std::vector<std::string>{"state.json"});
  }
}

TEST(AtomicWrite, FailureLeavesOldFile) {
  // The temp name is taken by a folder, so the write cannot even start.
  testing::TempDir dir;
  const std::string path = dir.write("data.txt", "old");
  dir.write("data.txt.tmp/keep", "k");
  EXPECT_FALSE(atomic_write(path, "new"));
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(read_file(dir.file("data.txt.tmp/keep")), "k");
}

TEST(AtomicWrite, FailedRenameRemovesTemp) {
  // Renaming a file over a non-empty folder fails after the temp file was
  // written: the temp must not stay behind and the folder is untouched.
  testing::TempDir dir;
  dir.write("target/inner.txt", "x");
  EXPECT_FALSE(atomic_write(dir.file("target"), "data"));
  EXPECT_TRUE(is_dir(dir.file("target")));
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"target"});
}

// A temporary file is removed only when no writer holds it, whatever the
// process id in its name says: a live writer's stays for a sweep made from
// a pid namespace of its own (where that id names no process, when the
// machine allows one), and a leftover named for a process id that is in
// use again, or for one that is gone, goes, empty or not. So does the live
// writer's once it is gone without renaming it.
TEST(StaleTmps, ATemporaryIsRemovedOnlyWhenNoWriterHoldsIt) {
  testing::TempDir dir;
  const std::string path = dir.file("memory.jsonl");
  std::string held;
  const int fd = create_unique_tmp(path, held);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "being written", 13), 13);
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = dir.write("memory.jsonl." + std::to_string(gone) + ".1.tmp", "left by a killed writer");
  const std::string reused = dir.write("memory.jsonl." + std::to_string(::getpid()) + ".2.tmp", "left, id in use");
  const std::string empty = dir.write("memory.jsonl." + std::to_string(gone) + ".3.tmp", "");
  const std::string shared = dir.write("memory.jsonl.tmp", "not for a sweep without the path's lock");

  const pid_t sweeper = ::fork();
  ASSERT_GE(sweeper, 0);
  if (sweeper == 0) {
    if (::unshare(CLONE_NEWPID) != 0) {
      remove_stale_tmps(path, false);
      ::_exit(0);
    }
    const pid_t inner = ::fork();  // the first process of the new namespace
    if (inner == 0) {
      remove_stale_tmps(path, false);
      ::_exit(0);
    }
    ::_exit(inner > 0 && ::waitpid(inner, nullptr, 0) == inner ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(sweeper, &status, 0), sweeper);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(file_exists(held));
  EXPECT_FALSE(file_exists(dead));
  EXPECT_FALSE(file_exists(reused));
  EXPECT_FALSE(file_exists(empty));
  EXPECT_TRUE(file_exists(shared));

  ::close(fd);
  remove_stale_tmps_in(dir.path());
  EXPECT_FALSE(file_exists(held));
  EXPECT_TRUE(file_exists(shared));
}

TEST(AppendLocked, AddsNewlineBeforeTornLastLine) {
  testing::TempDir dir;
  const std::string path = dir.file("log.jsonl");
  ASSERT_TRUE(append_locked(path, "a\n"));  // creates the file
  ASSERT_TRUE(append_locked(path, "b\n"));
  EXPECT_EQ(read_file(path), "a\nb\n");
  dir.write("torn.jsonl", "{\"x\":1}\n{\"y\":");
  ASSERT_TRUE(append_locked(dir.file("torn.jsonl"), "{\"z\":3}\n"));
  EXPECT_EQ(read_file(dir.file("torn.jsonl")), "{\"x\":1}\n{\"y\":\n{\"z\":3}\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
}

TEST(AppendLocked, ConcurrentAppendsLandWhole) {
  testing::TempDir dir;
  const std::string path = dir.file("shared.jsonl");
  constexpr int kThreads = 6, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Long lines so a torn write would be visible.
        std::string line = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(3000, 'a' + t) + "\n";
        ASSERT_TRUE(append_locked(path, line));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto text = read_file(path);
  ASSERT_TRUE(text);
  std::vector<int> next(kThreads, 0);
  std::size_t pos = 0;
  int count = 0;
  while (pos < text->size()) {
    auto nl = text->find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = text->substr(pos, nl - pos);
    pos = nl + 1;
    int t = line[0] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    std::string expect = std::to_string(t) + ":" + std::to_string(next[t]++) + ":" + std::string(3000, 'a' + t);
    ASSERT_EQ(line, expect);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(StateFolder, OnlyAWholeComponentNamesIt) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"/p/.tamberlow/memory", 13}, {"/p/.tamberlow", 13},    {".tamberlow/memory", 10},
      {"/p/.tamberlowx/memory", 0}, {"/p/x.tamberlow/m", 0},  {"/p/.tamberlow-memory/m", 0},
      {"/p/a.tamberlow/.tamberlow/m", 25}, {"/p/memory", 0},
  };
  for (const auto& [path, prefix] : cases) EXPECT_EQ(state_folder_prefix(path), prefix) << path;
}

TEST(Files, DirsAndQueries) {
  testing::TempDir dir;
  const std::string deep = dir.file("a/b/c");
  ASSERT_TRUE(make_dirs(deep, 0700));
  EXPECT_TRUE(make_dirs(deep));  // already there
  EXPECT_TRUE(is_dir(deep));
  struct stat st {};
  ASSERT_EQ(stat(dir.file("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string f = dir.write("a/file.txt", "12345");
  EXPECT_FALSE(make_dirs(f + "/sub"));  // a file is in the way
  EXPECT_TRUE(file_exists(f));
  EXPECT_FALSE(is_dir(f));
  EXPECT_EQ(file_size(f), 5);
  EXPECT_EQ(file_size(dir.file("none")), std::nullopt);
  EXPECT_EQ(read_file(dir.file("none")), std::nullopt);
  EXPECT_TRUE(remove_file(f));
  EXPECT_FALSE(file_exists(f));
  EXPECT_TRUE(remove_file(f));  // already gone counts as gone
}

}  // namespace
}  // namespace tamberlow::base
