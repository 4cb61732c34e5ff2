// Method dispatch with a caller put in place of the daemon client. The wire
// side is tested through the real program (program_test.cc).
#include "engine/tool_server/protocol.h"
#include "engine/tool_server/instructions.h"
#include "engine/tool_server/test_support.h"

#include "engine/base/regex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tamberlow::tool_server {
namespace {

class Dispatch : public test::ToolServerTest {};

// Goes through dispatch like a real tools/call message, with `caller` standing in for the daemon,
// so a test sees the finished tool result and not just the rendered text.
Json call(const std::string& name, const Json& args, const Caller& caller) {
  return dispatch("tools/call", Json{{"name", name}, {"arguments", args}}, caller);
}

TEST_F(Dispatch, CallerFailureIsAToolErrorNotTheEnd) {
  // The exception must not leave dispatch: its text becomes the "error" value of a tool result
  // marked isError, and the exact comparison also shows that no cost footer is added to it.
  const Json r = call("search", Json{{"query", "x"}}, [](std::string_view, const Json&) -> Json {
    throw std::runtime_error("client broke");
  });
  EXPECT_EQ(r, tool_result(R"({"error": "client broke"})", true));
}

TEST_F(Dispatch, FooterTimesTheDaemonCallOnly) {
  const Json r = call("recall", Json{{"context", "c"}}, [](std::string_view op, const Json& payload) {
    EXPECT_EQ(op, "retrieve");
    // The agent's "context" has to reach the daemon as "query", and the op is "retrieve", not the
    // tool's name.
    EXPECT_EQ(payload["query"].get<std::string>(), "c");
    // sleep_for blocks for at least the given time, so 30 is a firm lower bound for the footer's
    // milliseconds; an upper bound would depend on the machine's load.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return Json{{"block", "b"}};
  });
  const std::string text = r["content"][0]["text"];
  const auto m = base::Regex(R"(^b\n— ~1 tok · (\d+)ms$)").search(text);
  ASSERT_TRUE(m.has_value()) << text;
  EXPECT_GE(std::stoll(m->str(1)), 30);
  EXPECT_FALSE(r["isError"].get<bool>());
}

// No state between messages: every initialize reads the extraction mode.
TEST_F(Dispatch, InitializeIsAnsweredAfresh) {
  const Json first = dispatch("initialize", Json::object());
  std::filesystem::create_directories(data_root());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the second initialize looks at it.
  std::ofstream(data_root() + "/" + std::string(EXTRACTION_MODE_FILE)) << "off\n";
  const Json second = dispatch("initialize", Json());
  EXPECT_EQ(first["instructions"].get<std::string>(), std::string(INSTRUCTIONS_BASE) + std::string(AUTO_CAPTURE_TAIL));
  EXPECT_EQ(second["instructions"].get<std::string>(), std::string(INSTRUCTIONS_BASE) + std::string(AGENT_CAPTURE_TAIL));
}

}  // namespace
}  // namespace tamberlow::tool_server
