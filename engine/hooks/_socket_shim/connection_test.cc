// Stream operations over real Unix-domain sockets.
#include "engine/hooks/_socket_shim/shim_test_util.h"
#include "engine/hooks/_socket_shim/socket_shim.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace tamberlow::socket_shim {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A connected client/server pair over a real socket file.
struct Pair {
  // The order of these members matters, as they are initialised from top to bottom: the path needs
  // the folder, the client needs a listening server, and take() needs a client already waiting.
  // They are destroyed in reverse, so the sockets go before the folder.
  TempDir dir;
  std::string path = dir.file("d.sock");
  TransportServer srv = listen(path);
  TransportConnection client;
  TransportConnection server;

  explicit Pair(double timeout = 5.0) : client(connect(path, timeout)), server(take()) {}
  TransportConnection take() {
    auto c = accept(srv, path, 5.0);
    // Throwing from the initialiser ends the test here, before it can use a stream that does not
    // exist.
    if (!c) throw std::runtime_error("no connection");
    return *c;
  }
};

TEST(Connection, RoundTripCarriesTimeoutsFromTheStart) {
  Pair p(1.5);
  EXPECT_EQ(p.client.gettimeout(), 1.5);
  EXPECT_EQ(p.server.gettimeout(), std::nullopt);  // accepted streams wait without limit
  EXPECT_EQ(connect(p.path).gettimeout(), DEFAULT_CONNECT_TIMEOUT);

  // A stream keeps no message boundaries, so the 200 bytes may come in several pieces and are
  // gathered until complete.
  std::string request(200, 'q');
  p.client.sendall(request);
  std::string got;
  while (got.size() < request.size()) got += p.server.recv(65536);
  EXPECT_EQ(got, request);
  p.server.sendall("reply\n");
  p.server.close();
  EXPECT_EQ(test::read_all(p.client), "reply\n");
  EXPECT_EQ(p.client.recv(10), "");  // and stays at the end
}

TEST(Connection, LargeTransfersArriveWhole) {
  Pair p;
  std::string big(3'000'000, 'x');
  // Marks every 997th byte with a changing letter ('a' at 0, 'j' at 997, 's' at 1994), so that
  // lost or shifted blocks show up in the comparison.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  // The sender needs its own thread: once the socket buffer is full, sendall waits for the reader,
  // and on a single thread it would run into the 5-second limit.
  auto sent = std::async(std::launch::async, [&] {
    p.client.sendall(big);
    // Ends the stream, which is what lets the reader know that nothing more will come.
    p.client.shutdown(SHUT_WR);
  });
  EXPECT_EQ(test::read_all(p.server), big);
  // Rethrows here whatever failed on the sending thread.
  sent.get();
}

TEST(Connection, ReceiveTimeOutIsAnErrorNotAnEmptyRead) {
  Pair p(0.2);
  auto t0 = Clock::now();
  try {
    p.client.recv(65536);
    FAIL() << "recv returned instead of timing out";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ETIMEDOUT);
    EXPECT_STREQ(e.what(), "timed out");
  }
  // The lower bound holds because poll's milliseconds are rounded up and an early wake-up polls
  // again.
  EXPECT_GE(seconds_since(t0), 0.2);
  EXPECT_LT(seconds_since(t0), 30.0);  // not waiting for good

  // Set on one thread, obeyed on another; data that arrives in time is read.
  p.server.settimeout(0.1);
  auto t1 = Clock::now();
  // get() brings the exception over from the other thread.
  EXPECT_THROW(std::async(std::launch::async, [&] { return p.server.recv(1); }).get(), OsError);
  EXPECT_LT(seconds_since(t1), 30.0);
  p.client.sendall("z");
  // A timed-out receive consumes nothing and leaves the stream usable.
  EXPECT_EQ(p.server.recv(1), "z");
  // The value is checked before it is stored, so the 0.1 set earlier stays in force.
  EXPECT_THROW(p.server.settimeout(-1.0), OsError);
}

TEST(Connection, HalfCloseDeliversPendingBytesThenEndKeepingTheOtherDirection) {
  Pair p;
  p.client.sendall("{\"op\": \"extract\"}");  // no trailing newline
  // Ends the client's sending direction alone; the reply below still arrives.
  p.client.shutdown(SHUT_WR);
  EXPECT_EQ(test::read_all(p.server), "{\"op\": \"extract\"}");
  p.server.sendall("{}\n");
  EXPECT_EQ(p.client.recv(100), "{}\n");
  EXPECT_THROW(p.client.sendall("more"), OsError);
}

TEST(Connection, BlockedReceiveEndsWhenAnotherThreadCloses) {
  Pair p;
  p.server.settimeout(std::nullopt);
  std::promise<void> entered;
  auto watcher = std::async(std::launch::async, [&]() -> std::string {
    entered.set_value();
    try {
      return p.server.recv(1);  // blocks: the client sends nothing
    } catch (const OsError&) {
      return "<error>";
    }
  });
  entered.get_future().wait();
  // Gives the other thread time to block in the receive. Should it be late, recv finds the stream
  // closed and throws, which the check below accepts too.
  std::this_thread::sleep_for(50ms);
  // With a receive under way, close shuts the socket down to wake it and leaves the release of the
  // descriptor to that receive.
  p.server.close();
  ASSERT_EQ(watcher.wait_for(5s), std::future_status::ready) << "receive still blocked after close";
  std::string r = watcher.get();
  EXPECT_TRUE(r.empty() || r == "<error>") << r;

  // A new stream that may reuse the descriptor number is untouched.
  int sv[2];
  // New descriptors take the lowest free number, so one of these may get the number just released.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Owns sv[0] from here on, while sv[1] stays with the test and is closed by hand.
  TransportConnection fresh(sv[0], 1.0);
  ASSERT_EQ(::write(sv[1], "k", 1), 1);
  EXPECT_EQ(fresh.recv(1), "k");
  ::close(sv[1]);
}

TEST(Connection, SendToAGonePeerFailsWithoutSigpipe) {
  auto old = std::signal(SIGPIPE, SIG_DFL);  // a raised SIGPIPE would end this test program
  Pair p;
  p.client.close();
  std::string big(1 << 20, 'x');
  // The send flags, or the socket option where the flag is missing, turn the signal into an error
  // code, which sendall throws.
  EXPECT_THROW(p.server.sendall(big), OsError);
  std::signal(SIGPIPE, old);
}

TEST(Connection, UseAfterCloseIsAnOsError) {
  Pair p;
  p.client.close();
  p.client.close();  // harmless
  EXPECT_TRUE(p.client.closed());
  EXPECT_EQ(p.client.native_handle(), -1);
  // Each operation registers its use of the stream first, and that step refuses a closed stream
  // with EBADF before any system call.
  for (auto op : std::initializer_list<std::function<void()>>{
           [&] { p.client.sendall("x"); }, [&] { p.client.recv(1); }, [&] { p.client.shutdown(SHUT_WR); }}) {
    try {
      op();
      ADD_FAILURE() << "operation after close succeeded";
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), EBADF);
    }
  }
  // The peer sees the end of the stream.
  EXPECT_EQ(p.server.recv(1), "");
}

TEST(Connection, DroppingTheLastCopyReleasesTheStream) {
  Pair p;
  {
    // Copies share one state, and the descriptor is closed when the last of them goes.
    TransportConnection copy = p.client;
    // Drops the client's share by putting a stream without a descriptor in its place. The copy
    // must still be able to send, and the end of the block then closes the socket, so the peer
    // reads "a" followed by the end.
    p.client = TransportConnection(-1, std::nullopt);
    copy.sendall("a");
  }
  EXPECT_EQ(test::read_all(p.server), "a");
}

}  // namespace
}  // namespace tamberlow::socket_shim
