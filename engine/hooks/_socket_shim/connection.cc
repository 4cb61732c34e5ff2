// Stream operations on connected sockets, and the listening endpoint.
#include "engine/hooks/_socket_shim/socket_shim.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <system_error>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tamberlow::socket_shim {

namespace {

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
constexpr int kSendFlags = MSG_DONTWAIT;  // linkwire sets SO_NOSIGPIPE instead
#endif

constexpr double kNoTimeout = -1.0;

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(int code) { throw OsError(code, std::system_category().message(code)); }
[[noreturn]] void throw_timeout() { throw OsError(ETIMEDOUT, "timed out"); }

double checked_timeout(std::optional<double> seconds) {
  if (!seconds) return kNoTimeout;
  if (std::isnan(*seconds) || *seconds < 0) throw OsError(EINVAL, "timeout value out of range");
  return std::isinf(*seconds) ? kNoTimeout : *seconds;
}

struct Deadline {
  bool limited;
  Clock::time_point at;

  explicit Deadline(double timeout) : limited(timeout >= 0) {
    if (limited)
      at = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  }
  // Milliseconds for poll, rounded up so a wait never ends early; 0 once due.
  int poll_ms() const {
    if (!limited) return -1;
    auto left = std::chrono::duration<double, std::milli>(at - Clock::now()).count();
    if (left <= 0) return 0;
    double ms = std::ceil(left);
    return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
  }
};

// Waits until fd is ready for `events`; throws the time-out when the deadline
// passes first. Hang-ups and errors count as ready: the following call
// reports them.
void wait_ready(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ms = deadline.poll_ms();
    int rc = ::poll(&p, 1, ms);
    if (rc > 0) {
      if (p.revents & POLLNVAL) throw_errno(EBADF);
      return;
    }
    if (rc == 0) {
      if (ms != 0) continue;  // woke a little early; poll again with what is left
      throw_timeout();
    }
    if (errno != EINTR) throw_errno(errno);
  }
}

}  // namespace

struct TransportConnection::State {
  std::mutex mu;
  int fd;
  bool closed = false;
  int busy = 0;  // operations under way; the last one out releases a closed fd
  std::atomic<double> timeout;

  State(int f, double t) : fd(f), timeout(t) {}
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Marks one operation as under way for its lifetime, so a concurrent close
// cannot hand the descriptor number to another stream while it is used.
class InUse {
 public:
  explicit InUse(TransportConnection::State& s) : s_(s) {
    std::lock_guard<std::mutex> lock(s_.mu);
    if (s_.closed) throw_errno(EBADF);
    ++s_.busy;
    fd_ = s_.fd;
  }
  ~InUse() {
    std::lock_guard<std::mutex> lock(s_.mu);
    if (--s_.busy == 0 && s_.closed && s_.fd >= 0) {
      ::close(s_.fd);
      s_.fd = -1;
    }
  }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;
  int fd() const { return fd_; }

 private:
  TransportConnection::State& s_;
  int fd_;
};

}  // namespace

TransportConnection::TransportConnection(int fd, std::optional<double> timeout)
    : s_(std::make_shared<State>(fd, kNoTimeout)) {
  // The stream is ours from here: when the time-out is refused, s_ goes and
  // closes it.
  s_->timeout = checked_timeout(timeout);
}

void TransportConnection::sendall(std::string_view data) {
  InUse use(*s_);
  Deadline deadline(s_->timeout.load());
  while (!data.empty()) {
    ssize_t n = ::send(use.fd(), data.data(), data.size(), kSendFlags);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(use.fd(), POLLOUT, deadline);
      continue;
    }
    if (errno != EINTR) throw_errno(errno);
  }
}

std::string TransportConnection::recv(std::size_t max_bytes) {
  InUse use(*s_);
  if (max_bytes == 0) return {};
  Deadline deadline(s_->timeout.load());
  // Uninitialised scratch: zero-filling 64 KiB per receive costs more than
  // the receive itself.
  std::unique_ptr<char[]> buf(new char[max_bytes]);
  for (;;) {
    wait_ready(use.fd(), POLLIN, deadline);
    ssize_t n = ::recv(use.fd(), buf.get(), max_bytes, MSG_DONTWAIT);
    if (n >= 0) return std::string(buf.get(), static_cast<std::size_t>(n));
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throw_errno(errno);
  }
}

void TransportConnection::settimeout(std::optional<double> seconds) { s_->timeout = checked_timeout(seconds); }

std::optional<double> TransportConnection::gettimeout() const {
  double t = s_->timeout.load();
  if (t < 0) return std::nullopt;
  return t;
}

void TransportConnection::shutdown(int how) {
  InUse use(*s_);
  if (::shutdown(use.fd(), how) != 0) throw_errno(errno);
}

void TransportConnection::close() {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->closed) return;
  s_->closed = true;
  if (s_->busy > 0) {
    // Wake the blocked receive or send; the last operation to leave
    // releases the descriptor.
    ::shutdown(s_->fd, SHUT_RDWR);
  } else {
    ::close(s_->fd);
    s_->fd = -1;
  }
}

bool TransportConnection::closed() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->closed;
}

int TransportConnection::native_handle() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->closed ? -1 : s_->fd;
}

std::optional<pid_t> TransportConnection::peer_pid() const {
#if defined(SO_PEERCRED)
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->closed) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(s_->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return std::nullopt;
  // 0: the peer lives in a process namespace this one cannot see.
  if (cred.pid <= 0) return std::nullopt;
  return cred.pid;
#else
  return std::nullopt;
#endif
}

struct TransportServer::State {
  std::mutex mu;
  int fd;
  std::string path;
  State(int f, std::string p) : fd(f), path(std::move(p)) {}
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

TransportServer::TransportServer(int fd, std::string path) : s_(std::make_shared<State>(fd, std::move(path))) {}

const std::string& TransportServer::path() const { return s_->path; }

int TransportServer::native_handle() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->fd;
}

void TransportServer::close() {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->fd >= 0) ::close(s_->fd);
  s_->fd = -1;
}

}  // namespace tamberlow::socket_shim
