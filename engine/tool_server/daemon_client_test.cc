// The daemon client against a fake daemon on a real socket in a temp folder.
#include "engine/tool_server/daemon_client.h"
#include "engine/tool_server/test_support.h"

#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/_socket_shim/shim_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>

namespace tamberlow::tool_server {
namespace {

using socket_shim::TransportConnection;
using socket_shim::test::OneShotServer;

// Serves one connection at `path`: records the request line and answers
// with `reply` (nothing at all when empty).
class FakeDaemon {
 public:
  FakeDaemon(const std::string& path, std::string reply)
      : server_(path, [this, reply = std::move(reply)](TransportConnection& c) {
          request_ = socket_shim::read_until_newline(c, socket_shim::REPLY_CAP);
          if (!reply.empty()) c.sendall(reply);
        }) {}
  // Valid once the client call has returned and the server has closed.
  const std::string& request() const { return request_; }

 private:
  std::string request_;
  OneShotServer server_;
};

class DaemonClient : public test::ToolServerTest {
 protected:
  void SetUp() override {
    ToolServerTest::SetUp();
    env.set("TAMBERLOW_MEMORY_SOCK", sock);
  }
  tamberlow::testing::TempDir dir;
  std::string sock = dir.file("d.sock");
};

TEST_F(DaemonClient, NoSocketFileMeansUnavailableWithoutConnecting) {
  // Any attempt on a missing path would fail with the platform's own words.
  const Json got = call_server("search", Json{{"query", "x"}});
  EXPECT_EQ(got["error"], "memory server unavailable");
  EXPECT_EQ(got.value("reason", "").rfind("no daemon socket at " + sock + ": no memory daemon runs there", 0), 0u)
      << got;
}

TEST_F(DaemonClient, SocketPathFallsBackToStateDirectory) {
  env.set("TAMBERLOW_MEMORY_SOCK", "");
  env.set("CLAUDE_PROJECT_DIR", dir.path());
  const std::string expected = data_root() + "/memory.sock";
  ASSERT_EQ(_sock_path(), expected);
  std::string line;
  {
    FakeDaemon d(expected, "{\"ok\": true}\n");
    EXPECT_EQ(call_server("ping", Json::object()), Json({{"ok", true}}));
    line = d.request();
  }
  EXPECT_EQ(line, "{\"op\": \"ping\"}\n");
}

// The op goes into a copy of the payload: in place when the payload had one,
// else last; non-ASCII leaves as \u escapes so the line is pure ASCII.
TEST_F(DaemonClient, RequestLineCarriesTheOp) {
  struct Case {
    Json payload;
    std::string op;
    std::string line;
  } cases[] = {
      {Json{{"query", "caf\xC3\xA9 \xF0\x9F\x93\x8C"}, {"limit", 10}}, "search",
       "{\"query\": \"caf\\u00e9 \\ud83d\\udccc\", \"limit\": 10, \"op\": \"search\"}\n"},
      {Json{{"a", 1}, {"op", "forget"}, {"b", nullptr}}, "retrieve", "{\"a\": 1, \"op\": \"retrieve\", \"b\": null}\n"},
      {Json::object(), "briefing", "{\"op\": \"briefing\"}\n"},
  };
  for (const auto& c : cases) {
    const Json before = c.payload;
    std::string line;
    {
      FakeDaemon d(sock, "{\"entries\": []}\n");
      EXPECT_EQ(call_server(c.op, c.payload), Json({{"entries", Json::array()}}));
      line = d.request();
    }
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(c.payload, before);
    ::unlink(sock.c_str());
  }
}

// How the bytes that come back become the result.
TEST_F(DaemonClient, RepliesAsRead) {
  struct Case {
    std::string reply;  // "" closes without a byte
    std::optional<Json> want;  // nullopt: an "error" map
  } cases[] = {
      {"", Json::object()},
      {"  \n", Json::object()},
      {"{\"block\": \"a \xE2\x80\x94 b\", \"n\": 2}\n", Json{{"block", "a \xE2\x80\x94 b"}, {"n", 2}}},
      {"{\"error\": \"models-offline\", \"entries\": []}\n", Json{{"error", "models-offline"}, {"entries", Json::array()}}},
      {"[1, 2]\n", Json::array({1, 2})},
      {"{\"a\": 1}\n{\"b\": 2}\n", std::nullopt},  // two lines: the whole buffer is one text
      {"{\"a\": \"\xFF\"}\n", std::nullopt},        // not UTF-8
      {"{\"a\": ", std::nullopt},                   // cut short by a close
  };
  for (const auto& c : cases) {
    Json got;
    {
      FakeDaemon d(sock, c.reply);
      got = call_server("list", Json::object());
    }
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.reply;
    } else {
      ASSERT_TRUE(got.is_object() && got.size() == 1 && got.contains("error")) << got.dump();
      EXPECT_TRUE(got["error"].is_string());
      EXPECT_NE(got["error"], "memory server unavailable");
    }
    ::unlink(sock.c_str());
  }
}

// Reading goes on past the shim's usual 4 MB and stops at 8,000,000 bytes.
TEST_F(DaemonClient, ReplyCapIsEightMillionBytes) {
  const std::string big(5000000, 'x');
  {
    FakeDaemon d(sock, "{\"block\": \"" + big + "\"}\n");
    EXPECT_EQ(call_server("recall", Json::object()), Json({{"block", big}}));
  }
  ::unlink(sock.c_str());
  // Valid JSON only if read past the cap, and cut wherever the reads end,
  // inside a character of three bytes too: said as too large.
  std::string wide;
  while (wide.size() < 8100000) wide += "\u6f22";
  for (const std::string& text : {std::string(8100000, 'x'), wide}) {
    Json cut;
    {
      FakeDaemon d(sock, "{\"block\": \"" + text + "\"}\n");
      cut = call_server("recall", Json::object());
    }
    EXPECT_EQ(cut, Json({{"error", "reply too large: over 8000000 bytes"}}));
    ::unlink(sock.c_str());
  }
}

// A file nobody listens on (what a killed daemon leaves): no answer, and the
// reason says so rather than the platform's bare words.
TEST_F(DaemonClient, StaleSocketFileIsUnavailableWithItsReason) {
  std::ofstream(sock) << "";  // a file, nobody listening
  Json got = call_server("search", Json::object());
  EXPECT_EQ(got["error"], "memory server unavailable");
  EXPECT_EQ(got.value("reason", "").rfind("nothing listens on the daemon socket " + sock + " (Connection refused)", 0),
            0u)
      << got;
}

TEST(DaemonClientTimeout, AskWaitsLongerUnlessTold) {
  EXPECT_EQ(call_timeout("ask", std::nullopt), 600.0);
  EXPECT_EQ(call_timeout("ask", 5.0), 5.0);
  EXPECT_EQ(call_timeout("search", std::nullopt), 60.0);
  EXPECT_EQ(call_timeout("Ask", std::nullopt), 60.0);
  EXPECT_EQ(call_timeout("retrieve", 0.5), 0.5);
  EXPECT_EQ(call_timeout("ping", std::nullopt), 5.0);
  EXPECT_EQ(call_timeout("ping", 30.0), 30.0);
}

// A socket file that belongs to another user is never talked to.
TEST_F(DaemonClient, RefusesASocketOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the socket file to another user";
  auto srv = socket_shim::listen(sock);
  ASSERT_EQ(::chown(sock.c_str(), 65534, 65534), 0);
  Json got = call_server("search", Json::object());
  ASSERT_TRUE(got.contains("error")) << got.dump();
  EXPECT_FALSE(socket_shim::accept(srv, sock, 0.2).has_value());
}

}  // namespace
}  // namespace tamberlow::tool_server
