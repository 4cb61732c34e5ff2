// The query's identifiers and the entries holding them: counts equal to a
// plain search of every text for every token, for a few tokens and for the
// many of a pasted log, over whole directories and over a part of them.
#include "engine/hooks/recall_daemon/test_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_set>

namespace tamberlow::recall_daemon::testing {
namespace {

using QueryTokensTest = StoreTest;

TEST(QueryIdentifiers, EachWordOnceInOrderLowerCasedWithoutStopWords) {
  EXPECT_EQ(query_identifiers("Where does src/Net.py keep the NET.PY retry? retry which Retry_Budget"),
            (std::vector<std::string>{"src/net.py", "keep", "net.py", "retry", "retry_budget"}));
  // A long pasted log: every distinct word once, in order.
  std::string log;
  std::vector<std::string> want;
  for (int i = 0; i < 20000; ++i) {
    want.push_back("word" + std::to_string(i));
    log += want.back() + " " + want.back() + " ";
  }
  EXPECT_EQ(query_identifiers(log), want);
}

// Words of four to eight letters from a small alphabet: texts and tokens
// share words, parts of words and whole runs.
std::string random_word(std::mt19937& rng) {
  std::string w;
  for (std::size_t k = 0, n = 4 + rng() % 5; k < n; ++k) w += static_cast<char>('a' + rng() % 4);
  return w;
}

TEST_F(QueryTokensTest, CountsAreThoseOfAPlainSearchForFewAndManyTokens) {
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    std::string text = "Note " + std::to_string(i) + ":";
    for (int w = 0; w < 6; ++w) {
      text.append(1, ' ').append(random_word(rng));
      if (w % 3 == 0) text.append(1, '/').append(random_word(rng));
    }
    add(text, Json::object(), i % 3 == 0 ? user_dir() : "");
  }
  const LoadedEntries whole = engine.for_tests().corpus._load_all(root(), "project");
  ASSERT_FALSE(whole.segments.empty());
  std::vector<std::size_t> part;
  for (std::size_t i = 0; i < whole.size(); i += 2) part.push_back(i);
  const LoadedEntries some = whole.subset(part);

  for (const std::size_t n_tokens : {std::size_t{1}, std::size_t{8}, std::size_t{3000}}) {
    // "note" is in every text.
    std::vector<std::string> tokens{"note"};
    std::unordered_set<std::string> taken{"note"};
    while (tokens.size() < n_tokens) {
      std::string t = random_word(rng);
      if (rng() % 3 == 0) t.append(1, '/').append(random_word(rng));
      if (taken.insert(t).second) tokens.push_back(t);
    }
    for (const LoadedEntries* list : {&whole, &some}) {
      SCOPED_TRACE(::testing::Message() << n_tokens << " tokens, " << (list == &whole ? "whole" : "part"));
      std::vector<std::uint32_t> want(list->size(), 0);
      for (std::size_t i = 0; i < list->size(); ++i) {
        for (const std::string& t : tokens) want[i] += list->facts[i]->text_lower.find(t) != std::string_view::npos;
      }
      EXPECT_EQ(query_token_counts(*list, tokens), want);
      EXPECT_GT(std::count_if(want.begin(), want.end(), [](std::uint32_t c) { return c > 0; }), 0);
    }
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
