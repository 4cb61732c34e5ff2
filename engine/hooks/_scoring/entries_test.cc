/*
 * Pins the scoring constants, the key that orders entries and the filter that strips an entry to
 * its persisted fields. Keys are compared as whole values, so the tests cover both how each part
 * is read and which part decides first.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "engine/base/text.h"
#include "engine/hooks/_scoring/scoring.h"

namespace tamberlow::scoring {
namespace {

using base::Json;

TEST(Constants, ValuesAndKinds) {
  // Exact comparison: the weights must add up to 1.0 in floating point, in this order of addition.
  EXPECT_EQ(WEIGHTS.semantic + WEIGHTS.recency + WEIGHTS.salience + WEIGHTS.type_prior, 1.0);
  EXPECT_EQ(WEIGHTS.semantic, 0.62);
  EXPECT_EQ(PINNED_BOOST, 1000.0);
  EXPECT_EQ(lookup(kTypePrior, "procedural"), 0.9);
  EXPECT_EQ(lookup(kTypePrior, "insight"), std::nullopt);
  EXPECT_EQ(lookup(TYPE_HALFLIFE_DAYS, "episodic"), 10.0);
  // Checked at compile time, so a change of type, say from int to double, breaks the build even if
  // the value stays equal.
  static_assert(std::is_same_v<decltype(TOPK), const int> && TOPK == 12);
  static_assert(std::is_same_v<decltype(RERANK_POOL), const int> && RERANK_POOL == 30);
  static_assert(std::is_same_v<decltype(PRUNE_MIN_AGE_DAYS), const int> && PRUNE_MIN_AGE_DAYS == 120);
  static_assert(std::is_same_v<decltype(SUPERSEDED_RETAIN_DAYS), const int>);
  static_assert(std::is_same_v<decltype(INSIGHT_MIN_NEW), const int> && INSIGHT_MIN_NEW == 6);
  static_assert(std::is_same_v<decltype(DIVERSIFY_PER_SOURCE), const int> && DIVERSIFY_PER_SOURCE == 2);
  static_assert(std::is_same_v<decltype(SALIENCE_FLOOR), const double>);
  EXPECT_EQ(kMonthsEn.front().name, "january");
  EXPECT_EQ(kMonthsEn.back().value, 12);
  EXPECT_EQ(base::split_on(kCodeExt, "|").size(), 36u);
  EXPECT_EQ(kPersistFields.size(), 23u);
  EXPECT_EQ(kPersistFields[4], "created_at");
  EXPECT_EQ(kPersistFields[22], "last_used");
}

TEST(RankKey, Cases) {
  struct Case {
    Json entry;
    RankKey want;
  };
  // Pinned follows truthiness, so the string "no" counts as pinned. An empty or null valid_from
  // falls back to created_at, a missing salience reads as 0.5, and a numeric string is parsed.
  const Case cases[] = {
      {Json::object(), {0, 0.5, ""}},
      {Json{{"pinned", true}, {"salience", 0.9}, {"valid_from", ""}, {"created_at", "2025-01-02T00:00:00+00:00"}},
       {1, 0.9, "2025-01-02T00:00:00+00:00"}},
      {Json{{"pinned", "no"}, {"valid_from", nullptr}, {"created_at", "c"}}, {1, 0.5, "c"}},
      {Json{{"pinned", false}, {"salience", "0.25"}, {"valid_from", "v"}, {"created_at", "c"}}, {0, 0.25, "v"}},
      {Json{{"pinned", nullptr}, {"salience", 1}}, {0, 1.0, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(_rank_key(c.entry), c.want) << c.entry.dump();
}

TEST(RankKey, LaterValidFromSortsFirstWhateverCreatedAt) {
  Json older{
      {"salience", 0.5}, {"valid_from", "2025-01-01T00:00:00+00:00"}, {"created_at", "2025-06-01T00:00:00+00:00"}};
  Json newer{
      {"salience", 0.5}, {"valid_from", "2025-02-01T00:00:00+00:00"}, {"created_at", "2024-01-01T00:00:00+00:00"}};
  EXPECT_GT(_rank_key(newer), _rank_key(older));
  // Pinned is compared before salience, so 1 with 0.0 outranks 0 with 1.0.
  Json pinned_low{{"pinned", 1}, {"salience", 0.0}};
  Json high{{"salience", 1.0}};
  EXPECT_GT(_rank_key(pinned_low), _rank_key(high));
}

// Only an absent salience gets the default; a present null or a non-numeric string throws.
TEST(RankKey, UnreadableSalienceFails) {
  EXPECT_THROW(_rank_key(Json{{"salience", nullptr}}), std::invalid_argument);
  EXPECT_THROW(_rank_key(Json{{"salience", "high"}}), std::invalid_argument);
}

// Keys go in as text, id, valid_to, tags but come out in persisted order. A null valid_to
// survives, since presence decides and not the value, and the input stays unchanged.
TEST(CleanEntry, KeepsPersistedKeysInFieldOrder) {
  Json e = Json::object();
  e["_scope"] = "project";
  e["text"] = "t";
  e["score"] = 0.3;
  e["id"] = "e1";
  e["valid_to"] = nullptr;
  e["_dir"] = "/x";
  e["tags"] = Json::array({"a"});
  const Json before = e;
  const Json out = _clean_entry(e);
  EXPECT_EQ(out.dump(), R"({"id":"e1","text":"t","tags":["a"],"valid_to":null})");
  EXPECT_EQ(e, before);
  EXPECT_EQ(_clean_entry(Json::object()), Json::object());
  EXPECT_THROW(_clean_entry(Json::array()), std::invalid_argument);
}

}  // namespace
}  // namespace tamberlow::scoring
