// The query's identifiers and words, and the entries holding them: counts
// equal to a plain search of every text for every token, anywhere or as
// people write it, for a few tokens and for the many of a pasted log, over
// whole directories and over a part of them, of their slots or of none.
#include "engine/hooks/_scoring/word_forms.h"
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
  // As words: a full stop ends a word, and what is left is a word still;
  // words typed apart count joined too, the parts of a name each, and no
  // word counts twice however it is written.
  EXPECT_EQ(query_words("Shipping rate per kilogram. See src/net.py. That. Api. Rate? rates"),
            (std::vector<std::string>{"shipping", "rate", "shippingrate", "rateper", "kilogram", "perkilogram",
                                      "src/net.py", "rates"}));
  EXPECT_EQ(query_words("per kg: computeShippingRate in src/orderTotals.ts, pool_size POOL_SIZE poolSize"),
            (std::vector<std::string>{"perkg", "computeshippingrate", "compute", "shipping", "rate",
                                      "src/ordertotals.ts", "order", "totals", "poolsize", "pool", "size"}));
  // Words that carry nothing are no words of a search, nor join others;
  // words of the identifiers' stop list that carry something are.
  EXPECT_EQ(query_words("which file changed the ship-billing code and what used it"),
            (std::vector<std::string>{"file", "changed", "filechanged", "ship", "billing", "shipbilling", "code",
                                      "billingcode", "used"}));
}

// Words of three to eight letters from a small alphabet, some with a
// capital (a camelCase name), a third of them with an ending ("s", "es",
// "ed", "ing", "ies", "ment"): texts and tokens share words, parts of
// words, other forms of words and whole runs.
std::string random_word(std::mt19937& rng) {
  std::string w;
  for (std::size_t k = 0, n = 3 + rng() % 6; k < n; ++k) w += static_cast<char>('a' + rng() % 4);
  if (rng() % 5 == 0) w[rng() % w.size()] = static_cast<char>('A' + rng() % 4);
  const char* endings[] = {"s", "es", "ed", "ing", "ies", "ment"};
  if (rng() % 3 == 0) w += endings[rng() % 6];
  return w;
}

bool letter_or_digit(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool small_letter(char c) { return c >= 'a' && c <= 'z'; }

// A run of a text as a token is looked for in it as people write it:
// without "_", and where its parts begin.
struct TextRun {
  std::string text;
  std::vector<bool> starts;
};

// The runs of a text: its maximal runs of [a-z0-9_./] lower-cased that the
// lexicon keeps, and its camelCase names.
std::vector<TextRun> runs_of(const Json& entry, std::string_view lower) {
  std::vector<std::string> names;
  auto token_char = [](char c) { return small_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '/'; };
  for (std::size_t at = 0; at < lower.size();) {
    std::size_t end = at;
    while (end < lower.size() && token_char(lower[end])) ++end;
    if (Lexicon::keeps(lower.substr(at, end - at))) names.emplace_back(lower.substr(at, end - at));
    at = end + 1;
  }
  for (std::string& n : camel_names(entry.value("text", ""))) names.push_back(std::move(n));
  std::vector<TextRun> out;
  for (const std::string& name : names) {
    TextRun run;
    bool after_mark = true;
    for (const char c : name) {
      if (c == '_') {
        after_mark = true;
        continue;
      }
      run.starts.push_back(after_mark);
      run.text += c;
      after_mark = !letter_or_digit(c);
    }
    out.push_back(std::move(run));
  }
  return out;
}

// Whether a text holds `token` (without "_", its form_base `base`) as
// people write it: in one of its `runs`, where a part begins, the token,
// or up to where a part ends, another form of its word.
bool plainly_holds(const std::vector<TextRun>& runs, const std::string& token, const std::string& base) {
  const bool letters = std::all_of(token.begin(), token.end(), small_letter);
  for (const TextRun& run : runs) {
    const std::string& text = run.text;
    for (std::size_t at = 0; at < text.size(); ++at) {
      // Forms of one word begin with one letter.
      if (!run.starts[at] || text[at] != token[0]) continue;
      if (text.compare(at, token.size(), token) == 0) return true;
      for (std::size_t end = at + 1; letters && end <= text.size(); ++end) {
        const bool ends_part = end == text.size() || run.starts[end] || !letter_or_digit(text[end]);
        if (ends_part && scoring::same_word(text.substr(at, end - at), token, base)) return true;
        if (end < text.size() && !letter_or_digit(text[end])) break;
      }
    }
  }
  return false;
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
  // The same part as entries of no slot.
  const LoadedEntries loose = [&] {
    LoadedEntries list = some;
    list.from.assign(list.size(), nullptr);
    return list;
  }();

  for (const std::size_t n_tokens : {std::size_t{1}, std::size_t{8}, std::size_t{3000}}) {
    // "note" is in every text.
    std::vector<std::string> tokens{"note"};
    std::unordered_set<std::string> taken{"note"};
    while (tokens.size() < n_tokens) {
      // Lower-cased, as a query's words are; a path or an identifier.
      std::string t = random_word(rng);
      if (rng() % 3 == 0) t.append(1, "/_"[rng() % 2]).append(random_word(rng));
      std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
      if (taken.insert(t).second) tokens.push_back(t);
    }
    // As people write them: without "_", each with its form_base.
    std::vector<std::string> squeezed, bases;
    for (std::string t : tokens) {
      std::erase(t, '_');
      bases.push_back(scoring::form_base(t));
      squeezed.push_back(std::move(t));
    }
    for (const LoadedEntries* list : {&whole, &some, &loose}) {
      for (const TokenMatch match : {TokenMatch::kAnywhere, TokenMatch::kWordForms}) {
        SCOPED_TRACE(::testing::Message() << n_tokens << " tokens, "
                                          << (list == &whole ? "whole" : list == &some ? "part" : "part, no slot")
                                          << (match == TokenMatch::kAnywhere ? ", anywhere" : ", word forms"));
        std::vector<std::uint32_t> want(list->size(), 0);
        for (std::size_t i = 0; i < list->size(); ++i) {
          const std::string_view lower = list->facts[i]->text_lower;
          const std::vector<TextRun> runs = runs_of(*list->entries[i], lower);
          for (std::size_t k = 0; k < tokens.size(); ++k) {
            want[i] += match == TokenMatch::kAnywhere ? lower.find(tokens[k]) != std::string_view::npos
                                                      : plainly_holds(runs, squeezed[k], bases[k]);
          }
        }
        EXPECT_EQ(query_token_counts(*list, tokens, match), want);
        EXPECT_GT(std::count_if(want.begin(), want.end(), [](std::uint32_t c) { return c > 0; }), 0);
      }
    }
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
