// Round trip over the transport shim: connect, send a 200-byte request line,
// receive a 200-byte reply line, close. A server thread answers each
// connection the way the daemon does (read to "\n", reply, close).
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/_socket_shim/socket_shim.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace ss = tamberlow::socket_shim;

namespace {

std::string line_of(std::size_t n, char c) { return std::string(n - 1, c) + "\n"; }

void BM_TransportRoundTrip(benchmark::State& state) {
  char tmpl[] = "/tmp/tbbenchXXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/bench.sock";
  ss::TransportServer srv = ss::listen(path);
  std::atomic<bool> stop{false};
  const std::string reply = line_of(200, 'r');
  std::thread server([&] {
    while (!stop.load()) {
      auto conn = ss::accept(srv, path, 0.05);
      if (!conn) continue;
      try {
        conn->settimeout(2.0);
        ss::read_until_newline(*conn, ss::REPLY_CAP);
        conn->sendall(reply);
      } catch (const ss::OsError&) {
      }
      conn->close();
    }
  });

  const std::string request = line_of(200, 'q');
  for (auto _ : state) {
    ss::TransportConnection c = ss::connect(path, 2.0);
    c.sendall(request);
    std::string got = ss::read_until_newline(c, ss::REPLY_CAP);
    c.close();
    if (got.size() != reply.size()) {
      state.SkipWithError("short reply");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  stop = true;
  server.join();
  ss::cleanup(path);
  ::rmdir(dir.c_str());
}
BENCHMARK(BM_TransportRoundTrip)->UseRealTime();

}  // namespace
