/*
 * Checks the four parts of a query's intent, first over a table of queries and then by comparing
 * the window with what the time parser gives directly.
 */
#include "engine/hooks/recall_daemon/retrieval/retrieval.h"

#include <gtest/gtest.h>

namespace tamberlow::recall_daemon {
namespace {

TEST(QueryIntent, FourAxesOfAQuery) {
  // A fixed time, so that "yesterday" means the same day on every run.
  const OptNow now = base::parse_iso("2025-06-10T12:00:00+00:00");
  struct Case {
    std::string query;
    bool has_window;
    std::string state;
    bool causal;
    std::size_t files;
  };
  // Near misses sit beside the hits: a line break inside "which commit" stops the causal match,
  // and seven named files yield six.
  const std::vector<Case> cases = {
      {"", false, "historical", false, 0},
      {"What caused the crash?", false, "historical", true, 0},
      {"Which commit introduced the regression", false, "historical", true, 0},
      {"why did it break", false, "historical", false, 0},
      {"which\ncommit introduced the regression", false, "historical", false, 0},
      {"the root cause", false, "historical", true, 0},
      {"What is the current state of the parser", false, "current", false, 0},
      {"what changed yesterday", true, "historical", false, 0},
      {"a.py b.py c.py d.py e.py f.py g.py", false, "historical", false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    QueryIntent intent = classify_query_intent(c.query, now);
    EXPECT_EQ(intent.temporal.has_value(), c.has_window);
    EXPECT_EQ(intent.state, c.state);
    EXPECT_EQ(intent.causal, c.causal);
    EXPECT_EQ(intent.files.size(), c.files);
  }
  const std::string q = "edit src/app.py yesterday";
  // Parsed with the same query and time, so the comparison below shows that both are passed on
  // unchanged, without spelling out dates.
  const std::optional<scoring::TimeWindow> w = scoring::_parse_time_window(q, now);
  ASSERT_TRUE(w);
  const QueryIntent intent = classify_query_intent(q, now);
  EXPECT_EQ(intent.temporal, w);
  EXPECT_EQ(intent.files, std::vector<std::string>{"src/app.py"});
}

}  // namespace
}  // namespace tamberlow::recall_daemon
