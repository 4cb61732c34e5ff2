// A stand-in for the daemon in the hook tests: it listens on a real socket
// through the transport shim, records the bytes of every request it reads and
// answers as the test tells it.
#pragma once

#include "engine/hooks/_socket_shim/socket_shim.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tamberlow::prompt_hook::test {

class FakeDaemon {
 public:
  enum class Mode {
    kReply,           // read the request line, send the reply bytes, close
    kCloseAfterRead,  // read the request line, close without a reply
    kCloseAtOnce,     // close as soon as the connection is taken
    kSilent,          // read the request line, then hold the connection open
    // Read the request line, then send the reply one byte at a time,
    // TRICKLE_GAP_SEC apart, until it is whole or the hook hangs up.
    kTrickle,
  };
  static constexpr double TRICKLE_GAP_SEC = 0.25;

  FakeDaemon(std::string path, std::string reply, Mode mode = Mode::kReply);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // Request bytes as received, one entry per connection that sent any.
  std::vector<std::string> requests() const;
  // The requests once at least `n` have arrived, or what there is after
  // `timeout_sec`. A sender that does not wait for a reply returns before the
  // stand-in has read its line, so tests of such senders wait here.
  std::vector<std::string> wait_requests(size_t n, double timeout_sec = 60.0) const;
  int connections() const { return connections_.load(); }
  // kTrickle: the seconds from reading the request line to finding that
  // the hook had hung up before the reply was whole, once that happened
  // (waiting at most `timeout_sec` for it); nullopt when it has not. A
  // "ping" does not count.
  std::optional<double> wait_hang_up(double timeout_sec = 60.0) const;

  // From now on a "ping" gets `reply` as `mode` says, and every connection
  // is served on a thread of its own, as the daemon answers a ping beside
  // a retrieval it has not answered yet.
  void answer_ping(std::string reply, Mode mode);

 private:
  void serve();
  void handle(socket_shim::TransportConnection conn);
  // Sends `reply` a byte at a time; false when the hook hung up first.
  bool trickle(socket_shim::TransportConnection& conn, const std::string& reply);

  std::string path_;
  std::string reply_;
  Mode mode_;
  socket_shim::TransportServer srv_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> requests_;
  std::optional<double> hung_up_after_;
  std::optional<std::pair<std::string, Mode>> ping_;
  std::vector<std::thread> handlers_;
  std::thread thread_;
};

}  // namespace tamberlow::prompt_hook::test
