/*
 * Checks text normalising, word splitting, word-set similarity and the spreading of a ranked list
 * over its sources, through their public functions. The similarity cases run in both argument
 * orders, then again through TokenSets. The ranking tests build entries from provenance maps, rank
 * them by position and read the result back as 1-based positions, so an expected list shows
 * directly which entries moved.
 */
#include <gtest/gtest.h>

#include "engine/hooks/_scoring/scoring.h"

namespace tamberlow::scoring {
namespace {

using base::Json;
using Words = std::vector<std::string>;

TEST(NormText, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"Hello, World_42!", "hello world 42"}, {"?!.,;", ""}, {"", ""}, {"Café au lait", "caf au lait"},
      {"  spaced   out  ", "spaced out"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_norm_text(in), want) << in;
}

TEST(Tokens, Cases) {
  const std::pair<std::string, Words> cases[] = {
      {"Use pnpm, not npm; it is in the CLI", {"cli", "not", "npm", "pnpm", "the", "use"}},
      {"snake_case_name", {"case", "name", "snake"}},
      {"Café", {"café"}},
      {"ÉTÉ été", {"été"}},
      {"a an it", {}},
      {"", {}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_tokens(in), want) << in;
}

TEST(TextSim, Cases) {
  struct Case {
    std::string a, b;
    double want;
  };
  // The 0.5 case shares "use" and "here" out of four distinct words, 2 / 4. In "a an it" no word
  // reaches three letters, so both sets are empty and even identical texts score 0.0.
  const Case cases[] = {
      {"deploy with make release", "release, make: with DEPLOY", 1.0},
      {"use pnpm here", "use npm here", 0.5},
      {"use pnpm here", "", 0.0},
      {"a an it", "a an it", 0.0},
      {"one two three", "four five six", 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_sim(c.a, c.b), c.want) << c.a << " | " << c.b;
    EXPECT_EQ(text_sim(c.b, c.a), c.want) << c.b << " | " << c.a;
  }
  // Token sets made once give the same numbers, in one numbering.
  TokenSets sets;
  // One TokenSets must number both texts, since token_sim compares numbers and not words.
  for (const auto& c : cases) EXPECT_EQ(token_sim(sets.of(c.a), sets.of(c.b)), c.want) << c.a << " | " << c.b;
}

Json from(const char* channel, const char* session) {
  Json prov = Json::object();
  if (channel != nullptr) prov["channel"] = channel;
  if (session != nullptr) prov["session"] = session;
  return Json{{"provenance", prov}};
}

// The subtraction needs each r.entry to point into `entries` itself, not into a copy.
std::vector<std::size_t> order_of(const RankedEntries& out, const std::vector<Json>& entries) {
  std::vector<std::size_t> idx;
  for (const auto& r : out) idx.push_back(static_cast<std::size_t>(r.entry - entries.data()) + 1);
  return idx;
}

// Scores run 0.9, 0.8 and so on. The result points into `entries`, which must outlive it.
RankedEntries ranked_descending(const std::vector<Json>& entries) {
  RankedEntries r;
  double score = 1.0;
  for (const auto& e : entries) r.push_back({&e, score -= 0.1});
  return r;
}

TEST(Diversify, KeepsEachSourcesBestInFront) {
  const std::vector<Json> xy{from("X", nullptr), from("X", nullptr), from("X", nullptr), from("Y", nullptr),
                             from("X", nullptr)};
  const RankedEntries in = ranked_descending(xy);
  const RankedEntries out = diversify_ranked(in);
  EXPECT_EQ(order_of(out, xy), (std::vector<std::size_t>{1, 2, 4, 3, 5}));
  // The score travels with its entry: third place now holds the fourth input.
  EXPECT_EQ(out[2].score, in[3].score);

  // No channel and no session: one shared source "".
  const std::vector<Json> anon{Json::object(), Json{{"provenance", nullptr}}, from(nullptr, nullptr), from("", ""),
                               from("C", nullptr)};
  EXPECT_EQ(order_of(diversify_ranked(ranked_descending(anon)), anon), (std::vector<std::size_t>{1, 2, 5, 3, 4}));

  // The channel decides over the session; without a channel the session does.
  const std::vector<Json> mixed{from("C", "S"),     from("C", "T"),     from("C", "S"),
                                from(nullptr, "S"), from(nullptr, "S"), from(nullptr, "S")};
  // C fills its two places with 1 and 2, S with 4 and 5; 3 and 6 follow in ranked order.
  EXPECT_EQ(order_of(diversify_ranked(ranked_descending(mixed)), mixed), (std::vector<std::size_t>{1, 2, 4, 5, 3, 6}));

  // With no places per source everything overflows, which leaves the ranked order as it was.
  EXPECT_EQ(order_of(diversify_ranked(ranked_descending(xy), 0), xy), (std::vector<std::size_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(diversify_ranked({}).empty());
}

TEST(Diversify, BadProvenanceFails) {
  const std::vector<Json> bad{Json{{"provenance", "cli"}}};
  EXPECT_THROW(diversify_ranked(ranked_descending(bad)), std::invalid_argument);
  const std::vector<Json> not_map{Json::array()};
  EXPECT_THROW(diversify_ranked(ranked_descending(not_map)), std::invalid_argument);
}

}  // namespace
}  // namespace tamberlow::scoring
