// Connection handling and the accept loop, in-process over real sockets.
#include "engine/hooks/recall_daemon/daemon/connection.h"

#include "engine/base/json_text.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/recall_daemon/daemon/router.h"
#include "engine/hooks/recall_daemon/daemon/server.h"
#include "engine/testing/stderr_capture.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <future>
#include <system_error>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <vector>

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

// The connection time-out and reply rate a test sets, restored on every path.
struct ConnTimes {
  ConnTimes(double timeout_sec, double reply_bytes_per_sec) {
    set_conn_timeout_for_test(timeout_sec);
    set_reply_rate_for_test(reply_bytes_per_sec);
  }
  ~ConnTimes() {
    set_conn_timeout_for_test(std::nullopt);
    set_reply_rate_for_test(std::nullopt);
  }
  ConnTimes(const ConnTimes&) = delete;
  ConnTimes& operator=(const ConnTimes&) = delete;
};

// A thread of the daemon's side, joined on every path: a test that fails
// part way first runs `unblock` (closing the client's side, say), so a
// handler sending to it or a watcher receiving from it returns at once
// rather than the program aborting on a thread left running.
class JoinedThread {
 public:
  JoinedThread(std::function<void()> body, std::function<void()> unblock)
      : unblock_(std::move(unblock)), thread_(std::move(body)) {}
  ~JoinedThread() {
    if (!thread_.joinable()) return;
    unblock_();
    thread_.join();
  }
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  void join() { thread_.join(); }

 private:
  std::function<void()> unblock_;
  std::thread thread_;
};

// Closes the client's side of `p`, for a JoinedThread.
std::function<void()> close_client(Pair& p) {
  return [&p] { p.client.close(); };
}

// Bytes that have arrived on `c` and wait to be read.
int unread(const ss::TransportConnection& c) {
  int n = -1;
  return ::ioctl(c.native_handle(), FIONREAD, &n) == 0 ? n : -1;
}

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

// CPU seconds the calling thread has used: a busy machine does not stretch
// them, nor does a sanitizer change one call's share against another's.
double thread_cpu_sec() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// 200,000 keys in 2.2 MB fit the size cap; parsing them would take tens of
// seconds (each key is checked against those before it), so the width is
// refused first, in linear time: in a few times the CPU time that decoding
// as many names in one array takes, which is linear (a check of each key
// against the others would take thousands of times more). Commas inside
// strings and arrays count for nothing.
TEST(DecodeRequest, RefusesAnObjectOfTooManyMembersQuickly) {
  std::string wide = "{\"op\": \"ping\"";
  std::string flat = "{\"op\": \"ping\", \"list\": [\"\"";
  for (int i = 0; i < 200000; ++i) {
    fmt::format_to(std::back_inserter(wide), ", \"k{}\": 1", i);
    fmt::format_to(std::back_inserter(flat), ", \"k{}\"", i);
  }
  wide += "}";
  flat += "]}";
  double start = thread_cpu_sec();
  EXPECT_EQ(decode_request(flat)["list"].size(), 200001u);
  const double linear = thread_cpu_sec() - start;
  start = thread_cpu_sec();
  try {
    decode_request(wide);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "request has an object of more than 10000 members");
  }
  EXPECT_LT(thread_cpu_sec() - start, 4 * linear);

  std::string at_cap = "{\"op\": \"ping\", \"list\": [0";
  for (int i = 0; i < 20000; ++i) at_cap += ", 1";
  at_cap += "], \"text\": \"";
  for (int i = 0; i < 20000; ++i) at_cap += ",";
  at_cap += "\"";
  for (int i = 4; i <= 10000; ++i) at_cap += ", \"k" + std::to_string(i) + "\": {\"a\": 1, \"b\": 2}";
  at_cap += "}";
  EXPECT_EQ(decode_request(at_cap).size(), 10000u);
}

TEST(WatchDisconnect, SetsTheEventWhenTheClientHangsUp) {
  Pair p;
  CancelEvent ev;
  JoinedThread watcher([&] { _watch_disconnect(p.server, ev); }, close_client(p));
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
  tamberlow::testing::TempDir empty_project;
  auto done = std::async(std::launch::async, [&] { _handle_conn(p.server, engine); });
  p.client.sendall(ss::request_line({{"op", "ask"}, {"root", empty_project.path()}, {"question", "q"}}));
  EXPECT_EQ(ss::read_until_newline(p.client, ss::REPLY_CAP),
            "{\"error\": \"no-context\", \"hint\": \"memory is empty for this project\"}\n");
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

// An "extract" is answered by the queue's worker once the work before it is
// done, and answered at once with the refusal when the queue is full; either
// way its tool calls are in the ledger as soon as its request is read.
TEST(HandleConn, AnExtractWaitsForTheQueueAndIsRefusedWhenItIsFull) {
  tamberlow::testing::TempDir project;
  MemoryEngine engine;
  WorkQueue queue({.workers = 1, .max_jobs = 1, .max_bytes = 1 << 20});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(queue.submit([released] { released.wait(); }, 0));  // the worker is busy
  ASSERT_TRUE(tamberlow::testing::wait_until([&] { return queue.busy() == 1; }, 10.0));

  const std::string ledger = event_journal::ledger_path(entry_vault::scope_dir(project.path(), "", "channel"));
  auto extract = [&](const std::string& tid) {
    const std::string turn = event_journal::test_lines::call(tid, "Bash", {{"command", "make " + tid}});
    return ss::request_line({{"op", "extract"}, {"ws", ""}, {"root", project.path()}, {"transcript", turn}});
  };
  Pair waits, refused;
  JoinedThread first([&] { _handle_conn(waits.server, engine, {}, {}, queue); }, close_client(waits));
  waits.client.sendall(extract("toolu_w"));
  first.join();  // the connection's thread is free while its work waits
  EXPECT_EQ(queue.waiting(), 1u);
  EXPECT_FALSE(waits.server.closed());

  tamberlow::testing::StderrCapture err;
  refused.client.sendall(extract("toolu_r"));
  _handle_conn(refused.server, engine, {}, {}, queue);
  EXPECT_EQ(ss::read_until_newline(refused.client, ss::REPLY_CAP),
            "{\"error\": \"extraction queue full: 1 requests or 1 MB waiting already; try again later\"}\n");
  EXPECT_EQ(err.text(), "tamberlow-memory: extraction queue full: 1 requests or 1 MB waiting already; try again later\n");
  std::vector<std::string> tids;
  for (const Json& e : tamberlow::testing::read_json_lines(ledger)) tids.push_back(e.value("tid", ""));
  EXPECT_EQ(tids, (std::vector<std::string>{"toolu_w", "toolu_r"}));

  release.set_value();
  waits.client.settimeout(30.0);
  const Json reply = base::parse_json(ss::read_until_newline(waits.client, ss::REPLY_CAP)).value_or(Json());
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(waits.client.recv(16), "");  // and closed
  EXPECT_EQ(tamberlow::testing::read_json_lines(ledger).size(), 2u);  // captured once
}

// A reply is given time in proportion to its size: a client that pauses
// for longer than the connection time-out while a long reply waits gets it
// whole; one that never reads has it cut, and the cut is logged. The reply
// is long and its request short: the request sits whole in the socket
// before the daemon's side starts, so its read never races the time-out,
// and the pause is counted from the reply's first bytes.
TEST(HandleConn, ALongReplyWaitsForAPausingClientAndACutIsLogged) {
  tamberlow::testing::TempDir project;
  MemoryEngine engine;
  // A memory of 700 KB, far more than the socket holds unread: `get` gives
  // its whole text.
  Json entry = entry_vault::new_entry(std::string(700000, 'q'), "semantic");
  ASSERT_TRUE(entry_vault::append_entry(entry_vault::jsonl_path(entry_vault::project_memory_dir(project.path())), entry));
  const Json get = {{"op", "get"}, {"root", project.path()}, {"id", entry["id"]}};
  const std::string expected = reply_line(route(engine, get));
  ASSERT_GT(expected.size(), 700000u);
  {
    // The reply's own time is a minute, far past the pause.
    ConnTimes times(CONN_TIMEOUT_SEC, static_cast<double>(expected.size()) / 60.0);
    Pair p;
    p.client.sendall(ss::request_line(get));
    JoinedThread handler([&] { _handle_conn(p.server, engine); }, close_client(p));
    ASSERT_TRUE(tamberlow::testing::wait_until([&] { return unread(p.client) > 0; }, 60.0));
    std::this_thread::sleep_for(std::chrono::duration<double>(CONN_TIMEOUT_SEC + 0.5));  // the client's pause
    p.client.settimeout(60.0);
    std::string got;
    while (true) {
      const std::string chunk = p.client.recv(ss::RECV_SIZE);
      if (chunk.empty()) break;
      got += chunk;
    }
    handler.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  }
  // No time of its own for the reply: it is cut once the time-out is up.
  ConnTimes times(CONN_TIMEOUT_SEC, 1e12);
  Pair p;
  tamberlow::testing::StderrCapture err;
  p.client.sendall(ss::request_line(get));
  JoinedThread handler([&] { _handle_conn(p.server, engine); }, close_client(p));
  handler.join();  // once the reply's time is up
  EXPECT_EQ(err.text(), "tamberlow-memory: reply of " + std::to_string(expected.size()) +
                            " bytes cut short: the client stopped reading\n");
}

// The accept loop over a scripted acceptor: running short of descriptors
// pauses it, "no connection" is skipped, a connection whose thread cannot
// be started is closed with one log line, and any other accept error ends
// the loop.
TEST(AcceptLoop, GoesOnAfterShortagesAndFailedThreadsAndEndsOnOtherErrors) {
  Pair p;
  Pair q;
  MemoryEngine engine;
  std::vector<std::function<std::optional<ss::TransportConnection>()>> script = {
      [] () -> std::optional<ss::TransportConnection> { throw ss::OsError(EMFILE, "Too many open files"); },
      [] () -> std::optional<ss::TransportConnection> { throw ss::OsError(EMFILE, "Too many open files"); },
      [] { return std::optional<ss::TransportConnection>(); },
      [&] { return std::optional<ss::TransportConnection>(p.server); },
      [&] { return std::optional<ss::TransportConnection>(q.server); },
      [] () -> std::optional<ss::TransportConnection> { throw ss::OsError(EBADF, "Bad file descriptor"); },
  };
  std::size_t next = 0;
  int started = 0;
  // As the daemon's connection threads, but joined before the engine goes.
  std::vector<std::thread> threads;
  auto starter = [&](ss::TransportConnection conn, MemoryEngine& e, ActivityHold hold, ActivityHold reading) {
    if (++started == 1) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    threads.emplace_back(serve_connection, conn, std::ref(e), std::move(hold), std::move(reading));
  };
  tamberlow::testing::StderrCapture err;
  Activity activity;
  accept_loop([&] { return script.at(next++)(); }, engine, starter, activity);
  EXPECT_EQ(next, script.size());

  EXPECT_TRUE(p.server.closed());  // closed without a reply
  EXPECT_EQ(p.client.recv(16), "");
  q.client.sendall("{\"op\": \"ping\"}\n");
  EXPECT_EQ(base::parse_json(ss::read_until_newline(q.client, ss::REPLY_CAP)).value_or(Json())["ok"], true);
  EXPECT_EQ(err.text(),
            "tamberlow-memory: accept failed: Too many open files (retrying)\n"
            "tamberlow-memory: cannot start a connection thread: no thread: Resource temporarily unavailable\n");
  // The connection whose thread never started holds no place.
  EXPECT_TRUE(activity.wait_idle(5.0));
  for (std::thread& t : threads) t.join();
}

// While the most connections allowed read their request, the loop accepts
// nothing (one log line for the wait): the next client waits in the listen
// queue and is accepted, never closed, as soon as one of them has read its
// request. A stop ends the loop once the listen queue is empty.
TEST(AcceptLoop, WaitsWhileTheReadersAreManyAndEndsOnAStop) {
  Pair slow, next;
  MemoryEngine engine;
  Activity activity(1);
  std::vector<ActivityHold> served;
  ActivityHold reading;
  std::atomic<int> accepts{0};
  auto acceptor = [&]() -> std::optional<ss::TransportConnection> {
    switch (accepts++) {
      case 0:
        return slow.server;
      case 1:
        return next.server;
      default:
        activity.stop();
        return std::nullopt;
    }
  };
  auto starter = [&](ss::TransportConnection, MemoryEngine&, ActivityHold hold, ActivityHold r) {
    // The first one goes on reading; the second has read its request at once.
    if (served.empty()) reading = std::move(r);
    served.push_back(std::move(hold));
  };
  tamberlow::testing::StderrCapture err;
  JoinedThread loop([&] { accept_loop(acceptor, engine, starter, activity); }, [&] {
    activity.stop();
    reading.reset();
  });
  // The first connection reads on: the loop does not accept the second.
  ASSERT_TRUE(tamberlow::testing::wait_until([&] { return err.text().find("new ones wait") != std::string::npos; },
                                             10.0));
  EXPECT_EQ(accepts.load(), 1);
  EXPECT_EQ(activity.reading(), 1);
  reading.reset();  // its request is read
  loop.join();
  EXPECT_EQ(accepts.load(), 4);  // the stop looked at the queue once more
  EXPECT_FALSE(slow.server.closed());
  EXPECT_FALSE(next.server.closed());
  EXPECT_EQ(err.text(), "tamberlow-memory: 1 connections reading their request: new ones wait\n");
  EXPECT_EQ(activity.connections(), 2);
  EXPECT_FALSE(activity.wait_idle(0.05));
  served.clear();
  EXPECT_TRUE(activity.wait_idle(5.0));
  EXPECT_FALSE(activity.enter_pass());  // stopping: nothing new
}

}  // namespace
}  // namespace tamberlow::recall_daemon
