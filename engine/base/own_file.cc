#include "engine/base/own_file.h"

#include "engine/base/fd_read.h"
#include "engine/base/folder_pin.h"
#include "engine/base/open_file.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tamberlow::base {

namespace {

// -1 with errno `err`.
int fail_with(int err) {
  errno = err;
  return -1;
}

// The errno of a refusal of an entry of mode `mode`, which is no regular file.
int not_regular_errno(mode_t mode) {
  if (S_ISLNK(mode)) return ELOOP;
  return S_ISDIR(mode) ? EISDIR : EINVAL;
}

}  // namespace

const char* entry_kind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

namespace {

// The descriptor `fd_got` of an open made as open_own_file makes it, held to
// the rules: -1 with errno set for what is no regular file of this user's.
int own_file_opened(int fd_got, int flags) {
  UniqueFd fd(fd_got);
  if (fd.get() < 0) {
    // A pipe or a socket put there since the look, which nobody reads.
    return fail_with(errno == ENXIO ? EINVAL : errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) return fail_with(not_regular_errno(st.st_mode));
  if (st.st_uid != ::geteuid()) return fail_with(EPERM);
  // The open is past: back to the caller's own status flags.
  if ((flags & O_NONBLOCK) == 0) (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if ((flags & O_TRUNC) != 0 && ::ftruncate(fd.get(), 0) != 0) return -1;
  return fd.release();
}

// The flags every open here is made with, beside the caller's.
int own_open_flags(int flags) { return (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY; }

}  // namespace

int open_own_file(const std::string& path, int flags, mode_t mode) {
  struct stat st {};
  // Looked at first, where the open resolves the path as given: opening
  // some devices has effects even without a read. Beneath a pin the open
  // itself refuses what is no regular file (open_file.h).
  if (!pinned(path) && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return fail_with(not_regular_errno(st.st_mode));
  }
  return own_file_opened(open_file(path, own_open_flags(flags), mode), flags);
}

int open_own_file_at(int dir_fd, const std::string& name, int flags, mode_t mode) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return fail_with(not_regular_errno(st.st_mode));
  }
  return own_file_opened(::openat(dir_fd, name.c_str(), own_open_flags(flags) | O_CLOEXEC, mode), flags);
}

int lock_own_file(const std::string& path, double wait_sec) {
  UniqueFd fd(open_own_file(path, O_RDONLY | O_CREAT, 0600));
  if (fd.get() < 0) return -1;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd.release();
  if (errno != EWOULDBLOCK) return -1;
  if (!(wait_sec > 0)) return fail_with(EWOULDBLOCK);
  // A lock wait cannot be given a time limit, and one polled for would
  // lose to writers that take the lock again the moment they let it go: a
  // thread waits in line for it instead, and is left behind past the limit,
  // to let go of the lock as soon as it has it (or the process ends).
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int err = 0;
  };
  const auto wait = std::make_shared<Wait>();
  const int waiting_fd = fd.release();
  try {
    std::thread([wait, waiting_fd] {
      int rc = 0;
      while ((rc = ::flock(waiting_fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      const int err = rc == 0 ? 0 : errno;
      const std::lock_guard<std::mutex> hold(wait->mu);
      if (wait->abandoned) {
        ::close(waiting_fd);
        return;
      }
      wait->done = true;
      wait->err = err;
      wait->cv.notify_one();
    }).detach();
  } catch (const std::system_error&) {
    ::close(waiting_fd);
    return fail_with(EWOULDBLOCK);  // no thread to wait with: as if the wait ran out
  }
  std::unique_lock<std::mutex> hold(wait->mu);
  if (!wait->cv.wait_for(hold, std::chrono::duration<double>(wait_sec), [&] { return wait->done; })) {
    wait->abandoned = true;
    return fail_with(EWOULDBLOCK);
  }
  if (wait->err != 0) {
    ::close(waiting_fd);
    return fail_with(wait->err);
  }
  return waiting_fd;
}

std::string own_file_problem(const std::string& path, int err) {
  if (err == EWOULDBLOCK) return path + " is held by another process";
  // What is there now: the refusal's errno alone cannot tell a pipe from a
  // device, nor a link from a loop of folders.
  struct stat st {};
  const bool seen = ::lstat(path.c_str(), &st) == 0;
  if (seen && S_ISLNK(st.st_mode)) return path + " is a symbolic link, which is not followed";
  if (seen && !S_ISREG(st.st_mode)) return fmt::format("{} is {}, not a regular file", path, entry_kind(st.st_mode));
  if (seen && err == EPERM && st.st_uid != ::geteuid()) return path + " belongs to another user";
  return fmt::format("{} cannot be opened ({})", path, std::strerror(err));
}

}  // namespace tamberlow::base
