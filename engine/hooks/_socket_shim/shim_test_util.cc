#include "engine/hooks/_socket_shim/shim_test_util.h"

namespace tamberlow::socket_shim::test {

OneShotServer::OneShotServer(const std::string& path, std::function<void(TransportConnection&)> handler)
    : srv_(listen(path)) {
  thread_ = std::thread([this, handler = std::move(handler)] {
    // Bounded so a test whose client never comes still ends.
    auto conn = accept(srv_, std::nullopt, 10.0);
    if (!conn) return;
    try {
      handler(*conn);
    } catch (const OsError&) {
    }
    conn->close();
  });
}

OneShotServer::~OneShotServer() { thread_.join(); }

std::string read_all(TransportConnection& conn) {
  std::string out;
  for (std::string chunk; !(chunk = conn.recv(65536)).empty();) out += chunk;
  return out;
}

}  // namespace tamberlow::socket_shim::test
