// A stand-in for the daemon in the capture hook tests: it listens on a real
// socket through the transport shim and, for every connection, records the
// bytes that arrive and whether the client ended its sending side (the
// daemon then reads end of input right after the request).
#pragma once

#include "engine/hooks/_socket_shim/socket_shim.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamberlow::transcript_hook::test {

struct Arrival {
  std::string bytes;
  bool end_of_input = false;  // false: the client left the connection open
};

class FakeDaemon {
 public:
  // `reply` is sent after end of input, as the daemon would answer (the
  // hook never reads it); empty sends nothing.
  explicit FakeDaemon(std::string path, std::string reply = "{\"ok\": true}\n");
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // Waits until `n` connections have been served (or the wait runs out) and
  // returns what arrived so far.
  std::vector<Arrival> arrivals(std::size_t n = 1,
                                std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) const;
  int connections() const { return connections_.load(); }

 private:
  void serve();

  std::string path_;
  std::string reply_;
  socket_shim::TransportServer srv_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Arrival> arrivals_;
  std::thread thread_;
};

}  // namespace tamberlow::transcript_hook::test
