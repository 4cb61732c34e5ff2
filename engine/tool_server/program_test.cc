// The protocol through the real program's standard input and output, with a
// daemon stand-in on a real socket where a tool call needs one.
#include "engine/tool_server/program_test_support.h"

#include "engine/base/json_text.h"
#include "engine/hooks/prompt_hook/fake_daemon.h"
#include "engine/tool_server/instructions.h"
#include "engine/tool_server/tool_catalogue.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace tamberlow::tool_server::test {
namespace {

using prompt_hook::test::FakeDaemon;

const std::string kMethodNotFound = R"("error": {"code": -32601, "message": "method not found"}})";

class ToolServerProgram : public ProgramTest {};

// Lines that must produce nothing, around requests that must each produce
// exactly one line, in order.
TEST_F(ToolServerProgram, AnswersOnlyWhatDeservesAnAnswer) {
  const std::string input = std::string("\n") +  //
                            "   \t \n" +           //
                            "{not json\n" +        //
                            "[1, 2]\n" +           // valid JSON, but no message
                            "\"text\"\n" +         //
                            "5\n" +                //
                            request(1, "initialize", Json{{"protocolVersion", "2099-01-01"}}) +
                            R"({"jsonrpc": "2.0", "method": "notifications/initialized"})" "\n"
                            R"({"id": 2, "method": "notifications/initialized"})" "\n"
                            R"({"id": 3, "method": "initialized"})" "\n"
                            R"({"id": 7, "method": "ping"})" "\n"
                            R"({"id": "s"})" "\n"                          // no method
                            R"({"id": null, "method": "Tools/List"})" "\n"  // case matters
                            R"({"id": 8, "method": 5})" "\n"
                            R"({"method": "ping"})" "\n"  // no id: nothing
                            "{\"id\": 10,\n\"method\": \"tools/list\"}\n" +  // spread over two lines
                            request(9, "tools/list", Json{{"cursor", "x"}}) +
                            request(11, "tools/call") +
                            request(12, "tools/call", Json{{"name", "nope"}}) +
                            request(13, "tools/call", Json::array({1})) +
                            request(14, "tools/call", Json{{"name", Json{{"a", 1}}}}) +
                            request(15, "tools/call", Json{{"name", "nop\xE2\x80\x94" "e"}}) +
                            // No daemon socket: the daemon client's error, as a result.
                            request(16, "tools/call", Json{{"name", "search"}, {"arguments", "x"}}) +
                            R"({"id": 17, "method": "tools/list"})";  // last line without "\n"

  const auto r = run(input);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto out = replies(r.out);
  ASSERT_EQ(out.size(), 13u) << r.out;

  const Json& init = out[0];
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["capabilities"], Json({{"tools", Json::object()}}));
  EXPECT_EQ(init["result"]["serverInfo"], Json({{"name", "tamberlow-memory"}, {"version", "0.1.0"}}));
  EXPECT_EQ(init["result"]["instructions"], std::string(INSTRUCTIONS_BASE) + std::string(AUTO_CAPTURE_TAIL));
  std::vector<std::string> keys;
  for (const auto& [k, v] : init["result"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "capabilities", "instructions", "serverInfo"}));

  // The raw lines of the error replies, key order and spacing included.
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < r.out.size();) {
    const std::size_t nl = r.out.find('\n', start);
    lines.push_back(r.out.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(lines[1], R"({"jsonrpc": "2.0", "id": 7, )" + kMethodNotFound);
  EXPECT_EQ(lines[2], R"({"jsonrpc": "2.0", "id": "s", )" + kMethodNotFound);
  EXPECT_EQ(lines[3], R"({"jsonrpc": "2.0", "id": null, )" + kMethodNotFound);
  EXPECT_EQ(lines[4], R"({"jsonrpc": "2.0", "id": 8, )" + kMethodNotFound);

  EXPECT_EQ(out[5]["id"], 9);
  EXPECT_EQ(out[5]["result"], Json({{"tools", TOOLS()}}));
  ASSERT_EQ(out[5]["result"]["tools"].size(), 21u);

  const struct {
    std::size_t at;
    Json id;
    std::string text;
  } unknown[] = {
      {6, 11, "unknown tool: "},
      {7, 12, "unknown tool: nope"},
      {8, 13, "unknown tool: "},
      {9, 14, "unknown tool: {'a': 1}"},
      {10, 15, "unknown tool: nop\xE2\x80\x94" "e"},
  };
  for (const auto& u : unknown) {
    SCOPED_TRACE(u.text);
    EXPECT_EQ(out[u.at], Json({{"jsonrpc", "2.0"},
                               {"id", u.id},
                               {"result", {{"content", Json::array({{{"type", "text"}, {"text", u.text}}})},
                                           {"isError", true}}}}));
  }
  // Non-ASCII leaves as an escape, never as raw bytes.
  EXPECT_NE(lines[10].find(R"(nop\u2014e)"), std::string::npos) << lines[10];
  for (char c : r.out) ASSERT_EQ(static_cast<unsigned char>(c) & 0x80, 0) << "raw non-ASCII on the wire";

  EXPECT_TRUE(result_is_error(out[11]));
  const auto unavailable = base::parse_json(result_text(out[11]));
  ASSERT_TRUE(unavailable.has_value()) << result_text(out[11]);
  EXPECT_EQ((*unavailable)["error"], "memory server unavailable");
  EXPECT_EQ((*unavailable).value("reason", "").rfind("no daemon socket at " + sock + ": ", 0), 0u) << *unavailable;
  EXPECT_EQ(out[12]["id"], 17);
  EXPECT_EQ(out[12]["result"], Json({{"tools", TOOLS()}}));
}

TEST_F(ToolServerProgram, EndOfInputEndsQuietly) {
  const auto r = run("");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// What each tool call sends: the op, the agent's arguments as given, the
// key move of recall and the defaults; and which results get the footer.
TEST_F(ToolServerProgram, ToolCallsReachTheDaemonShaped) {
  FakeDaemon daemon(sock, "{\"note\": \"done \xE2\x80\x94 ok\", \"n\": 2}\n");
  const std::string project = dir.file("project");
  std::filesystem::create_directories(project);
  vars["CLAUDE_PROJECT_DIR"] = "";  // empty: the working folder is the root

  const Json facts = Json::array({{{"text", "a"}}});
  const std::string input =
      tool_call(1, "recall", Json{{"query", "q"}, {"context", "c"}, {"x", 1}}) +
      tool_call(2, "search", Json{{"query", "s"}}) +
      tool_call(3, "search", Json{{"query", "s"}, {"limit", 3}, {"root", "/given"}}) +
      tool_call(4, "search", Json{{"limit", nullptr}, {"ws", ""}}) +
      tool_call(5, "remember_batch", Json{{"facts", facts}}) +
      tool_call(6, "list", Json{{"verbose", false}}) +
      tool_call(7, "events", Json{{"verbose", true}}) +
      tool_call(8, "remember", Json{{"text", "t"}}) +
      // No id: the daemon is asked all the same, and nothing is written.
      R"({"method": "tools/call", "params": {"name": "forget", "arguments": {"id": "m1"}}})" "\n";

  const auto r = run(input, TOOL_SERVER_BIN, project);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto out = replies(r.out);
  ASSERT_EQ(out.size(), 8u) << r.out;

  std::vector<Json> sent;
  for (const auto& line : daemon.requests()) sent.push_back(*base::parse_json(line));
  const Json expected[] = {
      {{"query", "c"}, {"x", 1}, {"ws", ""}, {"root", project}, {"op", "retrieve"}},
      {{"query", "s"}, {"limit", 10}, {"ws", ""}, {"root", project}, {"op", "search"}},
      {{"query", "s"}, {"limit", 3}, {"root", "/given"}, {"ws", ""}, {"op", "search"}},
      {{"limit", nullptr}, {"ws", ""}, {"root", project}, {"op", "search"}},
      {{"facts", facts}, {"ws", ""}, {"root", project}, {"op", "remember"}},
      {{"verbose", false}, {"limit", 25}, {"ws", ""}, {"root", project}, {"op", "list"}},
      {{"verbose", true}, {"limit", 25}, {"ws", ""}, {"root", project}, {"op", "events"}},
      {{"text", "t"}, {"ws", ""}, {"root", project}, {"op", "remember"}},
      {{"id", "m1"}, {"ws", ""}, {"root", project}, {"op", "forget"}},
  };
  ASSERT_EQ(sent.size(), std::size(expected));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(base::dump_spaced(sent[i]), base::dump_spaced(expected[i])) << "request " << i;
  }

  for (const auto& reply : out) EXPECT_FALSE(result_is_error(reply)) << reply;
  // Footer: recall and list (verbose false) have one; events (verbose
  // true) and remember never do.
  const std::string shown = "{\"note\": \"done \xE2\x80\x94 ok\", \"n\": 2}";
  const std::string footer_start = "\n\xE2\x80\x94 2 results \xC2\xB7 ~";
  EXPECT_TRUE(result_text(out[0]).starts_with(shown + footer_start)) << result_text(out[0]);
  EXPECT_TRUE(result_text(out[5]).starts_with(shown + footer_start)) << result_text(out[5]);
  EXPECT_EQ(result_text(out[6]), shown);
  EXPECT_EQ(result_text(out[7]), shown);
}

TEST_F(ToolServerProgram, WorkspaceAndProjectComeFromTheEnvironment) {
  FakeDaemon daemon(sock, "{\"ok\": true}\n");
  vars["TAMBERLOW_WORKSPACE_ID"] = "w1";
  vars["CLAUDE_PROJECT_DIR"] = "/proj";
  const auto r = run(tool_call(1, "pin", Json{{"id", "m1"}, {"value", true}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_EQ(daemon.requests()[0],
            R"({"id": "m1", "value": true, "ws": "w1", "root": "/proj", "op": "pin"})" "\n");
}

// A daemon reply that holds "error" is a tool error inside a normal result,
// shown whole and without a footer.
TEST_F(ToolServerProgram, DaemonErrorIsAToolError) {
  const std::string reply = R"({"error": "memory-disabled", "paused": true, "block": "", "entries": []})";
  FakeDaemon daemon(sock, reply + "\n");
  const auto r = run(tool_call("a", "search", Json{{"query", "x"}}));
  const auto out = replies(r.out);
  ASSERT_EQ(out.size(), 1u) << r.out;
  EXPECT_EQ(out[0]["id"], "a");
  EXPECT_TRUE(result_is_error(out[0]));
  EXPECT_EQ(result_text(out[0]), reply);
}

// A reply the daemon stopped sending halfway is a tool error that says so,
// never half a reply parsed as a whole one.
TEST_F(ToolServerProgram, ACutReplyIsAToolError) {
  FakeDaemon daemon(sock, R"({"block": "the first half of a long bl)");
  const auto out = replies(run(tool_call("a", "recall", Json{{"context", "x"}})).out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(result_is_error(out[0]));
  EXPECT_EQ(result_text(out[0]), R"({"error": "reply cut short after 38 bytes"})");
}

// A host that stops reading ends the server with status 1.
TEST_F(ToolServerProgram, FailedWriteEndsWithStatusOne) {
  base::SpawnOptions opts;
  opts.env = vars;
  opts.in = base::Stdio::kPipe;
  opts.out = base::Stdio::kPipe;
  opts.err = base::Stdio::kNull;
  auto child = base::spawn({TOOL_SERVER_BIN}, opts);
  ASSERT_TRUE(child.has_value());
  ::close(child->out_fd);
  child->out_fd = -1;
  const std::string line = request(1, "tools/list");
  ASSERT_EQ(::write(child->in_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(child->in_fd);
  child->in_fd = -1;
  EXPECT_EQ(child->wait(), 1);
}

}  // namespace
}  // namespace tamberlow::tool_server::test
