#include "engine/inhouse/_history_sweep/history_sweep.h"

#include <gtest/gtest.h>

namespace tamberlow::history_sweep {
namespace {

TEST(ModelFromText, LastNamedModelOfTheTurn) {
  struct Case {
    std::string text;
    std::string want;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"[task] goal\n{\"type\":\"user\",\"message\":{\"content\":\"hi\"}}", ""},
      {R"({"type":"assistant","message":{"model":"claude-opus-4-1","content":[]}})" "\n"
       R"({"type":"assistant","message":{"model": "claude-sonnet-4-5-20250929"}})",
       "claude-sonnet-4-5-20250929"},
      // Host placeholder turns carry no real model.
      {R"({"message":{"model":"gpt-5-codex"}})" "\n" R"({"message":{"model":"<synthetic>"}})", "gpt-5-codex"},
      // Codex turn context; a line cut mid-way still counts.
      {R"({"type":"turn_context","payload":{"cwd":"/x","model":"gpt-5.1-codex-max"})", "gpt-5.1-codex-max"},
      // A value that is not a text, or a key only ending in "model".
      {R"({"model":null,"default_model":"x"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_model_from_text(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tamberlow::history_sweep
