/*
 * Covers the parsers with answers shaped the way models write them, the domain switch with
 * different variable values, and the instruction texts by the words they must contain. Three of
 * the prompt tests also cut the sample answer out of the prompt and feed it to the real parsers,
 * so a sample that stops being readable fails here. The parser tests check both the returned items
 * and parse_failed, since an empty list alone does not show whether the answer was readable.
 */
#include "engine/inhouse/_llm_instructions/llm_instructions.h"

#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <string>

namespace tamberlow::llm_instructions {
namespace {

using Opt = std::optional<std::string>;

TEST(ParseJsonArray, FindsTheAnswerArrayInWhatTheModelWrappedAroundIt) {
  struct Case {
    const char* name;
    Opt text;
    Json want;  // the items, as an array; null for "no array"
  };
  const Case cases[] = {
      {"bare", R"([{"i": 0, "op": "confirm"}])", Json::parse(R"([{"i": 0, "op": "confirm"}])")},
      {"fenced", "```json\n[{\"i\": 1}]\n```", Json::parse(R"([{"i": 1}])")},
      {"prose around", "Sure! Here it is: [{\"i\": 2}] Hope that helps.", Json::parse(R"([{"i": 2}])")},
      {"reasoning first", "<think>maybe [{\"i\": 9}]</think>\n[{\"i\": 3}]", Json::parse(R"([{"i": 3}])")},
      {"bracket in a string", R"([{"text": "a ] b [ c"}])", Json::parse(R"([{"text": "a ] b [ c"}])")},
      {"stray list before objects", "See [1].\n[{\"i\": 4}]", Json::parse(R"([{"i": 4}])")},
      {"object wrapper", R"({"facts": [{"text": "x"}]})", Json::parse(R"([{"text": "x"}])")},
      {"only a stray list", "see [1, 2]", Json::parse("[1, 2]")},
      {"empty array", "[]", Json::array()},
      // A cut-off answer must not yield an inner list (a fact's relations).
      {"truncated", R"([{"text": "a", "relations": [{"src": "x", "dst": "y"}]}, {"text": "b)", nullptr},
      {"no array", "I could not find anything.", nullptr},
      {"broken json", "[{'i': 0}]", nullptr},
      {"empty", "", nullptr},
      {"absent", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Json> items = parse_json_array(c.text);
    // A null want stands for two expectations: no items, and parse_failed returning true on the
    // next line. The "empty array" case has no items either, but its want is an array, so
    // parse_failed must be false there.
    EXPECT_EQ(items, c.want.is_null() ? std::vector<Json>{} : c.want.get<std::vector<Json>>());
    EXPECT_EQ(parse_failed(c.text), c.want.is_null());
  }
}

TEST(ParseJsonArray, BadBytesAndDeepNestingNeverThrow) {
  // The bytes are not valid UTF-8, so the string inside the brackets cannot be read as JSON text.
  EXPECT_TRUE(parse_json_array(std::string("[\"\xff\xfe\"]")).empty());
  // The brackets balance, so the finder tries inner arrays too. Its 64 tries start at nesting
  // depths 5000 down to 4937, and an empty result means that none of them was accepted.
  EXPECT_TRUE(parse_json_array(std::string(5000, '[') + std::string(5000, ']')).empty());
  // Nothing closes the first bracket, so the search stops there instead of trying the other
  // 199999.
  EXPECT_TRUE(parse_json_array(std::string(200000, '[')).empty());
}

TEST(ParseCandidates, KeepsOnlyWhatAModelMayProposeAndDropsUnusableItems) {
  const std::string answer = R"([
    {"text": "  Use pnpm, not npm  ", "type": "Procedural", "tags": ["tooling", 3], "salience": "0.8",
     "subject": "package manager", "polarity": "avoid", "detail": "lockfile", "command": "pnpm i",
     "speaker": "user", "files": ["package.json", null],
     "relations": [{"src": "app", "rel": "uses", "dst": "pnpm", "extra": 1}, "junk"],
     "supersedes": "0123456789abcdef", "provenance": {"source": "agent-tool"}, "id": "forged", "valid_to": "x"},
    {"text": "   "},
    {"text": 42},
    "a bare string",
    {"text": "Odd fields", "type": "fact", "salience": "high", "tags": "solo", "subject": 7, "polarity": "positive"},
    {"text": "Dead end", "polarity": " Negative "}
  ])";
  const std::vector<Json> got = parse_candidates(answer);
  // Six items go in and three come out: the blank text, the number as text and the bare string are
  // dropped.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], Json::parse(R"({"text": "Use pnpm, not npm", "type": "procedural", "tags": ["tooling"],
    "salience": 0.8, "subject": "package manager", "polarity": "avoid", "detail": "lockfile",
    "command": "pnpm i", "speaker": "user", "relations": [{"src": "app", "rel": "uses", "dst": "pnpm"}],
    "files": ["package.json"]})"));
  // The unknown type, the salience "high", the numeric subject and the polarity "positive" each
  // vanish without taking the item along, and the lone tag becomes a list.
  EXPECT_EQ(got[1], Json::parse(R"({"text": "Odd fields", "tags": ["solo"]})"));
  EXPECT_EQ(got[2], Json::parse(R"({"text": "Dead end", "polarity": "avoid"})"));

  EXPECT_TRUE(parse_candidates(std::nullopt).empty());
  EXPECT_TRUE(parse_candidates("no facts here").empty());
  EXPECT_TRUE(parse_candidates("[]").empty());
  // The empty lists above look the same to a caller; this shows that "[]" is nevertheless a
  // readable answer.
  EXPECT_FALSE(parse_failed("[]"));
}

TEST(CaptureDomain, FollowsTheExtractDomainSwitch) {
  testing::EnvGuard env;
  env.unset("TAMBERLOW_EXTRACT_DOMAIN");
  EXPECT_EQ(_capture_domain(), "dev");
  // Blanks, a trailing newline and a capital letter must not matter.
  env.set("TAMBERLOW_EXTRACT_DOMAIN", "  Conversational\n");
  EXPECT_EQ(_capture_domain(), "conversational");
  // A word that is merely close to the expected one falls back to "dev".
  env.set("TAMBERLOW_EXTRACT_DOMAIN", "conversation");
  EXPECT_EQ(_capture_domain(), "dev");
}

TEST(ReconcilePrompt, AsksForNumberedOpsAsAJsonArray) {
  const std::string p(RECONCILE_PROMPT);
  for (const char* word : {"\"update\"", "\"confirm\"", "\"separate\"", "\"i\"", "JSON array"}) {
    EXPECT_NE(p.find(word), std::string::npos) << word;
  }
  // Its own example answer must be readable by the parser the engine uses.
  const std::size_t ex = p.rfind('[');
  // The sample's opening bracket has to stay the last "[" in the prompt, or ex would point
  // somewhere else.
  ASSERT_NE(ex, std::string::npos);
  EXPECT_EQ(parse_json_array(p.substr(ex)).size(), 2u);
}

TEST(InsightPrompt, ItsOwnExampleIsOneCandidateAndNamesBothHeadings) {
  const std::string p(INSIGHT_PROMPT);
  for (const char* word : {"RECENT MEMORIES", "EXISTING FACTS", "JSON array", "[]"}) {
    EXPECT_NE(p.find(word), std::string::npos) << word;
  }
  const std::size_t ex = p.find("[{");
  ASSERT_NE(ex, std::string::npos);
  // The length is the position of "]" plus one, minus ex, so the cut includes the closing bracket
  // and leaves out the sentence after the sample.
  const std::vector<Json> cands = parse_candidates(p.substr(ex, p.find("]\n", ex) + 1 - ex));
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_NE(cands[0]["text"].get<std::string>().find("config/*.toml"), std::string::npos);
  EXPECT_NE(std::string(CORE_REFLECT_PROMPT).find("FACTS"), std::string::npos);
}

TEST(DeepRecallPrompt, AsksForQueriesOneALineOrNone) {
  const std::string p(DEEP_RECALL_PROMPT);
  for (const char* word : {"one per line", "NONE", "QUESTION"}) EXPECT_NE(p.find(word), std::string::npos) << word;
}

TEST(AutoFeedbackPrompt, AsksForVerdictsWithFixAndQuotedEvidence) {
  const std::string p(AUTO_FEEDBACK_PROMPT);
  for (const char* word : {"\"confirmed\"", "\"contradicted\"", "\"fix\"", "\"evidence\"", "\"i\"", "MEMORIES",
                           "TRANSCRIPT", "JSON array"}) {
    EXPECT_NE(p.find(word), std::string::npos) << word;
  }
  const std::size_t ex = p.find("[{");
  ASSERT_NE(ex, std::string::npos);
  // Here the cut runs to the end of the prompt, so the parser must pick the array out from before
  // the closing sentence, which holds a "[]" of its own.
  std::vector<Json> items = parse_json_array(p.substr(ex));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["v"], "contradicted");
}

}  // namespace
}  // namespace tamberlow::llm_instructions
