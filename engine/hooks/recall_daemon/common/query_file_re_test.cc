#include "engine/hooks/recall_daemon/common/query_file_re.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tamberlow::recall_daemon {
namespace {

using Span = std::optional<std::pair<std::size_t, std::size_t>>;

Span span_of(const std::optional<base::Match>& m) {
  if (!m) return std::nullopt;
  return std::make_pair(m->start(), m->end());
}

std::vector<std::pair<std::size_t, std::size_t>> spans_of(const std::vector<base::Match>& ms) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const base::Match& m : ms) out.emplace_back(m.start(), m.end());
  return out;
}

const base::Regex& original() {
  static const base::Regex re(kQueryFilePattern);
  return re;
}

TEST(QueryFileMatcher, TakesTheLastExtensionOfARun) {
  struct Case {
    std::string text;
    std::optional<std::string> match;
  } cases[] = {
      {"edit a.py-b.js now", "a.py-b.js"},     // the greedy prefix reaches the last dot
      {"x.tsx", "x.tsx"},                      // "ts" would leave no word boundary
      {"see lib/x.json.", "lib/x.json"},
      {"a.py.bak", "a.py"},
      {"/.py ..py a/.py", std::nullopt},       // the dot needs a [\w-] before it
      {"caf\u00e9.py", "caf\u00e9.py"},        // Unicode letters are word characters
      {"x.py\u00e9", std::nullopt},            // ... so no boundary after "py" here
      {"a.py\xff", "a.py"},                    // an invalid byte ends a run like the text's end
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<base::Match> m = QueryFileMatcher().search(c.text);
    EXPECT_EQ(m ? std::optional<std::string>(m->str()) : std::nullopt, c.match) << c.text;
  }
}

// Held to the regular expression itself on many short random texts (short
// enough that the backtracking engine stays far inside its budget): the same
// first match from every start position, and the same list of all matches.
TEST(QueryFileMatcher, AgreesWithTheRegularExpression) {
  const std::vector<std::string> pieces = {
      "a",  "Z",  "_",  "7",   ".",    "/",    "-",  " ",  ",",      "\n",     "py",     "ts",     "tsx",
      "js", "json", "yaml", "rs", "go", "pyc", "PY", "x", "\u00e9", "\u0663", "\u0301", "\u203f", "\u4e2d",
      "\xff", "\xc3", "\xed\xa0\x80", "\U0001d400", "..", "src/", "\u00a0",
      // Dots with extensions, so that a good share of the texts match.
      ".py", ".tsx", ".json", ".go", ".js", ".Py", ".pyc", ".yml", "-x.sh", "a.rs",
  };
  std::mt19937 rng(20240613);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(0, 14);
  const QueryFileMatcher matcher;
  int texts_with_matches = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (int k = count(rng); k > 0; --k) text += pieces[pick(rng)];
    for (std::size_t pos = 0; pos <= text.size(); ++pos) {
      ASSERT_EQ(span_of(matcher.search(text, pos)), span_of(original().search(text, pos)))
          << "text '" << text << "' from " << pos;
    }
    ASSERT_EQ(spans_of(matcher.find_all(text)), spans_of(original().find_all(text))) << "text '" << text << "'";
    if (original().contains(text)) ++texts_with_matches;
  }
  EXPECT_GT(texts_with_matches, 5000);  // the texts must exercise matching, not only misses
}

// A 40,000-character word run is where the backtracking engine gives up
// (its match budget runs out); the one-pass matcher still answers exactly.
TEST(QueryFileMatcher, LongRunsStillMatch) {
  const std::string run(40000, 'a');
  const QueryFileMatcher matcher;
  EXPECT_EQ(span_of(matcher.search(run + ".py is it")), Span(std::make_pair(0u, 40003u)));
  EXPECT_FALSE(matcher.search(run).has_value());
  EXPECT_EQ(span_of(matcher.search("x " + run + "/b.go")), Span(std::make_pair(2u, 40007u)));
}

}  // namespace
}  // namespace tamberlow::recall_daemon
