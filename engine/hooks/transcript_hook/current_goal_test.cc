/*
 * Checks how user text is taken from one transcript line, and how the newest such text before a
 * chunk is chosen. The first part runs a table of lines through _user_text_of_line and needs no
 * transcript file. The second writes a transcript to a temporary folder and passes _current_goal
 * the same chunk that ends the file, because the look-back finds its end by subtracting the
 * chunk's size from the file's.
 */
#include "engine/hooks/transcript_hook/current_goal.h"

#include "engine/hooks/transcript_hook/test_env.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

namespace tamberlow::transcript_hook {
namespace {

using test::assistant_line;
using test::record_line;
using test::tool_result_line;
using test::user_line;
using tamberlow::testing::TempDir;
using base::Json;

// Takes off one line feed at most, since _user_text_of_line expects a line without its end; raw
// literals and the empty line pass through unchanged.
std::string without_lf(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Takes content of any JSON shape, so a case can give a bare string, several blocks or a malformed
// block.
Json user_with_content(const Json& content) {
  return {{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}};
}

TEST(UserTextOfLine, Cases) {
  // Collapses to 2001 characters, so the cut at 900 falls inside the run of a's.
  const std::string long_text = std::string(1000, 'a') + "   " + std::string(1000, 'b');
  // The leading spaces outnumber the cap, so cutting before trimming would leave nothing. Each é
  // is two bytes: 900 characters are 1800 bytes, while a cut at 900 bytes would keep only 450.
  const std::string accented = std::string(2000, ' ') + [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  std::string accented_cut;
  for (int i = 0; i < 900; ++i) accented_cut += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"plain text block", user_line("fix the  login\n bug"), "fix the login bug"},
      {"string content", record_line(user_with_content("  run the tests  ")), "run the tests"},
      {"markup block, then plain", record_line(user_with_content(Json::array(
                                       {{{"type", "text"}, {"text", "<system-reminder>x</system-reminder>"}},
                                        {{"type", "text"}, {"text", "add caching"}}}))),
       "add caching"},
      {"only the first surviving candidate",
       record_line(user_with_content(
           Json::array({{{"type", "text"}, {"text", "first"}}, {{"type", "text"}, {"text", "second"}}}))),
       "first"},
      {"bracket after white space", user_line("  \n [Request interrupted by user]"), ""},
      {"slash command", user_line("/compact"), ""},
      {"tool result only", tool_result_line("total 0"), ""},
      {"assistant record", assistant_line("I will fix it"), ""},
      {"not JSON", "{\"type\": \"user\", \"message\": {\"con", ""},
      {"empty line", "", ""},
      {"cut to 900 characters after collapse", record_line(user_with_content(long_text)),
       std::string(900, 'a')},
      {"cut counts characters, not bytes", record_line(user_with_content(accented)), accented_cut},
      {"type spelt with escapes", R"({"type": "\u0075ser", "message": {"content": "hello"}})", "hello"},
      {"missing text key, then plain",
       record_line(user_with_content(Json::array({{{"type", "text"}}, {{"type", "text"}, {"text", "go"}}}))), "go"},
      // Shapes a host never writes: they give nothing, and never an error.
      {"line is a list", R"(["user", {"content": "hi"}])", ""},
      {"message is a list", R"({"type": "user", "message": ["hi"]})", ""},
      {"message is null", R"({"type": "user", "message": null})", ""},
      {"content is an object", R"({"type": "user", "message": {"content": {"text": "hi"}}})", ""},
      {"text is a number, then plain",
       record_line(user_with_content(Json::array({{{"type", "text"}, {"text", 5}}, {{"type", "text"}, {"text", "ok"}}}))),
       "ok"},
      {"block not an object", record_line(user_with_content(Json::array({"loose", {{"type", "text"}, {"text", "ok"}}}))),
       "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_user_text_of_line(without_lf(c.line)), c.want) << c.name;
  }
}

class CurrentGoal : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no transcript is carried from one test to
  // another.
  TempDir dir;
  // Writes `before` + `chunk` as the transcript; returns its path.
  std::string transcript(const std::string& before, const std::string& chunk) {
    return dir.write("t.jsonl", before + chunk);
  }
};

TEST_F(CurrentGoal, ChunkWithItsOwnUserTextHasNoGoal) {
  // The user text sits between two replies, so looking at only the first or last line of the chunk
  // would miss it.
  std::string chunk = assistant_line("ok") + user_line("now do this") + assistant_line("done");
  EXPECT_EQ(_current_goal(transcript(user_line("earlier goal"), chunk), chunk), "");
  EXPECT_EQ(_current_goal(dir.file("missing.jsonl"), chunk), "");
}

TEST_F(CurrentGoal, NewestUserTextBeforeTheChunkWins) {
  // Walking back, "/clear" is skipped for its slash and the tool result gives nothing, so "second
  // newest" is returned before "oldest task" is reached.
  std::string before = user_line("oldest task") + assistant_line("a") + user_line("second newest") +
                       tool_result_line("out") + user_line("/clear");
  std::string chunk = assistant_line("working") + tool_result_line("only tool output here");
  EXPECT_EQ(_current_goal(transcript(before, chunk), chunk), "second newest");
}

TEST_F(CurrentGoal, LookBackIsBoundedTo300000Bytes) {
  std::string filler;
  while (filler.size() < 310000) filler += assistant_line(std::string(990, 'x'));
  // It has no user text, so the early return is not taken and the file is searched.
  std::string chunk = assistant_line("working");

  // A user text wholly beyond the window is not found...
  EXPECT_EQ(_current_goal(transcript(user_line("far away") + filler, chunk), chunk), "");

  // ...one inside it is, and the partial first line of the window is harmless.
  std::string near = filler.substr(filler.size() - 250000);
  EXPECT_EQ(_current_goal(transcript(filler + user_line("close by") + near, chunk), chunk), "close by");
}

TEST_F(CurrentGoal, NothingBeforeTheChunk) {
  std::string chunk = tool_result_line("x") + assistant_line("y");
  EXPECT_EQ(_current_goal(transcript("", chunk), chunk), "");           // chunk is the whole file
  EXPECT_EQ(_current_goal(dir.file("missing.jsonl"), chunk), "");       // no file
  EXPECT_EQ(_current_goal("", chunk), "");                              // no path
  EXPECT_EQ(_current_goal(dir.path(), chunk), "");                      // a folder
}

TEST_F(CurrentGoal, InvalidBytesBeforeTheChunkAreReplaced) {
  // The garbage line is the newest, so the walk meets it first and must go on past it, with the
  // valid é in the older line intact.
  std::string before = user_line("caf\xC3\xA9 goal") + "\xFF\xFE garbage\n";
  std::string chunk = assistant_line("y");
  EXPECT_EQ(_current_goal(transcript(before, chunk), chunk), "caf\xC3\xA9 goal");
}

}  // namespace
}  // namespace tamberlow::transcript_hook
