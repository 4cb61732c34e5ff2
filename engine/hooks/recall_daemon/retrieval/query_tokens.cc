// The query's identifiers, and the entries whose texts hold them. A few
// tokens are looked for one at a time in every distinct word of a
// directory (or in one buffer of the texts); many (a pasted log) by one
// pass over those words with a rolling hash per token length, so the cost
// stays linear in the query however long it is.
#include "engine/hooks/recall_daemon/retrieval/query_tokens.h"

#include "engine/base/regex.h"
#include "engine/hooks/_scoring/word_forms.h"
#include "engine/hooks/recall_daemon/common/config.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tamberlow::recall_daemon {

namespace {

// One pass per token length costs about as much as a few passes of the
// search for one token: it pays once the query has more tokens than this
// many per length.
constexpr std::size_t TOKENS_PER_LENGTH_FOR_ONE_PASS = 8;
constexpr std::uint64_t ROLL_BASE = 0x100000001b3ULL;
// The most letters a word's form has past what its forms share
// ("running": "ning" and an "s" more; "deployments": "ments").
constexpr std::size_t MAX_ENDING_LETTERS = 6;
// The fewest characters of a word of the query that search counts.
constexpr std::size_t MIN_QUERY_WORD = 4;

// The characters a token is made of (query_identifiers lower-cases
// [A-Za-z0-9_./]): a token occurs in a text exactly when it occurs inside
// one of the text's maximal runs of them.
bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '/';
}

// The characters of a word or of a part of a name: a word, or a part,
// begins where none of these is right before it.
bool part_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A run of a text's token characters as a token is looked for in it:
// as it is, or for word forms without its "_", a part beginning where
// one was ("ship_billing" and "ship_Billing" read "shipbilling", a part at
// "billing"). Reused from run to run.
class Name {
 public:
  void read(std::string_view run, bool without_marks) {
    starts_.clear();
    if (!without_marks || run.find('_') == std::string_view::npos) {
      text_ = run;
      return;
    }
    buf_.clear();
    bool after_mark = true;
    for (const char c : run) {
      if (c == '_') {
        after_mark = true;
        continue;
      }
      starts_.push_back(after_mark ? 1 : 0);
      buf_ += c;
      after_mark = !part_char(c);
    }
    text_ = buf_;
  }
  std::string_view text() const { return text_; }
  // Whether a word or a part of a name begins at `at` (< text().size()).
  bool part_start(std::size_t at) const {
    if (!starts_.empty()) return starts_[at] != 0;
    return at == 0 || !part_char(text_[at - 1]);
  }

 private:
  std::string_view text_;
  std::string buf_;
  std::vector<char> starts_;  // empty: a part begins after each character not part_char
};

// A token as the texts are searched for it: every place it counts at
// begins with its `needle`.
struct Sought {
  std::string token;   // for word forms without "_"
  std::string needle;  // the token, or the start its word's forms share
  std::string stem;    // the form_base of the token's word (word forms)
  TokenMatch match;
  bool forms = false;  // a word of letters, which has other forms
};

Sought sought(std::string token, TokenMatch match) {
  if (match == TokenMatch::kWordForms) std::erase(token, '_');
  Sought s{token, token, token, match};
  if (match != TokenMatch::kWordForms) return s;
  s.forms = !token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (!s.forms) return s;
  s.stem = scoring::form_base(token);
  s.needle = scoring::forms_prefix(token, s.stem);
  return s;
}

std::vector<Sought> sought_all(const std::vector<std::string>& tokens, TokenMatch match) {
  std::vector<Sought> out;
  out.reserve(tokens.size());
  for (const std::string& t : tokens) out.push_back(sought(t, match));
  return out;
}

// Whether the token counts at `at` of the run, where its needle is.
bool counts_at(const Name& name, std::size_t at, const Sought& s) {
  if (s.match == TokenMatch::kAnywhere) return true;
  if (!name.part_start(at)) return false;  // inside a word
  const std::string_view text = name.text();
  if (text.compare(at, s.token.size(), s.token) == 0) return true;
  if (!s.forms) return false;
  // Another form of the token's word: the text from here to the end of a
  // part, no more than MAX_ENDING_LETTERS past the needle.
  for (std::size_t end = at + s.needle.size();
       end <= text.size() && end - at <= s.needle.size() + MAX_ENDING_LETTERS; ++end) {
    const bool last = end == text.size() || !part_char(text[end]);
    if (!last && !name.part_start(end)) continue;
    if (scoring::same_word(text.substr(at, end - at), s.token, s.stem)) return true;
    if (last) break;
  }
  return false;
}

// Whether the run holds the token where it counts.
bool holds(const Name& name, const Sought& s) {
  const std::string_view text = name.text();
  for (std::size_t at = text.find(s.needle); at != std::string_view::npos; at = text.find(s.needle, at + 1)) {
    if (counts_at(name, at, s)) return true;
  }
  return false;
}

std::uint64_t byte_of(char c) { return static_cast<unsigned char>(c); }

std::uint64_t roll_hash(std::string_view s) {
  std::uint64_t h = 0;
  for (const char c : s) h = h * ROLL_BASE + byte_of(c);
  return h;
}

// The tokens looked for one after another in a run: for a few.
class TokenList {
 public:
  explicit TokenList(const std::vector<Sought>& tokens) : tokens_(tokens) {}

  // Calls `hit(k)` for each token k the run holds.
  template <typename Fn>
  void each_in(const Name& name, Fn&& hit) const {
    for (std::size_t k = 0; k < tokens_.size(); ++k) {
      if (name.text().size() >= tokens_[k].needle.size() && holds(name, tokens_[k])) {
        hit(static_cast<std::uint32_t>(k));
      }
    }
  }

 private:
  const std::vector<Sought>& tokens_;
};

// The tokens' needles grouped by length, each group by the rolling hash of
// its needles: a run is read once per length present, whatever the number
// of tokens.
class TokenTable {
 public:
  explicit TokenTable(const std::vector<Sought>& tokens) : tokens_(tokens) {
    std::unordered_map<std::size_t, std::size_t> group_of;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      const std::size_t len = tokens[k].needle.size();
      const auto [it, fresh] = group_of.try_emplace(len, groups_.size());
      if (fresh) {
        std::uint64_t top = 1;  // ROLL_BASE^(len - 1): the weight of a run's first byte
        for (std::size_t e = 1; e < len; ++e) top *= ROLL_BASE;
        groups_.push_back({len, top, {}});
      }
      groups_[it->second].by_hash.emplace(roll_hash(tokens[k].needle), static_cast<std::uint32_t>(k));
    }
  }

  // Calls `hit(k)` for each token k the run holds, once per place it
  // counts at.
  template <typename Fn>
  void each_in(const Name& name, Fn&& hit) const {
    const std::string_view word = name.text();
    for (const Group& g : groups_) {
      if (g.len > word.size() || g.len == 0) continue;
      std::uint64_t h = roll_hash(word.substr(0, g.len));
      for (std::size_t at = 0;; ++at) {
        const auto [b, e] = g.by_hash.equal_range(h);
        for (auto it = b; it != e; ++it) {
          const Sought& s = tokens_[it->second];
          if (word.compare(at, g.len, s.needle) == 0 && counts_at(name, at, s)) {
            hit(it->second);
          }
        }
        if (at + g.len == word.size()) break;
        h = (h - byte_of(word[at]) * g.top) * ROLL_BASE + byte_of(word[at + g.len]);
      }
    }
  }

 private:
  struct Group {
    std::size_t len;
    std::uint64_t top;
    std::unordered_multimap<std::uint64_t, std::uint32_t> by_hash;
  };
  const std::vector<Sought>& tokens_;
  std::vector<Group> groups_;
};

// Whether the tokens are many for their lengths: one pass per length then
// costs less than one search per token.
bool many_tokens(const std::vector<Sought>& tokens) {
  if (tokens.size() <= TOKENS_PER_LENGTH_FOR_ONE_PASS) return false;
  std::unordered_set<std::size_t> lengths;
  for (const Sought& t : tokens) lengths.insert(t.needle.size());
  return tokens.size() > TOKENS_PER_LENGTH_FOR_ONE_PASS * lengths.size();
}

// Whole slots one after another in a list: a slot's index and the list
// position of its first entry.
struct SlotRun {
  const SlotIndex* index;
  std::size_t begin;
};

// query_token_counts over whole slots: each slot's distinct words (and for
// word forms its camelCase names) are read once, giving the words that
// hold each token, whose entries then count it once each.
template <typename Finder>
void count_in_words(const std::vector<SlotRun>& slots, const std::vector<Sought>& tokens, const Finder& finder,
                    bool forms, std::vector<std::uint32_t>& found) {
  std::vector<std::uint32_t> seen(found.size(), static_cast<std::uint32_t>(tokens.size()));
  Name name;
  for (const SlotRun& slot : slots) {
    const Lexicon* const lexicons[] = {&slot.index->lexicon, forms ? &slot.index->names : nullptr};
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> held;  // (token, lexicon, word)
    for (std::uint32_t l = 0; l < std::size(lexicons); ++l) {
      if (lexicons[l] == nullptr) continue;
      const std::vector<std::string>& words = lexicons[l]->words;
      for (std::size_t w = 0; w < words.size(); ++w) {
        name.read(words[w], forms);
        finder.each_in(name, [&](std::uint32_t k) { held.emplace_back(k, l, static_cast<std::uint32_t>(w)); });
      }
    }
    // A token's words in a row, whichever lexicon holds them: an entry
    // counts it once.
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    for (const auto& [k, l, w] : held) {
      lexicons[l]->each_position(w, [&](std::uint32_t pos) {
        const std::size_t i = slot.begin + pos;
        if (seen[i] == k) return;
        seen[i] = k;
        ++found[i];
      });
    }
  }
}

// count_in_words for a list of entries of slots but not of whole ones (a
// filtered search): counted over the whole slots, which costs what their
// words do however long the list, and read off for the list's entries.
template <typename Finder>
void count_through_slots(const LoadedEntries& entries, const std::vector<Sought>& tokens, const Finder& finder,
                         std::vector<std::uint32_t>& found) {
  std::vector<SlotRun> slots;
  std::unordered_map<const SlotIndex*, std::size_t> begin_of;
  std::size_t size = 0;
  for (const SlotIndex* index : entries.from) {
    if (!begin_of.try_emplace(index, size).second) continue;
    slots.push_back({index, size});
    size += index->facts.size();
  }
  std::vector<std::uint32_t> whole(size, 0);
  count_in_words(slots, tokens, finder, true, whole);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SlotIndex* index = entries.from[i];
    found[i] = whole[begin_of[index] + static_cast<std::size_t>(entries.facts[i] - index->facts.data())];
  }
}

// query_token_counts over any list, for many tokens or word forms: each
// text's runs of token characters (and for word forms its camelCase
// names) are read once.
template <typename Finder>
void count_in_texts(const LoadedEntries& entries, const std::vector<Sought>& tokens, const Finder& finder, bool forms,
                    std::vector<std::uint32_t>& found) {
  std::vector<std::size_t> last(tokens.size(), entries.size());  // the last entry that counted each token
  Name name;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto count = [&](std::string_view run) {
      name.read(run, forms);
      finder.each_in(name, [&](std::uint32_t k) {
        if (last[k] == i) return;
        last[k] = i;
        ++found[i];
      });
    };
    const EntryFacts& f = *entries.facts[i];
    const std::string_view t = f.text_lower;
    std::size_t at = 0;
    while (at < t.size()) {
      while (at < t.size() && !token_char(t[at])) ++at;
      const std::size_t begin = at;
      while (at < t.size() && token_char(t[at])) ++at;
      // The words a slot's lexicon keeps, so that a part of a directory
      // counts as the whole one does.
      if (Lexicon::keeps(t.substr(begin, at - begin))) count(t.substr(begin, at - begin));
    }
    if (!forms || f.lowered == nullptr) continue;  // the same lower-cased: no capital
    const Json* text = base::find(*entries.entries[i], "text");
    if (text == nullptr || !text->is_string()) continue;
    for (const std::string& n : camel_names(text->get_ref<const std::string&>())) count(n);
  }
}

// Words of four or more letters that carry nothing in a search for words:
// function words, pronouns, forms of "be", "do" and "have", modal verbs.
bool search_stop_word(std::string_view w) {
  static const std::set<std::string, std::less<>> words = {
      "about", "above", "after", "again", "against", "also", "although", "always", "among", "another",
      "anything", "around", "because", "been", "before", "being", "below", "between", "both", "could",
      "does", "doing", "done", "down", "during", "each", "either", "else", "even", "ever", "every", "from",
      "further", "have", "having", "here", "itself", "just", "less", "many", "maybe", "might", "more",
      "most", "much", "must", "myself", "neither", "never", "none", "nothing", "once", "only", "other",
      "others", "ours", "please", "quite", "rather", "really", "same", "shall", "should", "since", "some",
      "something", "still", "such", "than", "that", "their", "theirs", "them", "themselves", "then",
      "there", "these", "they", "this", "those", "though", "through", "thus", "under", "until", "upon",
      "very", "were", "what", "whatever", "when", "where", "whether", "which", "while", "whom", "whose",
      "will", "with", "within", "without", "would", "your", "yours", "yourself"};
  return words.contains(w);
}

// Short words that join no name a query names by typing its words apart.
bool joins_no_name(std::string_view w) {
  static const std::set<std::string, std::less<>> words = {
      "a", "an", "the", "is", "are", "was", "be", "to", "of", "in", "on", "at", "by",
      "or", "and", "it", "as", "if", "so", "do", "we", "i", "you", "how", "why", "who"};
  return words.contains(w) || search_stop_word(w);
}

bool letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::vector<std::string> query_identifiers(const std::string& query) {
  static const base::Regex re("[A-Za-z_][A-Za-z0-9_./]{3,}");
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  for (const base::Match& m : re.find_all(query)) {
    std::string word = m.str();
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    if (kLexStop().contains(word)) continue;
    if (taken.insert(word).second) out.push_back(std::move(word));
  }
  return out;
}

std::vector<std::string> query_words(const std::string& query) {
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  auto put = [&](std::string word) {
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    std::erase(word, '_');
    if (word.size() < MIN_QUERY_WORD || search_stop_word(word)) return;
    if (taken.insert(word).second) out.push_back(std::move(word));
  };
  auto name_char = [](char c) { return letter_or_digit(c) || c == '_' || c == '.' || c == '/'; };
  // The last run, when a word that may join the next one, and where it ended.
  std::string joinable;
  std::size_t joinable_end = 0;
  for (std::size_t k = 0; k < query.size();) {
    while (k < query.size() && !name_char(query[k])) ++k;
    const std::size_t begin = k;
    while (k < query.size() && name_char(query[k])) ++k;
    std::string_view run(query.data() + begin, k - begin);
    while (!run.empty() && (run.back() == '.' || run.back() == '/')) run.remove_suffix(1);
    // The word as query_identifiers takes it: from a letter or "_".
    const std::size_t first = run.find_first_not_of("0123456789./");
    if (first != std::string_view::npos) put(std::string(run.substr(first)));
    // The parts of a name.
    const std::vector<std::string> camel = camel_names(run);
    const std::string parted = camel.empty() ? std::string(run) : camel.front();
    if (parted.find_first_of("_./") != std::string::npos) {
      for (std::size_t p = 0; p < parted.size();) {
        const std::size_t e = std::min(parted.find_first_of("_./", p), parted.size());
        put(parted.substr(p, e - p));
        p = e + 1;
      }
    }
    // Two words typed apart, joined.
    const bool word = !run.empty() && std::all_of(run.begin(), run.end(), letter_or_digit);
    std::string lower(run);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (word && !joinable.empty() && !joins_no_name(lower)) {
      const std::string_view gap(query.data() + joinable_end, begin - joinable_end);
      const bool blanks = !gap.empty() && gap.find_first_not_of(" \t") == std::string_view::npos;
      if (blanks || gap == "-") put(joinable + lower);
    }
    joinable = word && !joins_no_name(lower) ? lower : std::string();
    joinable_end = begin + run.size();
  }
  return out;
}

std::vector<std::uint32_t> query_token_counts(const LoadedEntries& entries, const std::vector<std::string>& words,
                                              TokenMatch match) {
  const std::vector<Sought> tokens = sought_all(words, match);
  const std::size_t n = entries.size();
  std::vector<std::uint32_t> found(n, 0);
  const bool forms = match == TokenMatch::kWordForms;
  const bool many = many_tokens(tokens);
  // Counts `count(finder)` with the finder for the number of tokens.
  auto with_finder = [&](const auto& count) { many ? count(TokenTable(tokens)) : count(TokenList(tokens)); };
  if (!entries.segments.empty()) {
    // Whole slots: their word indexes give the entries holding each token.
    std::vector<SlotRun> slots;
    for (const LoadedEntries::Segment& seg : entries.segments) slots.push_back({seg.index.get(), seg.begin});
    with_finder([&](const auto& finder) { count_in_words(slots, tokens, finder, forms, found); });
    return found;
  }
  if (forms && entries.from.size() == entries.size() &&
      std::find(entries.from.begin(), entries.from.end(), nullptr) == entries.from.end()) {
    with_finder([&](const auto& finder) { count_through_slots(entries, tokens, finder, found); });
    return found;
  }
  if (many || forms) {
    with_finder([&](const auto& finder) { count_in_texts(entries, tokens, finder, forms, found); });
    return found;
  }
  // Any other list, a few tokens anywhere: every text in one buffer, each
  // followed by a line break. A token holds no line break, so a match never
  // spans two texts, and one scan per token beats a search per text.
  std::vector<std::size_t> start(n + 1);
  std::string buf;
  std::size_t total = 0;
  for (const EntryFacts* f : entries.facts) total += f->text_lower.size() + 1;
  buf.reserve(total);
  for (std::size_t i = 0; i < n; ++i) {
    start[i] = buf.size();
    buf += entries.facts[i]->text_lower;
    buf += '\n';
  }
  start[n] = buf.size();
  for (const Sought& t : tokens) {
    std::size_t pos = 0;
    while (pos < buf.size()) {
      const void* m = ::memmem(buf.data() + pos, buf.size() - pos, t.needle.data(), t.needle.size());
      if (m == nullptr) break;
      const std::size_t off = static_cast<std::size_t>(static_cast<const char*>(m) - buf.data());
      const std::size_t i = static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), off) - start.begin()) - 1;
      ++found[i];
      pos = start[i + 1];  // each token counts once per text
    }
  }
  return found;
}

}  // namespace tamberlow::recall_daemon
