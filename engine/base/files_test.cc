#include "engine/base/files.h"
#include "engine/base/held_folder.h"
#include "engine/base/open_file.h"
#include "engine/base/state_folder.h"

#include "engine/testing/testing.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Below a state folder no link is followed and no file of another user is
// opened, also by a writer that did not check the folder first; what is
// made or found there of the user's own is the user's alone.
TEST(OpenFile, HoldsAStateFolderToItsRules) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const std::string state = dir.file("p/.tamberlow");
  const std::string mem = state + "/memory";
  fs::create_directories(mem);
  const std::string secret = dir.write("secret", "s\n");
  fs::create_directories(dir.file("elsewhere"));
  fs::create_symlink(secret, mem + "/memory.jsonl");
  fs::create_symlink(dir.file("made-through-a-link"), mem + "/dangling.jsonl");
  fs::create_directory_symlink(dir.file("elsewhere"), state + "/linked");
  // Nobody writes this FIFO: an open that waited would wait for good.
  ASSERT_EQ(::mkfifo((mem + "/ledger.jsonl").c_str(), 0600), 0);
  fs::create_directories(mem + "/folder.jsonl");
  struct Case {
    std::string path;
    int flags;
    int err;
  };
  const std::vector<Case> refused = {
      {mem + "/memory.jsonl", O_RDONLY, ELOOP},
      {mem + "/memory.jsonl", O_WRONLY | O_APPEND, ELOOP},
      {mem + "/dangling.jsonl", O_WRONLY | O_CREAT, ELOOP},
      {state + "/linked/new.jsonl", O_WRONLY | O_CREAT, ELOOP},
      {state + "/linked", O_RDONLY | O_DIRECTORY, ELOOP},
      {mem + "/ledger.jsonl", O_RDONLY, EINVAL},
      {mem + "/ledger.jsonl", O_RDWR | O_APPEND | O_CREAT, EINVAL},
      {mem + "/ledger.jsonl", O_WRONLY | O_TRUNC, EINVAL},
      {mem + "/folder.jsonl", O_RDONLY, EISDIR},
  };
  for (const Case& c : refused) {
    errno = 0;
    EXPECT_EQ(open_file(c.path, c.flags, 0644), -1) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
  EXPECT_FALSE(append_locked(mem + "/memory.jsonl", "x\n"));
  EXPECT_EQ(read_file(mem + "/memory.jsonl"), std::nullopt);
  EXPECT_EQ(read_file(secret), "s\n");
  EXPECT_FALSE(fs::exists(dir.file("made-through-a-link")));
  EXPECT_TRUE(fs::is_empty(dir.file("elsewhere")));

  // Written as another program would: this folder holds links.
  const auto write = [&](const std::string& path, const char* text) {
    std::ofstream(path) << text;
    return path;
  };
  const std::string loose = write(mem + "/uses.jsonl", "u\n");
  ASSERT_EQ(::chmod(loose.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(mem.c_str(), 0777), 0);
  for (const std::string& made : {loose, mem + "/fresh.jsonl"}) {
    const int fd = open_file(made, O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << made;
    ::close(fd);
    EXPECT_EQ(mode_of(made), 0600u) << made;
  }
  EXPECT_EQ(mode_of(mem), 0700u);
  // Outside a state folder a link is followed as ever.
  fs::create_symlink(secret, dir.file("p/plain-link"));
  EXPECT_EQ(read_file(dir.file("p/plain-link")), "s\n");

  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  const std::string theirs = write(mem + "/theirs.jsonl", "t\n");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  errno = 0;
  EXPECT_EQ(open_file(theirs, O_RDONLY), -1);
  EXPECT_EQ(errno, EACCES);
}

// A state folder is made only inside a project root that exists, and never
// through a link; one made is private and ignored by git.
TEST(MakeDirs, MakesAStateFolderOnlyInsideAnExistingRoot) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  for (const std::string& missing : {dir.file("gone/.tamberlow/memory"), dir.file("a/b/.tamberlow")}) {
    errno = 0;
    EXPECT_FALSE(make_dirs(missing)) << missing;
    EXPECT_EQ(errno, ENOENT) << missing;
  }
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});

  fs::create_directories(dir.file("linked"));
  fs::create_directories(dir.file("elsewhere"));
  fs::create_directory_symlink(dir.file("elsewhere"), dir.file("linked/.tamberlow"));
  errno = 0;
  EXPECT_FALSE(make_dirs(dir.file("linked/.tamberlow/memory")));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(fs::is_empty(dir.file("elsewhere")));

  fs::create_directories(dir.file("proj"));
  ASSERT_TRUE(make_dirs(dir.file("proj/.tamberlow/memory")));
  EXPECT_EQ(mode_of(dir.file("proj/.tamberlow")), 0700u);
  EXPECT_EQ(mode_of(dir.file("proj/.tamberlow/memory")), 0700u);
  EXPECT_EQ(read_file(dir.file("proj/.tamberlow/.gitignore")), "*\n");
}

// A folder found sound is looked at again once it changes: a link put in
// later is found (the ignore file waits), and once it is gone the folder is
// sound again and gets its ignore file back.
TEST(StateFolder, ChangesAfterACheckAreFound) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const std::string state = dir.file(".tamberlow");
  const std::string log = state + "/memory/memory.jsonl";
  ASSERT_TRUE(make_dirs(state + "/memory"));
  ASSERT_TRUE(append_locked(log, "{}\n"));
  EXPECT_EQ(check_state_folder(state), std::nullopt);

  ASSERT_TRUE(remove_file(state + "/.gitignore"));
  fs::rename(log, dir.file("moved.jsonl"));
  fs::create_symlink(dir.file("moved.jsonl"), log);
  const std::optional<StateFolderProblem> problem = check_state_folder(state);
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->what, log + " is a symbolic link; move it away to use this project's memory again");
  EXPECT_EQ(problem->err, ELOOP);
  EXPECT_FALSE(file_exists(state + "/.gitignore"));

  ASSERT_TRUE(remove_file(log));
  EXPECT_EQ(check_state_folder(state), std::nullopt);
  EXPECT_EQ(read_file(state + "/.gitignore"), "*\n");
}

// A folder that cannot be made because its state folder's check refused
// something in it fails in the check's words, which name the entry at
// fault, not the folder that was to be made.
TEST(MakeDirs, ARefusalOfTheCheckIsSaidInItsWords) {
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> cases = {
      {" is not a regular file", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {" is a symbolic link", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    testing::TempDir dir;
    const std::string mem = dir.file(".tamberlow/memory");
    ASSERT_TRUE(make_dirs(mem));
    make(mem + "/.lock");
    clear_last_refusal();
    EXPECT_FALSE(make_dirs(mem + "/sub"));
    ASSERT_TRUE(last_refusal().has_value());
    EXPECT_EQ(last_refusal()->what, mem + "/.lock" + what + "; move it away to use this project's memory again");
    EXPECT_EQ(errno, last_refusal()->err);
  }
}

// What the check listed as a folder and finds something else once it looks
// into it (a ".lock" removed as a folder and made again as a file between
// the two) is judged as it is now: a file passes, a pipe is refused as one,
// and neither is called "not a folder".
TEST(StateFolder, AFolderMadeSomethingElseSinceItWasListedIsJudgedAsItIsNow) {
  static std::string swapped;  // the entry the seam swaps, once
  static void (*make)(const std::string&) = nullptr;
  const std::vector<std::pair<void (*)(const std::string&), std::optional<std::string>>> cases = {
      {[](const std::string& p) { std::ofstream(p) << "lock file 1\n"; }, std::nullopt},
      {[](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, " is not a regular file"},
  };
  for (const auto& [made, refused] : cases) {
    SCOPED_TRACE(refused.value_or("a file"));
    testing::TempDir dir;
    const std::string state = dir.file(".tamberlow");
    ASSERT_TRUE(make_dirs(state + "/memory/.lock"));
    swapped = state + "/memory/.lock";
    make = made;
    set_listed_seam_for_testing([](const std::string& folder) {
      if (swapped.empty() || folder != std::filesystem::path(swapped).parent_path().string()) return;
      ASSERT_EQ(::rmdir(swapped.c_str()), 0);
      make(swapped);
      swapped.clear();
    });
    const std::optional<StateFolderProblem> problem = check_state_folder(state);
    set_listed_seam_for_testing(nullptr);
    EXPECT_TRUE(swapped.empty()) << "the seam never ran";
    if (refused) {
      ASSERT_TRUE(problem.has_value());
      EXPECT_EQ(problem->what, state + "/memory/.lock" + *refused + "; move it away to use this project's memory again");
    } else {
      EXPECT_EQ(problem, std::nullopt) << problem->what;
    }
  }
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
