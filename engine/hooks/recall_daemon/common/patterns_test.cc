#include "engine/hooks/recall_daemon/common/patterns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tamberlow::recall_daemon {
namespace {

struct Case {
  const base::Regex& re;
  std::string text;
  bool matches;
};

TEST(Patterns, MatchTheirKindsOfText) {
  const Case cases[] = {
      {_CURRENT_STATE_RE(), "Current State of the build", true},
      {_CURRENT_STATE_RE(), "what is the value now", true},
      {_CURRENT_STATE_RE(), "is the test still failing", true},
      // The blank of the fixed phrases is exactly one space.
      {_CURRENT_STATE_RE(), "current-state", false},
      {_CURRENT_STATE_RE(), "current  state", false},
      // "." does not cross a line break.
      {_CURRENT_STATE_RE(), "what is the\nvalue now", false},
      {_CAUSAL_Q_RE(), "Which step caused the regression?", true},
      {_CAUSAL_Q_RE(), "what fixed it", true},
      {_CAUSAL_Q_RE(), "root   cause", true},
      {_CAUSAL_Q_RE(), "How did we implement auth?", false},
      {_SCAFFOLD_NOTE_RE(), "wrote a throwaway script", true},
      {_SCAFFOLD_NOTE_RE(), "ran /tmp/check.sh", true},
      {_SCAFFOLD_NOTE_RE(), "syntax_error_to_test", true},
      {_SCAFFOLD_NOTE_RE(), "the temporary file", true},
      {_SCAFFOLD_NOTE_RE(), "see the temporary file", true},
      // Only at the start of the text or after white space.
      {_SCAFFOLD_NOTE_RE(), "(the temporary file", false},
      {_SCAFFOLD_NOTE_RE(), "added debug_parser.py", true},
      {_SCAFFOLD_NOTE_RE(), "added debug_parser.pyc", false},
      {_SCAFFOLD_KEEP_RE(), "The bug was a stale cache", true},
      {_SCAFFOLD_KEEP_RE(), "fixed it by hand", false},
  };
  for (const Case& c : cases) {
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
    std::optional<base::Match> m = _QUERY_FILE_RE().search(c.query);
    EXPECT_EQ(m ? std::optional<std::string>(m->str()) : std::nullopt, c.file) << c.query;
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon
