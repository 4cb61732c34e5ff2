#include "engine/base/path_locks.h"

#include "engine/base/files.h"
#include "engine/base/threads.h"
#include "engine/testing/processes.h"
#include "engine/testing/stderr_capture.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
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

// One path text leads to two folders in turn (a project folder exchanged
// for a link to another): a lock is the lock of the folder the path led to
// when it was taken, so a thread holding a folder's lock takes its next
// locks through the same path in that folder's lock file, and a thread
// locking the other folder meanwhile neither waits for it nor is waited
// for; neither ever waits on itself.
TEST(PathLocks, ALockIsTheLockOfAFolderNeverOfAPathText) {
  testing::TempDir dir;
  const std::string first = dir.file("first"), second = dir.file("second"), path = dir.file("project");
  ASSERT_TRUE(make_dirs(first) && make_dirs(second));
  ASSERT_EQ(::symlink(first.c_str(), path.c_str()), 0);
  const auto point_to = [&](const std::string& folder) {
    ASSERT_EQ(::symlink(folder.c_str(), dir.file("next").c_str()), 0);
    ASSERT_EQ(::rename(dir.file("next").c_str(), path.c_str()), 0);
  };

  std::atomic<bool> other_holds{false}, let_go{false}, mine_taken{false};
  std::atomic<bool> first_file_held{false}, second_file_held{false};
  std::thread other;
  std::thread holder([&] {
    FolderLock folder(path);  // the first folder's
    point_to(second);
    other = std::thread([&] {
      // The second folder's locks, through the same path, at once.
      FolderLock its_folder(path);
      PathLock its_file(path + "/memory.jsonl");
      other_holds = true;
      while (!let_go) std::this_thread::yield();
    });
    testing::wait_until([&] { return other_holds.load(); }, 120.0);
    PathLock file(path + "/memory.jsonl");
    mine_taken = true;
    first_file_held = lock_is_held(first, "memory.jsonl");
    while (!let_go) std::this_thread::yield();
  });
  EXPECT_TRUE(testing::wait_until([&] { return other_holds.load(); }, 120.0)) << "a lock of the second folder waited";
  EXPECT_TRUE(testing::wait_until([&] { return mine_taken.load(); }, 120.0))
      << "the holder's next lock waited for the second folder's holder";
  second_file_held = lock_is_held(second, "memory.jsonl");
  let_go = true;
  holder.join();
  other.join();
  EXPECT_TRUE(first_file_held.load());
  EXPECT_TRUE(second_file_held.load());
  EXPECT_FALSE(lock_is_held(first, ""));
  EXPECT_FALSE(lock_is_held(second, "memory.jsonl"));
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

// Whether thread `tid` of this process sleeps on a futex (a mutex): the
// sync point of a test that must know a thread queued for a lock. Where
// the kernel hides wait channels, sleeping is all that can be seen.
bool waits_on_futex(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  const std::optional<std::string> stat = read_file(task + "/stat");
  const std::size_t paren = stat ? stat->rfind(')') : std::string::npos;
  if (paren == std::string::npos || stat->size() < paren + 3 || (*stat)[paren + 2] != 'S') return false;
  const std::string wchan = read_file(task + "/wchan").value_or("0");
  return wchan == "0" || wchan.find("futex") != std::string::npos;
}

// A thread that queued for the lock of a folder not there yet, behind a
// holder that then made the folder, takes the folder's own lock, not one
// of this process alone: its next lock in the folder could otherwise wait
// for threads that wait for it.
TEST(PathLocks, ALockQueuedForAFolderMadeMeanwhileIsTheFolders) {
  testing::TempDir dir;
  const std::string file = dir.file("made/memory.jsonl");
  std::optional<PathLock> first(std::in_place, file);
  ASSERT_FALSE(first->spans_processes());
  std::atomic<pid_t> tid{0};
  std::atomic<bool> spans{false};
  std::thread second([&] {
    tid = ::gettid();
    PathLock lock(file);
    spans = lock.spans_processes();
  });
  const bool queued = testing::wait_until([&] { return tid != 0 && waits_on_futex(tid); });
  EXPECT_TRUE(queued) << "the second thread never queued for the lock";
  ASSERT_TRUE(make_dirs(dir.file("made")));
  first.reset();
  second.join();
  EXPECT_TRUE(spans.load());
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

// A ".lock" that is no regular file keeps out no other process: the lock
// is refused, with an error that names the file and what to do, said once
// in the log, and nothing is held.
TEST(PathLocks, ALockFileThatIsNoRegularFileRefusesTheLock) {
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> cases = {
      {"a folder", [](const std::string& p) { ASSERT_TRUE(make_dirs(p)); }},
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a symbolic link", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); }},
      {"a socket",
       [](const std::string& p) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         p.copy(addr.sun_path, p.size());
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       }},
  };
  for (const auto& [kind, make] : cases) {
    testing::TempDir dir;
    const std::string lock_file = dir.file(".lock");
    make(lock_file);
    testing::StderrCapture log;
    for (int i = 0; i < 2; ++i) {
      try {
        PathLock lock(dir.file("memory.jsonl"));
        ADD_FAILURE() << kind << ": taken";
      } catch (const std::system_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(lock_file + " is " + kind + ", not a regular file"), std::string::npos) << what;
        EXPECT_NE(what.find("remove " + lock_file), std::string::npos) << what;
      }
    }
    EXPECT_FALSE(lock_is_held(dir.path(), "memory.jsonl")) << kind;
    const std::string said = log.text();
    EXPECT_NE(said.find(lock_file + " is " + kind), std::string::npos) << said;
    EXPECT_EQ(said.find(lock_file + " is " + kind), said.rfind(lock_file + " is " + kind)) << "said twice: " << said;
  }
}

// Root's lock file, left by a run under sudo, in a folder another user
// reads: that user's read holds its byte shared through the file opened to
// read when root's modes let it read it (and keeps a writer out while it
// reads), and within its process alone when they do not; its write is
// refused naming the file, its owner and the chown that gives it back.
TEST(PathLocks, AReadServesALockFileItCannotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's lock file needs root to make";
  constexpr uid_t kOther = 65534;
  for (const mode_t mode : {mode_t{0644}, mode_t{0600}}) {
    SCOPED_TRACE(mode);
    testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string file = dir.file("memory.jsonl"), lock_file = dir.file(".lock");
    { PathLock made(file); }
    ASSERT_EQ(::chmod(lock_file.c_str(), mode), 0);
    struct stat lock_st {};
    ASSERT_EQ(::stat(lock_file.c_str(), &lock_st), 0);

    int to_child[2], to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Says its write's refusal, then whether its read spans processes;
      // lets the read go when told.
      if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(2);
      std::string said = "taken";
      try {
        PathLock write(file);
      } catch (const std::system_error& e) {
        said = e.what();
      }
      said += '\n';
      (void)!::write(to_parent[1], said.data(), said.size());
      {
        PathLock read(file, LockUse::kRead);
        (void)!::write(to_parent[1], read.spans_processes() ? "s" : "x", 1);
        char cmd = 0;
        if (::read(to_child[0], &cmd, 1) != 1) ::_exit(1);
      }
      ::_exit(0);
    }
    std::string said;
    char c = 0;
    while (said.find('\n') == std::string::npos && ::read(to_parent[0], &c, 1) == 1) said += c;
    EXPECT_NE(said.find("cannot open " + lock_file + " to write: Permission denied"), std::string::npos) << said;
    EXPECT_NE(said.find("It is owned by root: run `sudo chown -R nobody " + dir.path() + "`"), std::string::npos) << said;
    EXPECT_EQ(said.find("remove"), std::string::npos) << said;
    char spans = 0;
    ASSERT_EQ(::read(to_parent[0], &spans, 1), 1);
    EXPECT_EQ(spans, mode == 0644 ? 's' : 'x');

    std::atomic<bool> taken{false};
    std::thread writer([&] {
      PathLock write(file);
      taken = true;
    });
    if (mode == 0644) {
      EXPECT_TRUE(lock_is_held(dir.path(), "memory.jsonl"));
      ASSERT_TRUE(testing::wait_until([&] { return taken || testing::lock_awaited(lock_st.st_ino); }));
      EXPECT_FALSE(taken.load()) << "a writer took the lock a reader held";
    } else {
      EXPECT_TRUE(testing::wait_until([&] { return taken.load(); }));
    }
    ASSERT_EQ(::write(to_child[1], "r", 1), 1);
    writer.join();
    EXPECT_TRUE(taken.load());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
  }
}

// A process holds the folder's lock, and then a file's lock too (itself,
// or on a helper thread it waits for, as an erase rewrites its derived
// files); in between, its lock file is deleted (and another made in its
// place, or a copy of it put there). The holder takes its second lock in
// its own file; a newcomer must not lock the folder until that holder lets
// go, whatever file it finds at the path: it waits, and once the holder is
// gone it holds the lock, and so does a lock taken again.
TEST(PathLocks, ADeletedLockFileNeverMakesTwoHolders) {
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> replacements = {
      {"deleted", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
      {"made anew",
       [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_TRUE(atomic_write(p, ""));
       }},
      {"replaced by a copy",
       [](const std::string& p) { ASSERT_TRUE(atomic_write(p, read_file(p).value_or("not read"))); }},
  };
  for (const auto& [replaced, replace] : replacements) {
    for (const bool on_helper : {false, true}) {
      const std::string how = replaced + (on_helper ? ", file lock on a helper thread" : "");
      testing::TempDir dir;
      struct stat folder {};
      ASSERT_EQ(::stat(dir.path().c_str(), &folder), 0);
      int to_child[2], to_parent[2];
      ASSERT_EQ(::pipe(to_child), 0);
      ASSERT_EQ(::pipe(to_parent), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Takes the folder's lock, then, when told, the file's lock beside
        // it; lets both go when told again.
        char cmd = 0;
        {
          FolderLock folder_lock(dir.path());
          (void)!::write(to_parent[1], "f", 1);
          if (::read(to_child[0], &cmd, 1) != 1) ::_exit(1);
          const auto file_step = [&] {
            PathLock file_lock(dir.file("memory.jsonl"));
            (void)!::write(to_parent[1], "n", 1);
            if (::read(to_child[0], &cmd, 1) != 1) ::_exit(1);
          };
          if (on_helper) {
            run_together({file_step});
          } else {
            file_step();
          }
        }
        (void)!::write(to_parent[1], "r", 1);
        ::_exit(0);
      }
      const auto heard = [&](char want) {
        struct pollfd from_child {to_parent[0], POLLIN, 0};
        char got = 0;
        return ::poll(&from_child, 1, 120'000) == 1 && ::read(to_parent[0], &got, 1) == 1 && got == want;
      };
      ASSERT_TRUE(heard('f')) << how;
      replace(dir.file(".lock"));

      std::atomic<bool> taken{false};
      std::thread newcomer([&] {
        FolderLock lock(dir.path());
        taken = true;
      });
      // The newcomer blocks on the folder itself, or on the old holder's byte.
      ASSERT_TRUE(testing::wait_until([&] { return taken || testing::lock_awaited(folder.st_ino); })) << how;
      EXPECT_FALSE(taken.load()) << how << ": two holders of one lock";
      // The holder takes more locks in its own file meanwhile.
      ASSERT_EQ(::write(to_child[1], "n", 1), 1);
      if (!heard('n')) {
        ::kill(child, SIGKILL);  // lets the newcomer in, so that it ends
        newcomer.join();
        ::waitpid(child, nullptr, 0);
        FAIL() << how << ": the holder's second lock waits for ever";
      }
      EXPECT_FALSE(taken.load()) << how;
      ASSERT_EQ(::write(to_child[1], "r", 1), 1);
      ASSERT_TRUE(heard('r')) << how;
      EXPECT_TRUE(testing::wait_until([&] { return taken.load(); })) << how;
      newcomer.join();
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << how;
      for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);

      // The file now at the path is the one every holder uses.
      PathLock again(dir.file("memory.jsonl"));
      EXPECT_TRUE(again.spans_processes()) << how;
      EXPECT_TRUE(lock_is_held(dir.path(), "memory.jsonl")) << how;
    }
  }
}

}  // namespace
}  // namespace tamberlow::base
