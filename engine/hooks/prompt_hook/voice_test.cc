/*
 * Checks the voice gate against real files: a temporary transcript and a marker in the test data
 * root. The fixture starts each test with a cleared root and the debug variable unset, so a test
 * that wants voice on creates the marker itself. The cases cover which reply line counts, the
 * marker's precedence over the transcript, the size of the window read, and unusable transcript
 * paths.
 */
#include "engine/hooks/prompt_hook/voice.h"

#include "engine/hooks/prompt_hook/test_env.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tamberlow::prompt_hook {
namespace {

namespace fs = std::filesystem;
using base::Json;
using test::assistant_line;
using test::text_block;
using test::tool_block;
using test::user_line;

const std::string kSpeaker = SPEAKER_SIGN;

class VoiceGate : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_data_root();
    env_.unset(VOICE_DEBUG_VAR);
  }
  // Each call writes the same file name, so a later payload in one test replaces the transcript of
  // the earlier one.
  Json payload_for(const std::string& transcript) {
    return Json{{"prompt", "hi"}, {"transcript_path", dir_.write("t.jsonl", transcript)}};
  }
  tamberlow::testing::TempDir dir_;
  tamberlow::testing::EnvGuard env_;
};

// Runs with no marker, so the transcript alone decides. In the U+2029 row the raw string puts the
// escape itself into the file; the separator appears only once the JSON is decoded, and it must
// then count as a line end for the sign to start a line.
TEST_F(VoiceGate, MarkerMissingTable) {
  const std::string ends_with_line = "Done.\n" + kSpeaker + " I fixed the build.";
  struct Case {
    const char* name;
    std::string transcript;
    // Expected result of the transcript check, which also selects the expected instruction: the
    // off text for true, an empty string for false.
    bool has_line;
  } cases[] = {
      {"last line is the voice line", assistant_line({text_block(ends_with_line)}), true},
      {"one more line after it", assistant_line({text_block(ends_with_line + "\nPS")}), false},
      {"indented, then blank lines", assistant_line({text_block("Done.\n   " + kSpeaker + " ok\n \n\t\n")}), true},
      {"newest record holds only a tool call",
       assistant_line({text_block(ends_with_line)}) + assistant_line({tool_block()}), true},
      {"voice line in a user record", assistant_line({text_block("plain")}) + user_line(kSpeaker + " x"), false},
      {"no voice line", assistant_line({text_block("plain reply")}), false},
      {"voice sign mid-line only", assistant_line({text_block("say " + kSpeaker)}), false},
      {"line ends split by U+2029",
       R"({"type": "assistant", "message": {"content": [{"type": "text", "text": "a\u2029)" + kSpeaker +
           R"( b"}]}})"
           "\n",
       true},
      // A record of a shape no host writes makes the whole check fail.
      {"an array line in the window", assistant_line({text_block(ends_with_line)}) + "[1, 2]\n", false},
      {"assistant message that is a string",
       assistant_line({text_block(ends_with_line)}) + R"({"type": "assistant", "message": "x"})"
                                                      "\n",
       false},
  };
  for (const Case& c : cases) {
    Json payload = payload_for(c.transcript);
    EXPECT_EQ(_last_reply_has_voice_line(payload), c.has_line) << c.name;
    EXPECT_EQ(_voice_instruction(payload), c.has_line ? VOICE_OFF_TEXT : "") << c.name;
  }
}

TEST_F(VoiceGate, MarkerPresentGivesVoiceOnWhateverTheTranscript) {
  fs::create_directories(test::data_root() + "/" + SETUP_MARKER_FILE);  // a folder counts too
  EXPECT_EQ(_voice_instruction(Json::object()), VOICE_ON_TEXT);
  EXPECT_EQ(_voice_instruction(payload_for(assistant_line({text_block(kSpeaker + " x")}))), VOICE_ON_TEXT);
  // The folder has to go first, because copy_file cannot replace a directory with a regular file.
  fs::remove_all(test::data_root() + "/" + SETUP_MARKER_FILE);
  dir_.write("f", "");
  fs::copy_file(dir_.file("f"), test::data_root() + "/" + SETUP_MARKER_FILE);
  EXPECT_EQ(_voice_instruction(Json::object()), VOICE_ON_TEXT);
}

TEST_F(VoiceGate, WindowIsTheLastMegabyte) {
  std::string voiced = assistant_line({text_block(kSpeaker + " summary")});
  // One record slightly longer than the window. Placed last, it pushes the voiced reply out of
  // reach; placed first, the window opens in the middle of it, and that cut line must not spoil
  // the check of the reply that follows.
  std::string pad = R"({"type": "user", "toolUseResult": ")" + std::string(VOICE_WINDOW_BYTES, 'x') + "\"}\n";
  EXPECT_FALSE(_last_reply_has_voice_line(payload_for(voiced + pad)));
  EXPECT_TRUE(_last_reply_has_voice_line(payload_for(pad + voiced)));
}

TEST_F(VoiceGate, NoTranscript) {
  EXPECT_FALSE(_last_reply_has_voice_line(Json::object()));
  EXPECT_FALSE(_last_reply_has_voice_line(Json{{"transcript_path", ""}}));
  EXPECT_FALSE(_last_reply_has_voice_line(Json{{"transcript_path", dir_.file("missing")}}));
  // A directory instead of a file, and on the next line a number instead of a string: both must
  // answer false without throwing.
  EXPECT_FALSE(_last_reply_has_voice_line(Json{{"transcript_path", dir_.path()}}));
  EXPECT_FALSE(_last_reply_has_voice_line(Json{{"transcript_path", 7}}));
  EXPECT_EQ(_voice_instruction(Json::object()), "");
}

}  // namespace
}  // namespace tamberlow::prompt_hook
