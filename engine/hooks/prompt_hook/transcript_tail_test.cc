/*
 * Checks the transcript reader at three levels: cutting text into lines, reading the tail of a
 * file, and picking the last assistant text out of it. The snippet tests write small transcripts
 * to a temporary folder and go through the whole path, while the others call one stage directly.
 * Two stages are held against simpler references, base::split_lines for the line cuts and a plain
 * substr with base::sanitize_utf8 for the tail.
 */
#include "engine/hooks/prompt_hook/transcript_tail.h"

#include "engine/base/text.h"
#include "engine/hooks/prompt_hook/test_env.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>

namespace tamberlow::prompt_hook {
namespace {

using test::assistant_line;
using test::text_block;
using test::tool_block;
using test::user_line;

// A JSON line of tool output that pads a transcript without holding text.
std::string filler(std::size_t bytes) {
  const std::string head = R"({"type": "user", "toolUseResult": {"stdout": ")";
  const std::string tail = "\"}}\n";
  // The line is exactly `bytes` long, newline included, which the window tests rely on. `bytes`
  // must be at least 50 (46 for the head, 4 for the tail), because the subtraction is unsigned and
  // would wrap; filler(300) holds 250 x's.
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

TEST(LastAssistantSnippet, TranscriptTable) {
  // The b's fill the default cap of 400 exactly, so a cut one code point too early would show an
  // a.
  const std::string thousand = std::string(600, 'a') + std::string(400, 'b');
  struct Case {
    const char* name;
    std::string transcript;
    std::string want;
  } cases[] = {
      {"first line of a short file counts", assistant_line({text_block("only reply")}), "only reply"},
      {"tool-only record keeps the earlier text",
       assistant_line({text_block("first"), text_block("earlier text")}) + assistant_line({tool_block()}),
       "earlier text"},
      {"second qualifying block wins", assistant_line({text_block("one"), tool_block(), text_block("two")}), "two"},
      {"user record never counts", assistant_line({text_block("mine")}) + user_line("theirs"), "mine"},
      {"empty text is skipped", assistant_line({text_block("kept")}) + assistant_line({text_block("")}), "kept"},
      {"white space collapses", assistant_line({text_block("\n  one\n\n   two  ")}), "one two"},
      {"last 400 after collapse", assistant_line({text_block(thousand)}), std::string(400, 'b')},
      {"cap counts code points", assistant_line({text_block(std::string(500, 'x') + "\xc3\xa9\xc3\xa9")}),
       std::string(398, 'x') + "\xc3\xa9\xc3\xa9"},
      {"raw U+2028 cuts the record apart",
       assistant_line({text_block("kept")}) + "{\"type\": \"assistant\", \"message\": {\"content\": "
                                              "[{\"type\": \"text\", \"text\": \"a\xe2\x80\xa8z\"}]}}\n",
       "kept"},
      {"invalid UTF-8 shows as U+FFFD",
       "{\"type\": \"assistant\", \"message\": {\"content\": [{\"type\": \"text\", \"text\": \"a\xff"
       "b\"}]}}\n",
       "a\xef\xbf\xbd"
       "b"},
      {"half-written last line is skipped", assistant_line({text_block("whole")}) + R"({"type": "assistant", "mes)",
       "whole"},
      {"no assistant text at all", user_line("hello") + filler(300), ""},
      // Shapes no host writes are passed over, keeping what came before.
      {"odd shapes are skipped",
       assistant_line({text_block("good")}) + "[1, 2]\n\"assistant\"\n" +
           R"({"type": "assistant", "message": "assistant text"})"
           "\n" +
           R"({"type": "assistant", "message": {"content": 5}})"
           "\n" +
           R"({"type": "assistant", "message": {"content": "assistant"}})"
           "\n" +
           R"({"type": "assistant", "message": {"content": [{"type": "text", "text": 7}, "text"]}})"
           "\n",
       "good"},
      {"escaped type still counts",
       R"({"type": "assis\u0074ant", "message": {"content": [{"type": "text", "text": "escaped"}]}})"
       "\n",
       "escaped"},
  };
  tamberlow::testing::TempDir dir;
  for (const Case& c : cases) {
    std::string path = dir.write("t.jsonl", c.transcript);
    EXPECT_EQ(_last_assistant_snippet(path), c.want) << c.name;
  }
}

TEST(LastAssistantSnippet, WindowIsTheLast64KiB) {
  tamberlow::testing::TempDir dir;
  // The reply lies wholly before the window: not seen.
  std::string old_reply = assistant_line({text_block("too old")});
  // The filler is as long as the window, so the window starts on the filler's first byte, just
  // after the old reply's newline.
  std::string path = dir.write("long.jsonl", old_reply + filler(SNIPPET_WINDOW_BYTES));
  EXPECT_EQ(_last_assistant_snippet(path), "");

  // Exactly 65,536 bytes: read whole, so its first line counts.
  std::string head = assistant_line({text_block("at the very start")});
  std::string body = head + filler(SNIPPET_WINDOW_BYTES - head.size());
  ASSERT_EQ(body.size(), SNIPPET_WINDOW_BYTES);
  // At this size the read starts at offset 0, so no byte of the first line is lost.
  path = dir.write("exact.jsonl", body);
  EXPECT_EQ(_last_assistant_snippet(path), "at the very start");
  // One byte more and that line is cut at its start.
  path = dir.write("over.jsonl", body + "\n");
  // The read now starts at offset 1, so the first line has lost its "{" and no longer parses as
  // JSON.
  EXPECT_EQ(_last_assistant_snippet(path), "");
}

TEST(LastAssistantSnippet, NoTranscript) {
  tamberlow::testing::TempDir dir;
  EXPECT_EQ(_last_assistant_snippet(""), "");
  EXPECT_EQ(_last_assistant_snippet(dir.file("missing.jsonl")), "");
  EXPECT_EQ(_last_assistant_snippet(dir.path()), "");  // a folder
}

// Small windows are read into a string, large ones into mapped memory; both
// must give the file's last bytes exactly, sanitised where they are not
// UTF-8, also after the file was rewritten shorter or longer between reads,
// and must survive being moved.
TEST(ReadTailText, MatchesTheFileTailOnGeneratedFiles) {
  tamberlow::testing::TempDir dir;
  const std::string path = dir.file("t.jsonl");
  // The fixed seed gives the same files on each run with the same standard library, so a failing
  // round and window can be repeated.
  std::mt19937 rng(20261214);
  // The order matters: indexes 0 to 4 are valid UTF-8, and 5 and 6 are a stray byte and a lead
  // byte without its continuation. A clean file draws only from the first five.
  const std::string pieces[] = {"{\"type\": \"assistant\"}\n", "plain text ", "\xc3\xa9", "\xe2\x80\xa8",
                                "\xf0\x9f\x94\x8a", "\xff", "\xc3", "\n"};
  for (int round = 0; round < 24; ++round) {
    // About one file in four is at most a few thousand bytes; the rest start at 200,000, on both
    // sides of the 262,144 bytes from which a read is mapped.
    const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 3)(rng) == 0
                                 ? std::uniform_int_distribution<std::size_t>(0, 4000)(rng)
                                 : std::uniform_int_distribution<std::size_t>(200000, 1300000)(rng);
    const bool clean = round % 3 != 0;  // every third file holds invalid bytes
    std::string content;
    while (content.size() < size) {
      std::size_t pick = std::uniform_int_distribution<std::size_t>(0, clean ? 4 : 7)(rng);
      content += pieces[pick];
      if (pick == 1) content += std::string(std::uniform_int_distribution<std::size_t>(0, 3000)(rng), 'x');
    }
    dir.write("t.jsonl", content);
    // A window of 0 must give empty text, and 5,000,000 is longer than any file made here, so it
    // reads the whole file. Windows up to 65,536 always go into a string; the larger ones are
    // mapped when the file is long enough.
    for (std::size_t n : {std::size_t{0}, std::size_t{1000}, SNIPPET_WINDOW_BYTES, std::size_t{300000},
                          std::size_t{1000000}, std::size_t{5000000}}) {
      // The cut may fall inside a multi-byte character, so even a clean file can have a tail that
      // needs sanitising.
      const std::string tail = content.size() > n ? content.substr(content.size() - n) : content;
      std::optional<TailText> got = read_tail_text(path, n);
      ASSERT_TRUE(got.has_value());
      // A short string keeps its bytes inside the object itself, so after a move the view must
      // point into the new owner's string; a mapped view keeps its address.
      TailText moved = std::move(*got);
      EXPECT_EQ(moved.view(), base::sanitize_utf8(tail)) << "round " << round << ", window " << n;
    }
  }
  EXPECT_FALSE(read_tail_text(dir.file("missing.jsonl"), 1000).has_value());
  EXPECT_FALSE(read_tail_text(dir.path(), 1000).has_value());
}

TEST(LineViews, CutsWhereSplitLinesCuts) {
  // "a\r\nb\rc\n\nd" gives a, b, c, an empty line and d, since \r\n is one break. The \x1f, the
  // no-break space, U+2027 and U+202A resemble breaks in their bytes but must not cut. The longer
  // texts reach the path that skips eight bytes at a time.
  for (std::string text : {std::string(""), std::string("a"), std::string("a\n"), std::string("a\r\nb\rc\n\nd"),
                           std::string("\r\r\n\n"), std::string("v\vf\fx\x1cy\x1dz\x1ew\x1fq"),
                           std::string("nel\xc2\x85ls\xe2\x80\xa8ps\xe2\x80\xa9"
                                       "end"),
                           std::string("a long plain run of text\nand another long plain run\r\n01234567\x1e"
                                       "89"),
                           std::string("\xc2\xa0nbsp \xe2\x80\xa7 \xe2\x80\xaa \xf0\x9f\x94\x8a\n"),
                           std::string("trailing\xe2\x80\xa8"), std::string("\xc2\x85")}) {
    std::vector<std::string> got;
    for (std::string_view v : line_views(text)) got.emplace_back(v);
    EXPECT_EQ(got, base::split_lines(text)) << text;
  }
}

TEST(LastAssistantText, StrictWalkFailsOnOddShapes) {
  const std::string good = assistant_line({text_block("fine")});
  EXPECT_EQ(last_assistant_text(good, Shape::kStrict), "fine");
  // Each odd line follows a good reply, so a strict walk must give up an answer it already has.
  // The first shapes end the walk at once; a "text" that is not a string is only remembered, and
  // fails the walk at its end unless a later string replaces it.
  for (std::string odd :
       {std::string("[1]\n"), std::string("42\n"), std::string("null\n"),
        std::string(R"({"type": "assistant", "message": "str"})"
                    "\n"),
        std::string(R"({"type": "assistant", "message": {"content": true}})"
                    "\n"),
        std::string(R"({"type": "assistant", "message": {"content": [{"type": "text", "text": [1]}]}})"
                    "\n")}) {
    EXPECT_EQ(last_assistant_text(good + odd, Shape::kStrict), std::nullopt) << odd;
    EXPECT_EQ(last_assistant_text(good + odd, Shape::kLenient), "fine") << odd;
  }
  // A non-text "text" later replaced by a real one is harmless.
  EXPECT_EQ(
      last_assistant_text(
          std::string(
              R"({"type": "assistant", "message": {"content": [{"type": "text", "text": 3}, {"type": "text", "text": "ok"}]}})"),
          Shape::kStrict),
      "ok");
  // Content walked as characters or keys, a non-assistant of odd shape: fine.
  EXPECT_EQ(last_assistant_text(good +
                                    R"({"type": "assistant", "message": {"content": {"text": "x"}}})"
                                    "\n" +
                                    R"({"type": "user", "message": "str"})",
                                Shape::kStrict),
            "fine");
}

}  // namespace
}  // namespace tamberlow::prompt_hook
