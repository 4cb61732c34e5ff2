// Unix-domain stream sockets for the daemon and its clients.
//
// Safety rules kept here, in one place, for every user of the transport:
// - The socket file is 0600 and the server refuses peers of another uid, so
//   no other local user can read or rewrite memories or stop the daemon.
// - Clients talk only to a server of their own uid, so no other user can
//   stand in for the daemon and inject text into an agent's context.
// - A path is taken over only when a socket file is there and nobody answers
//   on it; a live server keeps its path. A lock on a side file serialises the
//   check and the bind between two starters.
// - Every descriptor is close-on-exec: model servers, git and ps must not
//   inherit sockets or locks.
//
// Every client loads this library at its first request, and a hook is a
// client that lives for a few milliseconds: the library needs the C library
// alone (no C++ runtime, no exceptions), so loading it maps one small file
// with a handful of relocations. Messages are formatted into the caller's
// error record, paths into buffers sized from the socket address limit.
#include "engine/inhouse/linkwire/linkwire.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#define LINKWIRE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr mode_t kSocketMode = 0600;
constexpr const char* kLockSuffix = ".lock";
// Room for any path an address can hold plus a suffix of ours (".lock", or
// ".<pid>.bind"); a longer path never gets this far.
constexpr size_t kPathRoom = sizeof(sockaddr_un::sun_path) + 32;

// The message is cut to fit the record.
__attribute__((format(printf, 3, 4))) int fail(linkwire_error* err, int code, const char* format, ...) {
  if (err != nullptr) {
    err->code = code;
    va_list args;
    va_start(args, format);
    std::vsnprintf(err->message, sizeof(err->message), format, args);
    va_end(args);
  }
  return -1;
}

// The system's text for an errno value.
const char* error_text(int code, char* buf, size_t size) { return ::strerror_r(code, buf, size); }

int fail_errno(linkwire_error* err, int code) {
  char buf[256];
  return fail(err, code, "%s", error_text(code, buf, sizeof(buf)));
}

// Fills `addr` for `path`; false (with the error set) when the path cannot be
// a socket address.
bool make_address(const char* path, sockaddr_un* addr, linkwire_error* err) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  size_t len = path != nullptr ? std::strlen(path) : 0;
  if (len == 0) {
    // An empty path would silently bind an unnamed (abstract) address.
    fail(err, ENOENT, "empty socket path");
    return false;
  }
  if (len >= sizeof(addr->sun_path)) {
    fail(err, ENAMETOOLONG, "AF_UNIX path too long");
    return false;
  }
  std::memcpy(addr->sun_path, path, len);
  return true;
}

// The uid of the process at the other end of a connected socket.
bool peer_uid(int fd, uid_t* uid) {
#if defined(SO_PEERCRED)
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  *uid = cred.uid;
  return true;
#else
  gid_t gid;
  return getpeereid(fd, uid, &gid) == 0;
#endif
}

// Where the close-on-exec flag could not be asked for at creation, it is set
// right after; where sends cannot say MSG_NOSIGNAL, the socket says
// SO_NOSIGPIPE.
void harden(int fd, bool set_cloexec) {
  if (set_cloexec) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
}

void set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags) ::fcntl(fd, F_SETFL, want);
}

int new_socket(bool nonblocking) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd >= 0) harden(fd, false);
#else
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) {
    harden(fd, true);
    if (nonblocking) set_nonblocking(fd, true);
  }
#endif
  return fd;
}

int accept_cloexec(int srv) {
#if defined(__linux__)
  int fd = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) harden(fd, false);
#else
  int fd = ::accept(srv, nullptr, nullptr);
  if (fd >= 0) harden(fd, true);
#endif
  return fd;
}

int poll_ms(double timeout) {
  if (timeout < 0 || !std::isfinite(timeout)) return -1;
  double ms = std::ceil(timeout * 1000.0);
  return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// Holds an exclusive lock on "<path>.lock" for its lifetime. A link in
// its place is not followed: nothing is made or locked where it leads.
class SideLock {
 public:
  explicit SideLock(const char* path) {
    char lock_path[kPathRoom];
    std::snprintf(lock_path, sizeof(lock_path), "%s%s", path, kLockSuffix);
    fd_ = ::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      code_ = errno;
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        code_ = errno;
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~SideLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  bool held() const { return fd_ >= 0; }
  int code() const { return code_; }

 private:
  int fd_ = -1;
  int code_ = 0;
};

enum class Probe { kGone, kStale, kLive, kError };

// Whether a server answers at `addr`, without waiting for it.
Probe probe(const sockaddr_un& addr, int* code) {
  int fd = new_socket(true);
  if (fd < 0) {
    *code = errno;
    return Probe::kError;
  }
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  int e = rc == 0 ? 0 : errno;
  ::close(fd);
  if (rc == 0 || e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS) return Probe::kLive;
  if (e == ECONNREFUSED) return Probe::kStale;
  if (e == ENOENT) return Probe::kGone;
  *code = e;
  return Probe::kError;
}

}  // namespace

LINKWIRE_EXPORT int linkwire_use_unix_sockets(void) { return 1; }

LINKWIRE_EXPORT int linkwire_listen(const char* path, int backlog, linkwire_error* err) {
  sockaddr_un addr;
  if (!make_address(path, &addr, err)) return -1;
  SideLock lock(path);
  if (!lock.held()) {
    char buf[256];
    return fail(err, lock.code(), "cannot lock %s%s: %s", path, kLockSuffix, error_text(lock.code(), buf, sizeof(buf)));
  }
  struct stat st;
  if (::lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(err, EADDRINUSE, "%s exists and is not a socket", path);
    int code = 0;
    switch (probe(addr, &code)) {
      case Probe::kLive:
        return fail(err, EADDRINUSE, "another server is listening on %s", path);
      case Probe::kStale:
        // A server died without cleaning up: its path is ours to take.
        if (::unlink(path) != 0 && errno != ENOENT) return fail_errno(err, errno);
        break;
      case Probe::kGone:
        break;
      case Probe::kError:
        return fail_errno(err, code);
    }
  }
  int fd = new_socket(true);
  if (fd < 0) return fail_errno(err, errno);
  // Bind under a private sibling name and rename it into place only once it
  // listens: clients that wait for the socket file to appear must never find
  // a path that still refuses connections. When the sibling name would be
  // too long for a socket address, bind the path itself.
  char staged[kPathRoom];
  std::snprintf(staged, sizeof(staged), "%s.%ld.bind", path, static_cast<long>(::getpid()));
  sockaddr_un staged_addr;
  linkwire_error ignored{};
  const bool use_staged = make_address(staged, &staged_addr, &ignored);
  const char* bound = use_staged ? staged : path;
  if (use_staged) ::unlink(staged);
  const sockaddr_un& bind_addr = use_staged ? staged_addr : addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bind_addr), sizeof(bind_addr)) != 0) {
    int e = errno;
    ::close(fd);
    return fail_errno(err, e);
  }
  // Nobody can connect before listen(), so narrowing the mode here leaves no
  // window and needs no process-wide umask change.
  if (::chmod(bound, kSocketMode) != 0 || ::listen(fd, backlog) != 0 ||
      (use_staged && ::rename(bound, path) != 0)) {
    int e = errno;
    ::close(fd);
    ::unlink(bound);
    return fail_errno(err, e);
  }
  return fd;
}

LINKWIRE_EXPORT int linkwire_accept(int srv, const char* /*path*/, double timeout, linkwire_error* err) {
  pollfd p{srv, POLLIN, 0};
  int rc = ::poll(&p, 1, poll_ms(timeout));
  if (rc == 0) return LINKWIRE_NO_CONNECTION;
  if (rc < 0) return errno == EINTR ? LINKWIRE_NO_CONNECTION : fail_errno(err, errno);
  if (p.revents & POLLNVAL) return fail_errno(err, EBADF);
  int fd = accept_cloexec(srv);
  if (fd < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO)
      return LINKWIRE_NO_CONNECTION;
    return fail_errno(err, e);
  }
  uid_t uid;
  if (!peer_uid(fd, &uid) || uid != ::geteuid()) {
    ::close(fd);
    return LINKWIRE_NO_CONNECTION;
  }
#if !defined(__linux__)
  // Connections block; here accept passes the listener's O_NONBLOCK on.
  set_nonblocking(fd, false);
#endif
  return fd;
}

LINKWIRE_EXPORT int linkwire_connect(const char* path, double timeout, linkwire_error* err) {
  sockaddr_un addr;
  if (!make_address(path, &addr, err)) return -1;
  struct stat st;
  if (::stat(path, &st) != 0) return fail_errno(err, errno);
  if (st.st_uid != ::geteuid())
    return fail(err, EACCES, "socket %s belongs to another user", path);

  bool immediate = timeout == 0.0;
  int fd = new_socket(immediate);
  if (fd < 0) return fail_errno(err, errno);
  if (timeout > 0 && std::isfinite(timeout)) {
    // A Unix-domain connect waits only while the server's queue is full; the
    // send time-out bounds that wait.
    double us = std::max(1.0, std::ceil(timeout * 1e6));
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1e6);
    tv.tv_usec = static_cast<suseconds_t>(us - static_cast<double>(tv.tv_sec) * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS) return fail(err, ETIMEDOUT, "timed out");
    return fail_errno(err, e);
  }
  uid_t uid;
  if (!peer_uid(fd, &uid) || uid != ::geteuid()) {
    ::close(fd);
    return fail(err, EACCES, "server at %s runs as another user", path);
  }
  // SO_SNDTIMEO stays: the shim bounds every later wait itself with poll.
  if (immediate) set_nonblocking(fd, false);
  return fd;
}

LINKWIRE_EXPORT int linkwire_exists(const char* path) {
  struct stat st;
  return path != nullptr && ::stat(path, &st) == 0 && S_ISSOCK(st.st_mode) ? 1 : 0;
}

LINKWIRE_EXPORT void linkwire_cleanup(const char* path) {
  struct stat st;
  if (path != nullptr && ::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path);
}
