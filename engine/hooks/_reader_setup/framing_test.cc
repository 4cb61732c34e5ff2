/*
 * Pins the prompt texts and how they are joined: the lengths of the constants, the framing chosen
 * for each value of the domain variable, and whole prompts to the byte. A new length for
 * PROJECT_FRAMING or ANSWER_RULES has to be entered in more than one test.
 */
#include "engine/base/text.h"
#include "engine/hooks/_reader_setup/reader_setup.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

namespace tamberlow::reader_setup {
namespace {

TEST(Framing, TextsHaveTheirLengthsInCodePoints) {
  EXPECT_EQ(base::cp_len(PROJECT_FRAMING), 133u);
  EXPECT_EQ(base::cp_len(CONVERSATIONAL_FRAMING), 156u);
  EXPECT_EQ(base::cp_len(TRAJECTORY_FRAMING), 144u);
  // 163 + 1 line feed + 846 = 1010. The em dash is one code point but three bytes, so size() would
  // give 1012.
  EXPECT_EQ(base::cp_len(ANSWER_RULES), 1010u);
  auto lines = base::split_lf(ANSWER_RULES);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(base::cp_len(lines[0]), 163u);
  EXPECT_EQ(base::cp_len(lines[1]), 846u);
  EXPECT_NE(lines[1].find("(\"at step N it was X; corrected to Y at step M\") \xE2\x80\x94 never"), std::string::npos);
}

// The whole word must match: "conversation" falls back to the project framing, and so does
// "trajectory", whose framing a caller has to pass itself.
TEST(Framing, DefaultFramingFollowsTheDomain) {
  struct Case {
    std::optional<std::string> value;
    std::string_view expected;
  } cases[] = {
      {std::nullopt, PROJECT_FRAMING},
      {"", PROJECT_FRAMING},
      {"project", PROJECT_FRAMING},
      {"conversational", CONVERSATIONAL_FRAMING},
      {"  Conversational\n", CONVERSATIONAL_FRAMING},
      {"CONVERSATIONAL", CONVERSATIONAL_FRAMING},
      {"conversation", PROJECT_FRAMING},
      {"trajectory", PROJECT_FRAMING},
  };
  for (const auto& c : cases) {
    testing::EnvGuard env;
    if (c.value) {
      env.set("TAMBERLOW_EXTRACT_DOMAIN", *c.value);
    } else {
      env.unset("TAMBERLOW_EXTRACT_DOMAIN");
    }
    EXPECT_EQ(default_framing(), c.expected) << (c.value ? *c.value : "(unset)");
  }
}

TEST(Framing, PromptIsAPlainConcatenation) {
  testing::EnvGuard env;
  env.set("TAMBERLOW_EXTRACT_DOMAIN", "conversational");  // never consulted by build_prompt

  const std::string empty = build_prompt("", "");
  // 133 of framing + 1010 of rules + 24 of glue (2 + 12 + 2 + 8) = 1167.
  EXPECT_EQ(base::cp_len(empty), 1167u);
  EXPECT_EQ(empty, std::string(PROJECT_FRAMING) + "\n\n\n\nQUESTION: \n\n" + std::string(ANSWER_RULES) + "\nANSWER:");

  // Context and question hold the prompt's own markers, to show that they go in unescaped.
  const std::string ctx = "[step 3] QUESTION: x\nANSWER: y";
  const std::string q = "what is ANSWER:?";
  const std::string p = build_prompt(ctx, q, TRAJECTORY_FRAMING);
  EXPECT_EQ(p, std::string(TRAJECTORY_FRAMING) + "\n\n" + ctx + "\n\nQUESTION: " + q + "\n\n" +
                   std::string(ANSWER_RULES) + "\nANSWER:");
  // 1034 is the 1010 of the rules and the 24 of glue.
  EXPECT_EQ(base::cp_len(p), base::cp_len(TRAJECTORY_FRAMING) + base::cp_len(ctx) + base::cp_len(q) + 1034);
}

}  // namespace
}  // namespace tamberlow::reader_setup
