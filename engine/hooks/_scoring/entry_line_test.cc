#include <gtest/gtest.h>

#include <tuple>

#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/_scoring/test_support.h"

namespace tamberlow::scoring {
namespace {

using base::Json;
using testsupport::at;

using testsupport::kNow;

TEST(FmtRetrievalEntry, Lines) {
  struct Case {
    Json entry;
    std::string want;
  };
  const Case cases[] = {
      {Json{{"type", "semantic"}, {"text", " Use pnpm "}}, "\u2022 Use pnpm"},
      {Json{{"type", "procedural"}, {"text", "t"}, {"valid_from", "2025-03-05T12:00:00+00:00"}},
       "\u25B8 [March 5, 2025] t"},
      {Json{{"type", "entity"}, {"text", "t"}, {"valid_from", ""}, {"created_at", "2024-12-31T23:59:59+00:00"}},
       "\u25C6 [December 31, 2024] t"},
      // A set valid_from that is no date gives no date, with no fall-back.
      {Json{{"text", "t"}, {"valid_from", "someday"}, {"created_at", "2024-12-31T23:59:59+00:00"}}, "\u2022 t"},
      {Json{{"type", "insight"}, {"text", "t"}}, "\u2022 t"},
      {Json{{"text", "t"}, {"polarity", "Avoid"}}, "\u2022 t"},
      {Json{{"text", "t"}, {"id", 0}}, "\u2022 t"},
      {Json{{"text", "t"}, {"id", ""}}, "\u2022 t"},
      {Json{{"text", "t"}, {"id", 17}}, "\u2022 t [m:17]"},
      // A text over lines stays on the entry's one line, only its ends trimmed.
      {Json{{"text", " a\nb "}, {"id", "e2"}}, "\u2022 a\u23CEb [m:e2]"},
      {Json{{"text", "t"}, {"provenance", nullptr}}, "\u2022 t"},
      {Json{{"text", "t"}, {"provenance", Json{{"agent_id", ""}}}}, "\u2022 t"},
      {Json::object(), "\u2022 "},
      {Json{{"type", "episodic"},
            {"valid_from", "2025-03-05"},
            {"text", "bumping the lockfile breaks the build"},
            {"polarity", "avoid"},
            {"code_changed", true},
            {"provenance", Json{{"agent_id", "agent-2"}}},
            {"id", "e41"}},
       "\u25E6 [March 5, 2025] \u26A0\uFE0F AVOID: bumping the lockfile breaks the build "
       "(code changed since \u2014 verify)  _(agent-2)_ [m:e41]"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_retrieval_entry(c.entry, kNow), c.want) << c.entry.dump();
}

TEST(FmtRetrievalEntry, Failures) {
  EXPECT_THROW(fmt_retrieval_entry(Json::array({1}), kNow), std::invalid_argument);
  EXPECT_THROW(fmt_retrieval_entry(Json{{"provenance", "cli"}}, kNow), std::invalid_argument);
}

RankedEntries ranked_of(const std::vector<Json>& entries) {
  RankedEntries r;
  for (const auto& e : entries) r.push_back({&e, 0.0});
  return r;
}

std::vector<Json> ids(std::initializer_list<Json> v) { return v; }

TEST(AssembleBlock, CoreTextAloneIsTrimmedAndCountedUntrimmed) {
  const std::string core = "  core rules \n";  // 14 characters
  const AssembledBlock alone = assemble_block(core, {}, 100, kNow);
  EXPECT_EQ(alone.text, "core rules");
  EXPECT_TRUE(alone.injected.empty());

  // The entry line "• abc" is 5 characters plus its separator: with the
  // untrimmed core it needs 14 + 6 = 20.
  const std::vector<Json> entries{Json{{"id", "x"}, {"text", "abc"}}};
  EXPECT_EQ(fmt_retrieval_entry(entries[0], kNow), "\u2022 abc [m:x]");
  const long long need = 14 + static_cast<long long>(base::cp_len("\u2022 abc [m:x]")) + 1;
  EXPECT_EQ(assemble_block(core, ranked_of(entries), need, kNow).injected, ids({"x"}));
  EXPECT_TRUE(assemble_block(core, ranked_of(entries), need - 1, kNow).injected.empty());
}

TEST(AssembleBlock, BudgetCountsCodePoints) {
  // "⚠️" is two code points (six bytes); the budget must count two.
  const std::vector<Json> entries{Json{{"text", "x"}, {"polarity", "avoid"}}};
  const std::string line = fmt_retrieval_entry(entries[0], kNow);
  ASSERT_EQ(line, "\u2022 \u26A0\uFE0F AVOID: x");
  const long long chars = 2 + 2 + 8 + 1;
  ASSERT_EQ(static_cast<long long>(base::cp_len(line)), chars);
  EXPECT_EQ(assemble_block("", ranked_of(entries), chars + 1, kNow).text, line);
  EXPECT_EQ(assemble_block("", ranked_of(entries), chars, kNow).text, "");
}

TEST(AssembleBlock, PinnedAlwaysGoInAndSkippedLinesDoNotStopTheWalk) {
  const std::vector<Json> entries{
      Json{{"id", "long"}, {"text", std::string(50, 'l')}},
      Json{{"id", "pin"}, {"text", "p"}, {"pinned", true}},
      Json{{"id", "short"}, {"text", "s"}},
      Json{{"text", "no id"}},
  };
  auto zero = assemble_block("", ranked_of(entries), 0, kNow);
  EXPECT_EQ(zero.text, "\u2022 p [m:pin]");
  EXPECT_EQ(zero.injected, ids({"pin"}));

  // Room for the short lines but not the long one.
  auto some = assemble_block("", ranked_of(entries), 40, kNow);
  EXPECT_EQ(some.text, "\u2022 p [m:pin]\n\u2022 s [m:short]\n\u2022 no id");
  EXPECT_EQ(some.injected, ids({"pin", "short", nullptr}));
}

// Lines are counted in ranked order, and a pinned line takes none of the
// budget: it never pushes out a line ranked before it, nor one after it.
TEST(AssembleBlock, PinnedLinesTakeNoneOfTheBudget) {
  const std::vector<Json> entries{
      Json{{"id", "a"}, {"text", "a"}},                      // 9 + 1
      Json{{"id", "b"}, {"text", "b"}},                      // 9 + 1
      Json{{"id", "pin"}, {"text", "p"}, {"pinned", true}},  // 11 + 1, outside the budget
      Json{{"id", "c"}, {"text", "c"}},                      // 9 + 1
  };
  for (const auto& [budget, text, injected] : std::vector<std::tuple<long long, std::string, std::vector<Json>>>{
           {0, "\u2022 p [m:pin]", ids({"pin"})},
           {11, "\u2022 a [m:a]\n\u2022 p [m:pin]", ids({"a", "pin"})},
           {20, "\u2022 a [m:a]\n\u2022 b [m:b]\n\u2022 p [m:pin]", ids({"a", "b", "pin"})},
           {29, "\u2022 a [m:a]\n\u2022 b [m:b]\n\u2022 p [m:pin]", ids({"a", "b", "pin"})},
           {30, "\u2022 a [m:a]\n\u2022 b [m:b]\n\u2022 p [m:pin]\n\u2022 c [m:c]", ids({"a", "b", "pin", "c"})},
       }) {
    SCOPED_TRACE(budget);
    const AssembledBlock got = assemble_block("", ranked_of(entries), budget, kNow);
    EXPECT_EQ(got.text, text);
    EXPECT_EQ(got.injected, injected);
  }
}

// However many pinned lines there are, the block written as a JSON string
// stays within the byte cap: the core always goes in, and every other
// line, pinned or not, only into the room the lines before it left;
// every pinned line left out is counted, and none is ever cut. Swept over
// every cap up to the whole block, with lines whose escapes and
// characters outside ASCII cost more bytes than characters.
TEST(AssembleBlock, TheByteCapBoundsEveryLineAndCountsThePinnedLeftOut) {
  const std::vector<Json> entries{
      Json{{"id", "p1"}, {"text", "rule \"one\" \u2014 caf\u00e9"}, {"pinned", true}},
      Json{{"id", "a"}, {"text", "plain note\twith a tab"}},
      Json{{"id", "p2"}, {"text", std::string(60, 'x') + "\x01"}, {"pinned", true}},
      Json{{"id", "p3"}, {"text", "short"}, {"pinned", true}},
      Json{{"id", "b"}, {"text", "\u6f22\u5b57 note"}},
  };
  const std::string core = "core \\ rules";
  const AssembledBlock whole = assemble_block(core, ranked_of(entries), 100000, kNow);
  ASSERT_EQ(whole.injected, ids({"p1", "a", "p2", "p3", "b"}));
  ASSERT_EQ(whole.pinned_left_out, 0u);
  const std::size_t full = base::kept_string_size(whole.text);
  for (std::size_t cap = 0; cap <= full + 2; ++cap) {
    SCOPED_TRACE(cap);
    const AssembledBlock got = assemble_block(core, ranked_of(entries), 100000, kNow, cap);
    EXPECT_LE(base::kept_string_size(got.text), std::max(cap, base::kept_string_size(core)));
    EXPECT_TRUE(got.text.starts_with(core)) << got.text;
    // Whole lines of the whole block, in its order.
    std::size_t at = 0, pinned_in = 0;
    for (const std::string& line : base::split_lf(got.text)) {
      const std::size_t found = whole.text.find(line, at);
      EXPECT_NE(found, std::string::npos) << line;
      if (found != std::string::npos) at = found + line.size();
      if (line.find("[m:p") != std::string::npos) ++pinned_in;
    }
    EXPECT_EQ(got.pinned_left_out, 3u - pinned_in);
  }
  EXPECT_EQ(assemble_block(core, ranked_of(entries), 100000, kNow, full + 2).text, whole.text);
  // A pinned line too long for the room is passed over; a later one that
  // fits still goes in.
  auto bytes_of = [&](std::size_t i) { return base::kept_string_size(fmt_retrieval_entry(entries[i], kNow)); };
  // The quotes, the core, and the lines of p1, a and p3.
  const std::size_t without_p2 = 2 + base::kept_string_size(core) + bytes_of(0) + bytes_of(1) + bytes_of(3);
  const AssembledBlock skipped = assemble_block(core, ranked_of(entries), 100000, kNow, without_p2);
  EXPECT_EQ(skipped.injected, ids({"p1", "a", "p3"}));
  EXPECT_EQ(skipped.pinned_left_out, 1u);
}

// A core text within the budget goes in whole and counts against the
// lines; a longer one is cut as core_for_block cuts it, and what it takes
// counts; a budget of 0 still carries its head, and a pinned line after it.
TEST(AssembleBlock, TheCoreGoesFirstCutToTheBudgetWhenItIsLonger) {
  const std::vector<Json> entries{Json{{"id", "a"}, {"text", "a"}}};
  EXPECT_EQ(assemble_block(" core \n", ranked_of(entries), 20, kNow).text, "core\n\u2022 a [m:a]");
  EXPECT_EQ(assemble_block("core", ranked_of(entries), 12, kNow).text, "core");  // 4 + the line's 9 > 12
  std::string core;
  for (int i = 0; i < 200; ++i) core += "rule " + std::to_string(i) + "\n";
  const AssembledBlock cut = assemble_block(core, ranked_of(entries), 600, kNow);
  const std::string head = entry_vault::core_for_block(core, 600);
  EXPECT_TRUE(head.starts_with("rule 0\nrule 1\n") && head.ends_with(entry_vault::CORE_CUT_MARKER)) << head;
  // Rules 0 to 68 (541 code points) and the mark take 596 of the 600: the
  // memory's line and its break (10) no longer fit.
  EXPECT_EQ(base::cp_len(head), 596u);
  EXPECT_EQ(cut.text, head);
  EXPECT_TRUE(cut.injected.empty());

  const std::vector<Json> pinned{Json{{"id", "p"}, {"text", "p"}, {"pinned", true}}};
  const AssembledBlock zero = assemble_block(core, ranked_of(pinned), 0, kNow);
  EXPECT_EQ(zero.text, entry_vault::core_for_block(core, 0) + "\n\u2022 p [m:p]");
  EXPECT_TRUE(zero.text.starts_with("rule 0\n")) << zero.text;
}

TEST(AssembleBlock, DetailForFirstThreePositionsCommandForAllEachOneLine) {
  std::vector<Json> entries;
  for (int i = 0; i < 4; ++i) {
    entries.push_back(
        Json{{"id", std::to_string(i)}, {"text", "t"}, {"detail", " why "}, {"command", "make " + std::to_string(i)}});
  }
  entries[0]["text"] = std::string(100, 'x');  // skipped for the budget
  // A sub-line stays one line, whatever breaks its text holds.
  entries[1]["detail"] = " why\nnot ";
  entries[3]["command"] = "make 3 &&\r\nmake check";
  auto block = assemble_block("", ranked_of(entries), 101, kNow);
  EXPECT_EQ(block.injected, ids({"1", "2", "3"}));
  EXPECT_EQ(block.text,
            "\u2022 t [m:1]\n  \u21B3  why\u23CEnot \n  $ make 1\n"
            "\u2022 t [m:2]\n  \u21B3  why \n  $ make 2\n"
            "\u2022 t [m:3]\n  $ make 3 &&\u23CEmake check");
}

TEST(AssembleBlock, WithoutReferenceTimeTheStoreFormats) {
  const std::vector<Json> entries{Json{{"id", "a"}, {"text", "t"}, {"valid_from", "2025-03-05"}}};
  auto block = assemble_block("", ranked_of(entries));
  EXPECT_EQ(block.text, entry_vault::_fmt_entry(entries[0]));
  EXPECT_EQ(block.injected, ids({"a"}));
}

TEST(AssembleBlock, NonMapEntryFails) {
  const std::vector<Json> entries{Json("text")};
  EXPECT_THROW(assemble_block("", ranked_of(entries), 100, kNow), std::invalid_argument);
  EXPECT_THROW(assemble_block("", ranked_of(entries)), std::invalid_argument);
}

}  // namespace
}  // namespace tamberlow::scoring
