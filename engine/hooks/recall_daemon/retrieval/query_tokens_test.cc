// The query's identifiers and the entries holding them: counts equal to a
// plain search of every text for every token, anywhere or as people write
// it, for a few tokens and for the many of a pasted log, over whole
// directories and over a part of them.
#include "engine/hooks/_scoring/word_stem.h"
#include "engine/hooks/recall_daemon/test_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>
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
  // As words: a full stop ends a word, and what is left is a word still.
  EXPECT_EQ(query_words("Shipping rate per kilogram. See src/net.py. That. Api. Rate? rates"),
            (std::vector<std::string>{"shipping", "rate", "kilogram", "src/net.py", "rates"}));
}

// Words of four to eight letters from a small alphabet, a third of them
// with an ending ("s", "es", "ed", "ing", "ies"): texts and tokens share
// words, parts of words, other forms of words and whole runs.
std::string random_word(std::mt19937& rng) {
  std::string w;
  for (std::size_t k = 0, n = 4 + rng() % 5; k < n; ++k) w += static_cast<char>('a' + rng() % 4);
  const char* endings[] = {"s", "es", "ed", "ing", "ies"};
  if (rng() % 3 == 0) w += endings[rng() % 5];
  return w;
}

bool letter_or_digit(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The stems of a text's runs of letters and digits of four or more.
std::set<std::string> run_stems(std::string_view text) {
  std::set<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = at;
    while (end < text.size() && letter_or_digit(text[end])) ++end;
    if (end - at >= 4) out.insert(scoring::word_stem(text.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

// Whether `text` (whose run_stems are `stems`) holds `token`: anywhere, or
// as people write it: at the start of a run of letters and digits, the
// token itself, or that whole run (four or more long) another form of the
// token's word.
bool plainly_holds(std::string_view text, const std::set<std::string>& stems, const std::string& token,
                   TokenMatch match) {
  for (std::size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) {
    if (match == TokenMatch::kAnywhere) return true;
    if (at == 0 || !letter_or_digit(text[at - 1])) return true;
  }
  return match == TokenMatch::kWordForms && stems.contains(scoring::word_stem(token));
}

TEST_F(QueryTokensTest, CountsAreThoseOfAPlainSearchForFewAndManyTokens) {
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    std::string text = "Note " + std::to_string(i) + ":";
    for (int w = 0; w < 6; ++w) {
      text.append(1, ' ').append(random_word(rng));
      // Words joined by "/", "_" and ".": a path, an identifier, a full stop.
      if (w % 3 == 0) text.append(1, "/_."[rng() % 3]).append(random_word(rng));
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
      for (const TokenMatch match : {TokenMatch::kAnywhere, TokenMatch::kWordForms}) {
        SCOPED_TRACE(::testing::Message() << n_tokens << " tokens, " << (list == &whole ? "whole" : "part")
                                          << (match == TokenMatch::kAnywhere ? ", anywhere" : ", word forms"));
        std::vector<std::uint32_t> want(list->size(), 0);
        for (std::size_t i = 0; i < list->size(); ++i) {
          const std::string_view text = list->facts[i]->text_lower;
          const std::set<std::string> stems = run_stems(text);
          for (const std::string& t : tokens) want[i] += plainly_holds(text, stems, t, match);
        }
        EXPECT_EQ(query_token_counts(*list, tokens, match), want);
        EXPECT_GT(std::count_if(want.begin(), want.end(), [](std::uint32_t c) { return c > 0; }), 0);
      }
    }
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
