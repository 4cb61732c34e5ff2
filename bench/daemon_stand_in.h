// Shared by the benchmarks of the daemon's clients: a daemon stand-in in the
// benchmark's own process, and the kind of block a retrieval answers with.
#pragma once

#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/_socket_shim/socket_shim.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

namespace tamberlow::bench {

// Answers every connection the way the daemon does: read to "\n", reply, close.
class StandIn {
 public:
  StandIn(std::string path, std::string reply)
      : path_(std::move(path)), reply_(std::move(reply)), srv_(socket_shim::listen(path_)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        auto conn = socket_shim::accept(srv_, path_, 0.05);
        if (!conn) continue;
        try {
          conn->settimeout(2.0);
          socket_shim::read_until_newline(*conn, socket_shim::REPLY_CAP);
          conn->sendall(reply_);
        } catch (const socket_shim::OsError&) {
        }
        conn->close();
      }
    });
  }
  ~StandIn() {
    stop_ = true;
    thread_.join();
    socket_shim::cleanup(path_);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

 private:
  std::string path_, reply_;
  socket_shim::TransportServer srv_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// About 2 KB of memory lines, each with its [m:abN] marker.
inline std::string sample_block() {
  std::string block;
  for (int i = 0; i < 12; ++i)
    block += "- [semantic] convention number " + std::to_string(i) + " of this project, kept short [m:ab" +
             std::to_string(i) + "]\n";
  block.resize(std::min<std::size_t>(block.size(), 2048));
  return block;
}

}  // namespace tamberlow::bench
