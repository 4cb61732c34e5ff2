// The client side of the daemon socket protocol against a real server thread.
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/_socket_shim/shim_test_util.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tamberlow::socket_shim {
namespace {

using base::Json;
using testing::TempDir;

TEST(Request, OneLineOutOneReplyBack) {
  TempDir dir;
  std::string path = dir.file("d.sock");
  std::string seen;
  {
    test::OneShotServer s(path, [&](TransportConnection& c) {
      seen = read_until_newline(c, REPLY_CAP);
      c.sendall("{\"block\": \"a \xE2\x80\x94 b\"}\n");
    });
    Json reply = call(path, Json{{"op", "retrieve"}, {"query", "caf\xC3\xA9\nnext"}}, 5.0);
    EXPECT_EQ(reply["block"], "a \xE2\x80\x94 b");
  }
  // One line: spaced separators, non-ASCII and newlines escaped, then "\n".
  EXPECT_EQ(seen, "{\"op\": \"retrieve\", \"query\": \"caf\\u00e9\\nnext\"}\n");
}

TEST(Request, ReplyInManyPiecesIsPutTogether) {
  TempDir dir;
  std::string path = dir.file("d.sock");
  std::string text(300000, 'w');
  test::OneShotServer s(path, [&](TransportConnection& c) {
    read_until_newline(c, REPLY_CAP);
    std::string line = "{\"block\": \"" + text + "\"}\n";
    for (std::size_t i = 0; i < line.size(); i += 70000) c.sendall(line.substr(i, 70000));
  });
  EXPECT_EQ(call(path, Json{{"op", "ping"}}, 5.0)["block"], text);
}

TEST(Request, ReadingStopsAtTheCap) {
  TempDir dir;
  std::string path = dir.file("d.sock");
  test::OneShotServer s(path, [&](TransportConnection& c) {
    try {
      c.sendall(std::string(1 << 20, 'x'));  // never a newline
    } catch (const OsError&) {
    }
  });
  auto c = connect(path, 5.0);
  std::string buf = read_until_newline(c, 100000);
  EXPECT_GE(buf.size(), 100000u);
  EXPECT_LT(buf.size(), 100000u + RECV_SIZE);
  c.close();
}

TEST(Request, ParsingReplyBuffers) {
  struct Case {
    std::string buf;
    ReplyParse mode;
    std::optional<Json> want;  // nullopt: ReplyError
  } cases[] = {
      {" {\"a\": 1}\n", ReplyParse::kWholeBuffer, Json{{"a", 1}}},
      {"", ReplyParse::kWholeBuffer, Json::object()},
      {" \n ", ReplyParse::kWholeBuffer, Json::object()},
      {"[1]\n", ReplyParse::kWholeBuffer, Json::array({1})},
      {"{}\n{}\n", ReplyParse::kWholeBuffer, std::nullopt},  // a second line spoils the whole buffer
      {"{\"a\": \"\xFF\"}\n", ReplyParse::kWholeBuffer, std::nullopt},
      {"{\"a\": \"cut", ReplyParse::kWholeBuffer, std::nullopt},
      {"{\"a\": 1}\nrest", ReplyParse::kFirstLine, Json{{"a", 1}}},
      {"{\"a\": \"\xFF\"}\n", ReplyParse::kFirstLine, Json{{"a", "\xEF\xBF\xBD"}}},
      {"", ReplyParse::kFirstLine, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.want) {
      EXPECT_EQ(parse_reply(c.buf, c.mode), *c.want) << c.buf;
    } else {
      EXPECT_THROW(parse_reply(c.buf, c.mode), ReplyError) << c.buf;
    }
  }
}

TEST(Request, FireAndForgetHandsOverTheWholeLine) {
  TempDir dir;
  std::string path = dir.file("d.sock");
  std::string seen;
  {
    test::OneShotServer s(path, [&](TransportConnection& c) {
      // Fire-and-forget ends with a half-close: reading to the end works.
      seen = test::read_all(c);
      c.sendall("{\"added\": 1}\n");
    });
    send_only(path, Json{{"op", "extract"}, {"transcript", std::string(200000, 't')}}, 5.0);
  }
  EXPECT_EQ(seen, request_line(Json{{"op", "extract"}, {"transcript", std::string(200000, 't')}}));
}

// A daemon that refuses a request before it has read all of it answers and
// closes: the client's send then meets the close, and the answer sent
// before it is what the call returns; a close with no answer stays the
// send's failure. The line is far larger than the socket's buffers, so the
// send is always still under way when the daemon closes.
TEST(Request, AnAnswerGivenBeforeTheWholeLineWasReadIsRead) {
  struct Case {
    const char* answer;  // "" : closes without one
    bool whole_line;
  } cases[] = {{"{\"error\": \"timed out\"}\n", false},
               {"{\"error\": \"timed out\"}\n", true},
               {"", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.answer) + (k.whole_line ? " whole line" : ""));
    TempDir dir;
    const std::string path = dir.file("d.sock");
    test::OneShotServer s(path, [&](TransportConnection& c) {
      c.recv(RECV_SIZE);  // some of the line, never all of it
      if (*k.answer != '\0') c.sendall(k.answer);
      c.close();
    });
    const Json req{{"op", "remember"}, {"text", std::string(REQUEST_CAP - 100, 't')}};
    CallOptions opts;
    opts.whole_line = k.whole_line;
    if (*k.answer == '\0') {
      EXPECT_THROW(call(path, req, 60.0, opts), OsError);
    } else {
      EXPECT_EQ(call(path, req, 60.0, opts), (Json{{"error", "timed out"}}));
    }
  }
}

TEST(Request, FailuresSurfaceAsOsErrors) {
  TempDir dir;
  EXPECT_THROW(call(dir.file("none.sock"), Json{{"op", "ping"}}, 1.0), OsError);
  EXPECT_THROW(send_only(dir.file("none.sock"), Json{{"op", "extract"}}, 1.0), OsError);

  // A daemon that never answers: the client's time-out ends the wait.
  std::string path = dir.file("d.sock");
  test::OneShotServer s(path, [&](TransportConnection& c) {
    c.settimeout(120.0);
    test::read_all(c);  // until the client gives up
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(call(path, Json{{"op", "ping"}}, 0.3), OsError);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));  // long before the server gives up
}

}  // namespace
}  // namespace tamberlow::socket_shim
