/*
 * Checks the footer text against a table of replies, bodies and times, comparing the whole string
 * so that the order, the separators and the singular or plural form all count. The rows cover
 * where the count comes from, what happens when there is none, the floor of one token, and hops,
 * which are one more than the follow-ups.
 */
#include "engine/tool_server/cost_footer.h"

#include <gtest/gtest.h>

#include <string>

namespace tamberlow::tool_server {
namespace {

TEST(CostFooter, Parts) {
  const std::string body3 = "abc";
  // 4000 ASCII characters are 4000 code points, so 4000 / 4 gives 1000 tokens, while "abc" gives 3
  // / 4 = 0, which is raised to 1.
  const std::string body4000(4000, 'x');
  struct Case {
    Json resp;
    std::string body;
    long long ms;
    std::string footer;
  } cases[] = {
      {Json{{"entries", Json::array({1})}}, body3, 12, "\n— 1 result · ~1 tok · 12ms"},
      {Json{{"entries", Json::array()}}, body3, 0, "\n— 0 results · ~1 tok · 0ms"},
      {Json{{"entries", Json::array({1, 2})}}, body4000, 7, "\n— 2 results · ~1000 tok · 7ms"},
      {Json{{"block", "b"}}, body4000, 250, "\n— ~1000 tok · 250ms"},               // recall
      {Json{{"block", "b"}, {"followups", Json::array({"a", "b"})}}, body3, 5, "\n— ~1 tok · 5ms · 3 hops"},
      {Json{{"block", "b"}, {"followups", Json::array()}}, body3, 5, "\n— ~1 tok · 5ms"},
      {Json{{"block", "b"}, {"n", 4}, {"entries", Json::array({1})}}, body3, 1, "\n— 4 results · ~1 tok · 1ms"},
      {Json{{"n", 2.0}, {"events", Json::array({1, 2, 3})}}, body3, 1, "\n— 3 results · ~1 tok · 1ms"},
      {Json{{"n", "5"}, {"entries", 3}, {"history", Json::array({1})}}, body3, 1, "\n— 1 result · ~1 tok · 1ms"},
      {Json{{"events", nullptr}, {"coverage", Json::object()}}, body3, 1, "\n— ~1 tok · 1ms"},
      {Json::array({1, 2}), body3, 9, "\n— ~1 tok · 9ms"},
      {Json{{"block", "b"}}, "", 3, "\n— ~1 tok · 3ms"},
      // Code points, not bytes: 8 two-byte characters are 2 tokens.
      {Json{{"block", "b"}}, "éééééééé", 3, "\n— ~2 tok · 3ms"},
  };
  // The rows have no names, so a failure prints the reply to show which one broke.
  for (const auto& c : cases) EXPECT_EQ(_cost_footer(c.resp, c.body, c.ms), c.footer) << c.resp.dump();
}

}  // namespace
}  // namespace tamberlow::tool_server
