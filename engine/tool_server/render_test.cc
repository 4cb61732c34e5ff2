// Reply rendering: which rule a reply takes, record lists under their caps,
// and the one-line forms of memory and other records.
#include "engine/tool_server/render.h"

#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tamberlow::tool_server {
namespace {

// Numbers ids and texts by position, so a rendered line tells which record it came from: the third
// one reads "[m:m2] fact 2".
Json memories(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back(Json{{"id", fmt::format("m{}", i)}, {"text", fmt::format("fact {}", i)}});
  return list;
}

// The texts made by memories hold no line break, so each entry is one record's line or the closing
// "more" line.
std::vector<std::string> lines_of(const std::string& text) { return base::split_lf(text); }

// The line expected below a cut list, without the line break in front of it; `n` is the number of
// records beyond the cap.
std::string more_line(int n) {
  return "… +" + std::to_string(n) + " more — raise `limit`, or `get(id)` for full detail";
}

// Each case runs through _render, so the limit's conversion in list_cap and the cut in render_list
// are checked together. The 1e300 case shows all 30 records because the cap of 100 exceeds the
// list.
TEST(Render, ListCapsAndMoreLine) {
  struct Case {
    std::string tool;
    int records;
    Json limit;  // null: no "limit" in the payload
    int shown;
  } cases[] = {
      {"list", 30, nullptr, 25},    // the tool's default
      {"list", 30, 25, 25},
      {"search", 30, nullptr, 10},
      {"related", 30, nullptr, 12},
      {"events", 30, nullptr, 25},
      {"recap", 30, nullptr, 25},   // no default of its own
      {"list", 120, 500, 100},      // never more than 100
      {"list", 30, 0, 25},          // 0 is not truthy
      {"list", 30, "many", 25},     // not a number
      {"list", 30, "1e3", 25},
      {"list", 30, "2.5", 25},
      {"list", 30, Json::array({3}), 25},
      {"list", 30, -3, 27},         // all but the last three
      {"list", 30, " -2 ", 28},
      {"list", 30, "7", 7},
      {"list", 30, "+4", 4},
      {"list", 30, 2.9, 2},
      {"list", 30, true, 1},
      {"list", 30, -40, 0},
      {"list", 120, "99999999999999999999", 100},
      {"list", 30, 1e300, 30},
      {"list", 30, -1e300, 0},
      {"search", 4, nullptr, 4},
  };
  for (const auto& c : cases) {
    Json args = Json::object();
    // A null limit leaves the key out altogether, which is how a payload without "limit" looks to
    // the renderer.
    if (!c.limit.is_null()) args["limit"] = c.limit;
    const std::string text = _render(c.tool, Json{{"entries", memories(c.records)}}, args);
    const auto lines = lines_of(text);
    const std::string label = c.tool + " limit " + c.limit.dump();
    // With every record cut off, the empty-list text still comes first and the "more" line second,
    // so a limit of -40 on 30 records gives two lines, the last saying +30.
    if (c.shown == 0) {
      ASSERT_EQ(lines.size(), 2u) << label;
      EXPECT_EQ(lines[0], "(no matches)") << label;
    } else {
      // A cut list has one line beyond its records: 30 records at 25 make 26 lines, while 4 under
      // a cap of 10 make just 4. ASSERT ends the test on a wrong count, before the lines below are
      // indexed.
      ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.shown) + (c.shown < c.records ? 1 : 0)) << label;
      EXPECT_EQ(lines[0], "[m:m0] fact 0") << label;
      // Checking the last shown record as well as the first proves that the cut is made at the
      // end: with -3 on 30 records, the line at index 26 must be "[m:m26] fact 26".
      EXPECT_EQ(lines[c.shown - 1], "[m:m" + std::to_string(c.shown - 1) + "] fact " + std::to_string(c.shown - 1));
    }
    if (c.shown < c.records) {
      EXPECT_EQ(lines.back(), more_line(c.records - c.shown)) << label;
    }
  }
}

// Which rule decides, for the replies the daemon sends.
TEST(Render, RuleByReplyShape) {
  // Holds an error and an empty list at once; the expected JSON shows that the error rule is tried
  // before the list rule.
  const Json offline = {{"error", "models-offline"}, {"unavailable", true}, {"entries", Json::array()}};
  // Holds a block and a list at once; here the list must win, so "v1 -> v2" does not appear in the
  // expected text.
  const Json history = {{"block", "v1 -> v2"}, {"n", 1}, {"entries", Json::array({{{"id", "h1"}, {"text", "v2"}}})}};
  struct Case {
    std::string tool;
    Json resp;
    Json args;
    std::string text;
  } cases[] = {
      {"search", Json{{"entries", Json::array()}}, Json::object(), "(no matches)"},
      {"recall", Json{{"block", ""}}, Json::object(), "(no memories in scope)"},
      {"recall", Json{{"block", "core\n[m:a] x"}}, Json::object(), "core\n[m:a] x"},
      {"deep_recall", Json{{"block", "b"}, {"followups", Json::array({"q1", "q2"})}}, Json::object(), "b\n\n[also searched] q1; q2"},
      {"deep_recall", Json{{"block", ""}, {"followups", Json::array()}}, Json::object(), "(no memories in scope)"},
      {"briefing", Json{{"block", "brief"}, {"n", 3}}, Json::object(), "brief"},
      {"search", offline, Json::object(), R"({"error": "models-offline", "unavailable": true, "entries": []})"},
      {"recall", Json{{"error", nullptr}, {"block", "x"}}, Json::object(), R"({"error": null, "block": "x"})"},
      {"history", history, Json::object(), "[m:h1] v2"},
      {"events", Json{{"block", 5}, {"events", Json::array({{{"kind", "command"}}})}}, Json::object(), "command"},
      {"get", Json{{"id", "a"}, {"text", "caf\xC3\xA9"}}, Json::object(), "{\"id\": \"a\", \"text\": \"caf\xC3\xA9\"}"},
      {"remember", Json{{"ok", true}, {"ids", Json::array({"x"})}}, Json::object(), R"({"ok": true, "ids": ["x"]})"},
      {"ask", Json{{"answer", "yes"}, {"ctx_chars", 1.5}}, Json::object(), R"({"answer": "yes", "ctx_chars": 1.5})"},
      {"list", Json{{"entries", {{"k", "v"}}}}, Json::object(), R"({"entries": {"k": "v"}})"},
      {"list", Json::array({1, "a"}), Json::object(), R"([1, "a"])"},
      {"list", Json("odd"), Json::object(), R"("odd")"},
      {"list", Json{{"entries", Json::array()}}, Json{{"verbose", true}}, R"({"entries": []})"},
      {"list", Json{{"entries", Json::array()}}, Json{{"verbose", 0}}, "(no matches)"},
      {"list", Json{{"entries", Json::array({"plain", 7, nullptr, {{"text", "  "}}})}}, Json::object(), "plain\n7\nnull"},
      {"list", Json{{"entries", nullptr}, {"items", Json::array({{{"op", "x"}}})}}, Json::object(), "x"},
      {"list", Json{{"entries", Json::array()}}, Json("not a map"), "(no matches)"},
      // A list without the user's own memory says why below it; a block
      // says it in its own last line.
      {"search", Json{{"entries", Json::array({"plain"})}, {"user_memory_error", "why; step"}}, Json::object(),
       "plain\n(the user's own memory is not shown: why; step)"},
      {"list", Json{{"entries", Json::array()}, {"user_memory_error", "why; step"}}, Json::object(),
       "(no matches)\n(the user's own memory is not shown: why; step)"},
      // So does a list ranked while some memories had no vector yet.
      {"search",
       Json{{"entries", Json::array({"plain"})}, {"partial_ranking", "3 of 9 memories had no vector yet"}},
       Json::object(), "plain\n(3 of 9 memories had no vector yet)"},
  };
  // EXPECT and not ASSERT, so one wrong rule does not hide the cases after it; the tool and the
  // reply are printed to tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(_render(c.tool, c.resp, c.args), c.text) << c.tool << " " << c.resp.dump();
}

// Verbose shows the whole reply as the daemon sent it: every record, keys in
// its order, non-ASCII characters as they are.
TEST(Render, VerboseShowsEverything) {
  // Twelve records are more than the default cap of 10 for "search", so finding "fact 11" in the
  // text proves that no cap was applied.
  Json entries = memories(12);
  entries[0]["text"] = "\xE2\x80\x94 \xF0\x9F\x93\x8C";
  const Json resp = {{"entries", entries}, {"z", 1}, {"a", 2}};
  // The limit of 2 is given on purpose: verbose is decided before any list is looked at, so it
  // must have no effect.
  const std::string text = _render("search", resp, Json{{"verbose", true}, {"limit", 2}});
  EXPECT_EQ(text, base::dump_spaced(resp, base::NonAscii::kKeep));
  EXPECT_NE(text.find("\"fact 11\""), std::string::npos);
  EXPECT_NE(text.find("\xE2\x80\x94 \xF0\x9F\x93\x8C"), std::string::npos);
  // "z" was put in before "a", so sorted keys would fail here.
  EXPECT_LT(text.find("\"z\""), text.find("\"a\""));
}

// An empty line is dropped but still counts as shown.
TEST(Render, EmptyLinesAreDroppedButCounted) {
  Json list = memories(4);
  // Blanks only and no id, type or marks, so nothing is left for the line. Under the limit of 3,
  // records 0 to 2 are taken, this one is dropped, and record 3 is the one counted as "more";
  // record 3 does not move up to fill the gap.
  list[1] = Json{{"text", " \t\n"}};
  EXPECT_EQ(_render("search", Json{{"entries", list}}, Json{{"limit", 3}}),
            "[m:m0] fact 0\n[m:m2] fact 2\n" + more_line(1));
}

// None of these maps has a "text" key, which sends them to the "when kind file" form; the two that
// are not maps come back as plain text. Among several time keys the first truthy one wins, so an
// empty "when" gives way to "date".
TEST(Line, OtherRecords) {
  struct Case {
    Json e;
    std::string line;
  } cases[] = {
      {{{"when", "2024-05-01"}, {"kind", "edit"}, {"file", "a.py"}, {"ok", false}}, "2024-05-01 edit a.py FAIL"},
      {{{"when", "2024-05-01"}, {"kind", "edit"}, {"file", "a.py"}}, "2024-05-01 edit a.py"},
      {{{"when", "2024-05-01"}, {"kind", "edit"}, {"file", "a.py"}, {"ok", nullptr}}, "2024-05-01 edit a.py"},
      {{{"ok", true}}, "PASS"},
      {{{"ok", 0}}, "FAIL"},
      {{{"when", ""}, {"date", "d"}, {"ts", "t"}, {"action", "run"}, {"op", "o"}}, "d run"},
      {{{"commit", "abc123"}, {"file", "x.c"}}, "abc123  x.c"},
      {{{"ts", 1714521600}, {"kind", "command"}, {"ok", 1}}, "1714521600 command  PASS"},  // empty file: two blanks
      {Json::object(), ""},
      {Json("a text"), "a text"},
      {Json(3), "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(_line(c.e), c.line) << c.e.dump();
}

// Covers each part of a memory line alone and in combination. A count of 0 is passed over in
// favour of the next key, so "used": 4 gives "4×". The salience 0.125 is stored exactly and lies
// halfway between two results, so it rounds to the even digit: 0.12.
TEST(Line, MemoryRecords) {
  struct Case {
    Json e;
    std::string line;
  } cases[] = {
      {{{"id", "a1b2"}, {"text", "  Use make.  "}, {"type", "procedural"}, {"salience", 0.7}, {"helpful_count", 3}},
       "[m:a1b2] Use make. · procedural · 0.70 · 3×"},
      {{{"text", "t"}, {"salience", "0.9"}, {"helpful_count", 0}}, "t"},
      {{{"text", "t"}, {"helpful_count", 0}, {"uses", 0}, {"used", 4}}, "t · 4×"},
      {{{"text", "t"}, {"salience", 1}, {"score", 0.8765}}, "t · 1.00 · score 0.88"},
      {{{"text", "t"}, {"salience", 0.125}}, "t · 0.12"},
      {{{"text", "t"}, {"score", "high"}, {"salience", true}}, "t"},
      {{{"text", "t"}, {"pinned", true}, {"polarity", "avoid"}}, "t 📌 ⚠AVOID"},
      {{{"text", "t"}, {"polarity", "Avoid"}, {"code_changed", true}}, "t ⚠verify"},
      {{{"id", ""}, {"text", nullptr}, {"type", "semantic"}}, " · semantic"},
      {{{"id", 42}, {"text", ""}}, "[m:42] "},
      {{{"text", "  "}}, ""},
      // A text over lines stays on its record's line.
      {{{"id", "a1"}, {"text", "first\nsecond\r\n"}, {"type", "semantic"}}, "[m:a1] first\u23CEsecond · semantic"},
  };
  // Without a root or a cache the defaults apply, so no case here depends on a git repository.
  for (const auto& c : cases) EXPECT_EQ(_line(c.e), c.line) << c.e.dump();
}

// The whole memory line in a real repository: a pinned procedural memory
// whose first file is committed and clean.
TEST(Line, CodeStateMarkComesLast) {
  tamberlow::testing::GitRepo repo;
  repo.write("a.py", "print(1)\n");
  // The commit is what makes the expected mark "committed": the file must be tracked and unchanged
  // when the line is built.
  repo.commit("init");
  const Json e = {{"id", "a1b2"},        {"text", "Run a.py first."}, {"type", "procedural"}, {"salience", 0.7},
                  {"helpful_count", 3},  {"pinned", true},            {"files", Json::array({"a.py"})}};
  GitCache cache;
  // The mark stands after the pin because it is added last. The same cache is handed over again
  // below with another root.
  EXPECT_EQ(_line(e, repo.root(), &cache), "[m:a1b2] Run a.py first. · procedural · 0.70 · 3× 📌 ⚑committed");
  EXPECT_EQ(_line(e, repo.root()), "[m:a1b2] Run a.py first. · procedural · 0.70 · 3× 📌");  // no cache, no mark
  // A cache alone is not enough: with a root that is not a text the line is still built, just
  // without the mark.
  EXPECT_EQ(_line(e, Json(5), &cache), "[m:a1b2] Run a.py first. · procedural · 0.70 · 3× 📌");  // root not a text
  // Through the renderer, with the root from the payload.
  EXPECT_EQ(_render("list", Json{{"entries", Json::array({e})}}, Json{{"root", repo.root()}}),
            "[m:a1b2] Run a.py first. · procedural · 0.70 · 3× 📌 ⚑committed");
}

}  // namespace
}  // namespace tamberlow::tool_server
