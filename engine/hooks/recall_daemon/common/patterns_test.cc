/*
 * Runs the shared patterns over short sample texts, one table per test. The first table pairs a
 * regex with a text and a yes or no; the second checks which file name the query matcher extracts,
 * or that it finds none. Near misses sit beside the hits to pin down spacing, line breaks, word
 * boundaries and letter case.
 */
#include "engine/hooks/recall_daemon/common/patterns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tamberlow::recall_daemon {
namespace {

// One row of the table; `re` refers to the accessor's static object, so no pattern is copied.
struct Case {
  const base::Regex& re;
  std::string text;
  bool matches;
};

// A row with `false` matters as much as a hit: "fixed it by hand" must miss because the keep
// pattern wants "fixed by" unbroken.
TEST(Patterns, MatchTheirKindsOfText) {
  const Case cases[] = {
      {kCurrentStateRe(), "Current State of the build", true},
      {kCurrentStateRe(), "what is the value now", true},
      {kCurrentStateRe(), "is the test still failing", true},
      // The blank of the fixed phrases is exactly one space.
      {kCurrentStateRe(), "current-state", false},
      {kCurrentStateRe(), "current  state", false},
      // "." does not cross a line break.
      {kCurrentStateRe(), "what is the\nvalue now", false},
      {kCausalQRe(), "Which step caused the regression?", true},
      {kCausalQRe(), "what fixed it", true},
      {kCausalQRe(), "root   cause", true},
      {kCausalQRe(), "How did we implement auth?", false},
      {kScaffoldNoteRe(), "wrote a throwaway script", true},
      {kScaffoldNoteRe(), "ran /tmp/check.sh", true},
      {kScaffoldNoteRe(), "syntax_error_to_test", true},
      {kScaffoldNoteRe(), "the temporary file", true},
      {kScaffoldNoteRe(), "see the temporary file", true},
      // Only at the start of the text or after white space.
      {kScaffoldNoteRe(), "(the temporary file", false},
      {kScaffoldNoteRe(), "added debug_parser.py", true},
      {kScaffoldNoteRe(), "added debug_parser.pyc", false},
      {kScaffoldKeepRe(), "The bug was a stale cache", true},
      {kScaffoldKeepRe(), "fixed it by hand", false},
  };
  for (const Case& c : cases) {
    // The failure message carries pattern and text, since all rows share this line.
    EXPECT_EQ(c.re.contains(c.text), c.matches) << c.re.pattern() << " on '" << c.text << "'";
  }
}

TEST(Patterns, QueryFileFindsWholeNamesCaseSensitively) {
  struct FileCase {
    std::string query;
    std::optional<std::string> file;
  } cases[] = {
      {"why does config.yaml break", "config.yaml"},
      {"look at src/app/main.tsx please", "src/app/main.tsx"},
      {"setup.pyc", std::nullopt},  // no word boundary after "py"
      {"Config.PY", std::nullopt},  // letter case is significant
      {"the data.json, then", "data.json"},
  };
  for (const FileCase& c : cases) {
    std::optional<base::Match> m = kQueryFileRe().search(c.query);
    // Comparing optionals checks both outcomes at once: a missing match equals nullopt, and a
    // found one must be exactly the name, "data.json" without its comma.
    EXPECT_EQ(m ? std::optional<std::string>(m->str()) : std::nullopt, c.file) << c.query;
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon
