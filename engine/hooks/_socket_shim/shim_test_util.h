// Helpers for the transport tests: a socket path in a temp folder and a
// server thread that serves one connection.
#pragma once

#include "engine/hooks/_socket_shim/socket_shim.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace tamberlow::socket_shim::test {

// Listens at `path` (through the process's binding) and hands the first
// connection to `handler` on its own thread, however long the client takes
// to come (a sanitized client may build a request line of megabytes
// first); on destruction stops waiting for one that never came, and joins.
class OneShotServer {
 public:
  OneShotServer(const std::string& path, std::function<void(TransportConnection&)> handler);
  ~OneShotServer();
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;
  TransportServer& server() { return srv_; }

 private:
  TransportServer srv_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads until the peer stops sending.
std::string read_all(TransportConnection& conn);

}  // namespace tamberlow::socket_shim::test
