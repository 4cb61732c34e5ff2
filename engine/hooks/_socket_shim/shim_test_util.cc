#include "engine/hooks/_socket_shim/shim_test_util.h"

namespace tamberlow::socket_shim::test {

OneShotServer::OneShotServer(const std::string& path, std::function<void(TransportConnection&)> handler)
    : srv_(listen(path)) {
  thread_ = std::thread([this, handler = std::move(handler)] {
    // Short waits, so a test whose client never comes still ends; once
    // told to stop, a client already in the listen queue is still served.
    std::optional<TransportConnection> conn;
    for (bool last = false; !conn && !last;) {
      last = stop_;
      conn = accept(srv_, std::nullopt, last ? 0.0 : 0.1);
    }
    if (!conn) return;
    try {
      handler(*conn);
    } catch (const OsError&) {
    }
    conn->close();
  });
}

OneShotServer::~OneShotServer() {
  stop_ = true;
  thread_.join();
}

std::string read_all(TransportConnection& conn) {
  std::string out;
  for (std::string chunk; !(chunk = conn.recv(65536)).empty();) out += chunk;
  return out;
}

}  // namespace tamberlow::socket_shim::test
