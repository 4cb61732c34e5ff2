// The initialize instructions: the base text, and the tail chosen by the
// extraction-mode switch file and the environment.
#include "engine/tool_server/instructions.h"
#include "engine/tool_server/test_support.h"

#include "engine/base/files.h"
#include "engine/base/text.h"

#include <gtest/gtest.h>

#include <optional>

namespace tamberlow::tool_server {
namespace {

using base::Json;

class Instructions : public test::ToolServerTest {
 protected:
  void write_switch(const std::string& content) {
    ASSERT_TRUE(base::atomic_write(data_root() + "/memory-extraction-mode", content));
  }
};

TEST_F(Instructions, BothTextsMatchTheirGoldenFiles) {
  EXPECT_EQ(_server_instructions(), test::golden("instructions_local.golden.txt"));
  env.set("TAMBERLOW_MEMORY_EXTRACTION", "off");
  EXPECT_EQ(_server_instructions(), test::golden("instructions_off.golden.txt"));

  // 25 base lines, the last one blank, so exactly one blank line comes
  // before the tail.
  EXPECT_EQ(base::split_lf(INSTRUCTIONS_BASE).size(), 26u);
  EXPECT_TRUE(base::starts_with(INSTRUCTIONS_BASE, "This project has a shared, persistent memory (Tamberlow Memory).\n"));
  EXPECT_TRUE(base::ends_with(INSTRUCTIONS_BASE, "[m:id].\n\n"));
}

TEST_F(Instructions, ModeFromSwitchFileThenEnvironment) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no switch file
    std::optional<std::string> env;   // nullopt: variable unset
    std::string mode;
  } cases[] = {
      {std::nullopt, std::nullopt, "local"},
      {"local", "off", "local"},
      {"off\n", std::nullopt, "off"},
      {"  off  ", "local", "off"},
      {"agent", "off", "local"},
      {"hybrid", "off", "local"},
      {"OFF", std::nullopt, "local"},     // another case is no setting
      {"Off", "off", "off"},              // ... so the environment decides
      {"something", "off", "off"},
      {"", "off", "off"},
      {std::nullopt, "off", "off"},
      {std::nullopt, "OFF", "local"},
      {std::nullopt, "hybrid", "local"},
      {std::nullopt, "", "local"},
      {std::nullopt, " off", "local"},    // the variable is not stripped
      {"\xFF\xFE", "off", "off"},         // undecodable file: no setting
  };
  for (const auto& c : cases) {
    base::remove_file(data_root() + "/memory-extraction-mode");
    if (c.file) write_switch(*c.file);
    if (c.env) {
      env.set("TAMBERLOW_MEMORY_EXTRACTION", *c.env);
    } else {
      env.unset("TAMBERLOW_MEMORY_EXTRACTION");
    }
    const std::string label = c.file.value_or("<none>") + " / " + c.env.value_or("<unset>");
    EXPECT_EQ(extraction_mode(), c.mode) << label;
    const std::string_view tail = c.mode == "off" ? AGENT_CAPTURE_TAIL : AUTO_CAPTURE_TAIL;
    EXPECT_EQ(_server_instructions(), std::string(INSTRUCTIONS_BASE) + std::string(tail)) << label;
  }
}

// Nothing is cached: a changed switch file shows in the next call.
TEST_F(Instructions, SwitchFileIsReadAfreshEachTime) {
  write_switch("off");
  EXPECT_TRUE(base::ends_with(_server_instructions(), AGENT_CAPTURE_TAIL));
  write_switch("local");
  EXPECT_TRUE(base::ends_with(_server_instructions(), AUTO_CAPTURE_TAIL));
}

// What the daemon's ping says of extraction, and the tail it leads to: a
// daemon that extracts nothing makes the agent the capturer whatever the
// mode; one that extracts, or a reply that does not say, leaves the mode.
TEST_F(Instructions, TheDaemonThatExtractsNothingMakesTheAgentTheCapturer) {
  const struct {
    Json reply;
    std::optional<bool> extracts;
  } replies[] = {
      {{{"ok", true}, {"status", {{"extractor", false}, {"extracts", false}}}}, false},
      {{{"ok", true}, {"status", {{"extracts", true}}}}, true},
      {{{"ok", true}}, std::nullopt},
      {{{"error", "memory server unavailable"}, {"reason", "no daemon socket"}}, std::nullopt},
      {{{"status", {{"extracts", "false"}}}}, std::nullopt},
      {{{"status", "up"}}, std::nullopt},
      {Json::array({1}), std::nullopt},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.reply.dump());
    EXPECT_EQ(daemon_extracts(r.reply), r.extracts);
    for (const char* mode : {"local", "off"}) {
      write_switch(mode);
      const bool agent = std::string_view(mode) == "off" || r.extracts == false;
      EXPECT_EQ(_server_instructions(r.extracts),
                std::string(INSTRUCTIONS_BASE) + std::string(agent ? AGENT_CAPTURE_TAIL : AUTO_CAPTURE_TAIL))
          << mode;
    }
  }
}

// A switch path that is a folder cannot be read: no setting, no failure.
TEST_F(Instructions, UnreadableSwitchFileFallsBackToEnvironment) {
  ASSERT_TRUE(base::make_dirs(data_root() + "/memory-extraction-mode"));
  env.set("TAMBERLOW_MEMORY_EXTRACTION", "off");
  EXPECT_EQ(extraction_mode(), "off");
}

}  // namespace
}  // namespace tamberlow::tool_server
