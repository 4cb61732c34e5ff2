#include "engine/base/own_file.h"

#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/testing/other_user.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::base {
namespace {

// Whatever stands at the name, an open to write (made when missing, cut)
// and a lock either use this user's regular file or refuse at once: a link
// is not followed, even to nothing, and what it leads to is neither made
// nor cut; a pipe (read by someone or not), a folder or a device is not
// waited on; another user's file is not written. Each refusal names what
// was found.
TEST(OwnFile, OnlyTheUsersRegularFileIsOpened) {
  testing::TempDir dir;
  const std::string victim = dir.write("victim", "precious");
  const std::string gone = dir.file("gone");
  const std::string at = dir.file("own");
  struct Case {
    const char* name;
    std::function<void()> make;  // what stands at `at`
    int err;                     // 0: opened
    std::string said = "";       // own_file_problem, after the path (else what a lock leaves in it)
  };
  int reader = -1;
  const Case cases[] = {
      {"nothing", [] {}, 0, ""},
      {"a file of ours", [&] { dir.write("own", "old"); }, 0, "old"},
      {"a link to a file", [&] { ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0); }, ELOOP,
       " is a symbolic link, which is not followed"},
      {"a link to nothing", [&] { ASSERT_EQ(::symlink(gone.c_str(), at.c_str()), 0); }, ELOOP,
       " is a symbolic link, which is not followed"},
      {"a pipe nobody reads", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, EINVAL,
       " is a named pipe, not a regular file"},
      {"a pipe someone reads",
       [&] {
         ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
         reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(reader, 0);
       },
       EINVAL, " is a named pipe, not a regular file"},
      {"a folder", [&] { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); }, EISDIR, " is a folder, not a regular file"},
  };
  for (const bool lock : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (lock ? ", locked" : ", written"));
      std::filesystem::remove_all(at);
      c.make();
      errno = 0;
      const UniqueFd fd(lock ? lock_own_file(at, 60.0) : open_own_file(at, O_WRONLY | O_CREAT | O_TRUNC, 0600));
      const int err = errno;
      if (reader >= 0) ::close(reader);
      reader = -1;
      if (c.err == 0) {
        ASSERT_GE(fd.get(), 0) << std::strerror(err);
        struct stat st {};
        ASSERT_EQ(::lstat(at.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "the caller's flags are back";
        if (lock) {
          EXPECT_EQ(read_file(at), c.said);
        } else {
          EXPECT_EQ(read_file(at), "") << "cut";
          EXPECT_EQ(::write(fd.get(), "1", 1), 1);
          EXPECT_EQ(read_file(at), "1");
        }
      } else {
        EXPECT_EQ(fd.get(), -1);
        EXPECT_EQ(err, c.err) << std::strerror(err);
        EXPECT_EQ(own_file_problem(at, err), at + c.said);
      }
      EXPECT_EQ(read_file(victim), "precious");
      EXPECT_FALSE(file_exists(gone));
    }
  }
  // A file of ours is one of ours whatever its name says: /dev/null itself.
  errno = 0;
  EXPECT_EQ(open_own_file("/dev/null", O_WRONLY), -1);
  EXPECT_EQ(own_file_problem("/dev/null", errno), "/dev/null is a device, not a regular file");
}

TEST(OwnFile, AnotherUsersFileIsNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  testing::TempDir dir;
  const std::string theirs = dir.write("theirs", "their notes");
  ASSERT_EQ(::chown(theirs.c_str(), testing::kOtherUid, testing::kOtherUid), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
  for (const bool lock : {false, true}) {
    errno = 0;
    EXPECT_EQ(lock ? lock_own_file(theirs, 60.0) : open_own_file(theirs, O_WRONLY | O_CREAT | O_TRUNC), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(own_file_problem(theirs, EPERM), theirs + " belongs to another user");
    EXPECT_EQ(read_file(theirs), "their notes");
  }
}

// A lock another holds is waited for as long as asked and no longer; once
// let go it is taken (here, once the waits that ran out let go of it too).
TEST(OwnFile, ALockIsWaitedForABoundedTime) {
  testing::TempDir dir;
  const std::string path = dir.file("x.lock");
  UniqueFd holder(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(holder.get(), 0);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);  // another open file description: another holder
  for (const double wait : {0.0, 0.3}) {
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(lock_own_file(path, wait), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::duration<double>(wait));
  }
  EXPECT_EQ(own_file_problem(path, EWOULDBLOCK), path + " is held by another process");
  holder.reset();
  const UniqueFd taken(lock_own_file(path, 60.0));
  EXPECT_GE(taken.get(), 0);
  const UniqueFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(other.get(), 0);
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "held by the descriptor handed back";
}

}  // namespace
}  // namespace tamberlow::base
