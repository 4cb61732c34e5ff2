// Connection handling and the accept loop, in-process over real sockets.
#include "engine/hooks/recall_daemon/daemon/connection.h"

#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/recall_daemon/daemon/server.h"
#include "engine/testing/stderr_capture.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <future>
#include <system_error>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>

namespace tamberlow::recall_daemon {
namespace {

namespace ss = socket_shim;
using namespace std::chrono_literals;

// A listening socket with one connected client and the daemon's side of it.
struct Pair {
  tamberlow::testing::TempDir dir;
  std::string path = dir.file("t.sock");
  ss::TransportServer srv = ss::listen(path);
  ss::TransportConnection client = ss::connect(path, 10.0);
  ss::TransportConnection server = *ss::accept(srv, path, 10.0);
};

TEST(ReplyLine, KeepsNonAsciiAndReplacesInvalidUtf8) {
  EXPECT_EQ(reply_line(Json{{"error", "a\xE2\x80\x94z"}}), "{\"error\": \"a\xE2\x80\x94z\"}\n");
  EXPECT_EQ(reply_line(Json{{"error", "bad \xFF\xFE"}}), "{\"error\": \"bad \xEF\xBF\xBD\xEF\xBF\xBD\"}\n");
  EXPECT_EQ(reply_line(Json{{"n", 1.0}, {"l", Json::array({nullptr, true})}}), "{\"n\": 1.0, \"l\": [null, true]}\n");
}

TEST(DecodeRequest, ObjectsOnly) {
  EXPECT_EQ(decode_request(" {\"op\": \"ping\"}\n"), Json({{"op", "ping"}}));
  EXPECT_EQ(decode_request("\n"), Json::object());
  for (std::string_view bad : {"[]", "1", "{\"op\": \"ping\"}\n{}", "{\"op\":", "\xC3(", "{\"a\": NaN}"}) {
    EXPECT_THROW(decode_request(bad), std::runtime_error) << bad;
  }
}

TEST(WatchDisconnect, SetsTheEventWhenTheClientHangsUp) {
  Pair p;
  CancelEvent ev;
  std::thread watcher([&] { _watch_disconnect(p.server, ev); });
  p.client.sendall("still here");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ev.is_set());
  p.client.shutdown(SHUT_WR);
  watcher.join();
  EXPECT_TRUE(ev.is_set());
}

// An "ask" client keeps its sending side open until the reply arrives; the
// handler must still finish, having woken and joined its watcher.
TEST(HandleConn, AskConnectionEndsWhileTheClientKeepsItsSideOpen) {
  Pair p;
  MemoryEngine engine;
  auto done = std::async(std::launch::async, [&] { _handle_conn(p.server, engine); });
  p.client.sendall("{\"op\": \"ask\", \"question\": \"q\"}\n");
  EXPECT_EQ(ss::read_until_newline(p.client, ss::REPLY_CAP), "{\"error\": \"not available yet: ask\"}\n");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(p.server.closed());
  EXPECT_EQ(p.client.recv(16), "");  // the daemon closed its side
}

TEST(HandleConn, AnswersAFailedReceiveAndCloses) {
  Pair p;
  MemoryEngine engine;
  p.client.sendall("{\"op\": \"ping\"");  // no "\n", no half-close: the receive times out
  const auto start = std::chrono::steady_clock::now();
  _handle_conn(p.server, engine);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_EQ(ss::read_until_newline(p.client, ss::REPLY_CAP), "{\"error\": \"timed out\"}\n");
  EXPECT_TRUE(p.server.closed());
}

// A connection whose thread cannot be started is closed with one log line,
// and the loop goes on accepting.
TEST(AcceptLoop, AFailedConnectionThreadDoesNotEndTheServer) {
  tamberlow::testing::TempDir dir;
  const std::string path = dir.file("d.sock");
  // The loop runs for the rest of the test program (nothing in it can wake
  // a blocked accept), so what it uses is never freed.
  auto* srv = new ss::TransportServer(ss::listen(path));
  auto* engine = new MemoryEngine;
  auto* started = new std::atomic<int>(0);
  ConnectionStarter starter = [started](ss::TransportConnection conn, MemoryEngine& e) {
    if (++*started == 1) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    start_connection_thread(conn, e);
  };
  tamberlow::testing::StderrCapture err;
  std::thread([=] { accept_loop(*srv, path, *engine, starter); }).detach();

  ss::TransportConnection first = ss::connect(path, 10.0);
  first.sendall("{\"op\": \"ping\"}\n");
  // Closed without a reply (reset, since the request was never read).
  std::string got = "?";
  try {
    got = first.recv(16);
  } catch (const ss::OsError& e) {
    got = "";
  }
  EXPECT_EQ(got, "");
  first.close();
  EXPECT_EQ(ss::call(path, Json{{"op", "ping"}}, 10.0)["ok"], true);
  EXPECT_EQ(err.text(), "tamberlow-memory: cannot start a connection thread: no thread: "
                        "Resource temporarily unavailable\n");
}

}  // namespace
}  // namespace tamberlow::recall_daemon
