#include "engine/hooks/transcript_hook/fake_daemon.h"

namespace tamberlow::transcript_hook::test {

namespace {

constexpr double kAcceptPollSec = 0.05;
// Long enough for any hook run; a client that neither ends its side nor
// closes is recorded without end of input once it passes.
constexpr double kReadWaitSec = 2.0;

}  // namespace

FakeDaemon::FakeDaemon(std::string path, std::string reply)
    : path_(std::move(path)), reply_(std::move(reply)), srv_(socket_shim::listen(path_)) {
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  stop_ = true;
  thread_.join();
  srv_.close();
  socket_shim::cleanup(path_);
}

void FakeDaemon::serve() {
  while (!stop_) {
    std::optional<socket_shim::TransportConnection> conn = socket_shim::accept(srv_, path_, kAcceptPollSec);
    if (!conn) continue;
    ++connections_;
    Arrival got;
    try {
      conn->settimeout(kReadWaitSec);
      for (;;) {
        std::string chunk = conn->recv(65536);
        if (chunk.empty()) {
          got.end_of_input = true;
          break;
        }
        got.bytes += chunk;
      }
      // Like the daemon, answer after the request; the hook has gone by then.
      if (!reply_.empty()) conn->sendall(reply_);
    } catch (const socket_shim::OsError&) {
      // Timed out, reset, or the client gone before the reply: recorded as
      // it stands.
    }
    conn->close();
    {
      std::lock_guard<std::mutex> lock(mu_);
      arrivals_.push_back(std::move(got));
    }
    cv_.notify_all();
  }
}

std::vector<Arrival> FakeDaemon::arrivals(std::size_t n, std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, wait, [&] { return arrivals_.size() >= n; });
  return arrivals_;
}

}  // namespace tamberlow::transcript_hook::test
