// The query's identifiers, and the entries whose texts hold them. A few
// tokens are looked for one at a time, each in every distinct word of a
// directory (or in one buffer of the texts); many (a pasted log) by one
// pass over those words with a rolling hash per token length, so the cost
// stays linear in the query however long it is.
#include "engine/hooks/recall_daemon/retrieval/query_tokens.h"

#include "engine/base/regex.h"
#include "engine/hooks/_scoring/word_stem.h"
#include "engine/hooks/recall_daemon/common/config.h"

#include <algorithm>
#include <cstring>
#include <string_view>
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
// The fewest letters of a word that counts as another form of a token's
// word: the word index holds no shorter run.
constexpr std::size_t MIN_FORM_LETTERS = 4;
// The most letters a word's form has past its stem ("running": "ning" and
// an "s" more; "rates": "es"; "copies": "ies" past "cop").
constexpr std::size_t MAX_ENDING_LETTERS = 6;

// The characters a token is made of (query_identifiers lower-cases
// [A-Za-z0-9_./]): a token occurs in a text exactly when it occurs inside
// one of the text's maximal runs of them.
bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '/';
}

// The characters of a word or of a part of a name: a word, or a part,
// begins where none of these is right before it.
bool part_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A token as the texts are searched for it: every place it counts at
// begins with its `needle`.
struct Sought {
  std::string token;
  std::string needle;  // the token, or the start its word's forms share
  std::string stem;    // the stem of the token's word (kWordForms)
  TokenMatch match;
};

Sought sought(const std::string& token, TokenMatch match) {
  Sought s{token, token, token, match};
  if (match != TokenMatch::kWordForms) return s;
  // Every form of the word begins with its stem, but for a "y" that turns
  // into "ies" or "ied" ("copy", "copies").
  s.stem = scoring::word_stem(token);
  std::string_view needle = s.stem;
  if (needle.ends_with('y')) needle.remove_suffix(1);
  if (!needle.empty() && token.starts_with(needle)) s.needle = std::string(needle);
  return s;
}

std::vector<Sought> sought_all(const std::vector<std::string>& tokens, TokenMatch match) {
  std::vector<Sought> out;
  out.reserve(tokens.size());
  for (const std::string& t : tokens) out.push_back(sought(t, match));
  return out;
}

// Whether the token counts at `at` of `text`, where its needle is.
bool counts_at(std::string_view text, std::size_t at, const Sought& s) {
  if (s.match == TokenMatch::kAnywhere) return true;
  if (at > 0 && part_char(text[at - 1])) return false;  // inside a word
  if (text.compare(at, s.token.size(), s.token) == 0) return true;
  // Another form of the token's word: the whole part here has its stem.
  // No ending is longer than MAX_ENDING_LETTERS past the needle.
  std::size_t end = at;
  while (end < text.size() && part_char(text[end]) && end - at <= s.needle.size() + MAX_ENDING_LETTERS) ++end;
  if (end < text.size() && part_char(text[end])) return false;
  return end - at >= MIN_FORM_LETTERS && scoring::word_stem(text.substr(at, end - at)) == s.stem;
}

// Whether `word` holds the token where it counts.
bool holds(std::string_view word, const Sought& s) {
  for (std::size_t at = word.find(s.needle); at != std::string_view::npos; at = word.find(s.needle, at + 1)) {
    if (counts_at(word, at, s)) return true;
  }
  return false;
}

std::uint64_t byte_of(char c) { return static_cast<unsigned char>(c); }

std::uint64_t roll_hash(std::string_view s) {
  std::uint64_t h = 0;
  for (const char c : s) h = h * ROLL_BASE + byte_of(c);
  return h;
}

// The tokens' needles grouped by length, each group by the rolling hash of
// its needles: a word is read once per length present, whatever the number
// of tokens.
class TokenTable {
 public:
  explicit TokenTable(const std::vector<Sought>& tokens) : tokens_(tokens) {
    std::unordered_map<std::size_t, std::size_t> group_of;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      const std::size_t len = tokens[k].needle.size();
      const auto [it, fresh] = group_of.try_emplace(len, groups_.size());
      if (fresh) {
        std::uint64_t top = 1;  // ROLL_BASE^(len - 1): the weight of a word's first byte
        for (std::size_t e = 1; e < len; ++e) top *= ROLL_BASE;
        groups_.push_back({len, top, {}});
      }
      groups_[it->second].by_hash.emplace(roll_hash(tokens[k].needle), static_cast<std::uint32_t>(k));
    }
  }

  // Calls `hit(k)` for each token k in `word`, once per place it counts at.
  template <typename Fn>
  void each_in(std::string_view word, Fn&& hit) const {
    for (const Group& g : groups_) {
      if (g.len > word.size()) continue;
      std::uint64_t h = roll_hash(word.substr(0, g.len));
      for (std::size_t at = 0;; ++at) {
        const auto [b, e] = g.by_hash.equal_range(h);
        for (auto it = b; it != e; ++it) {
          const Sought& s = tokens_[it->second];
          if (word.compare(at, g.len, s.needle) == 0 && counts_at(word, at, s)) {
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

// query_token_counts over whole slots, for many tokens: each slot's
// distinct words are read once, giving the words that hold each token,
// whose entries then count it once each.
void count_in_words(const LoadedEntries& entries, const std::vector<Sought>& tokens, std::vector<std::uint32_t>& found) {
  const TokenTable table(tokens);
  std::vector<std::uint32_t> seen(entries.size(), static_cast<std::uint32_t>(tokens.size()));
  for (const LoadedEntries::Segment& seg : entries.segments) {
    const Lexicon& lex = seg.index->lexicon;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> held;  // (token, word)
    for (std::size_t w = 0; w < lex.words.size(); ++w) {
      table.each_in(lex.words[w], [&](std::uint32_t k) { held.emplace_back(k, static_cast<std::uint32_t>(w)); });
    }
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    for (const auto& [k, w] : held) {
      lex.each_position(w, [&](std::uint32_t pos) {
        const std::size_t i = seg.begin + pos;
        if (seen[i] == k) return;
        seen[i] = k;
        ++found[i];
      });
    }
  }
}

// query_token_counts over any list, for many tokens: each text's runs of
// token characters are read once.
void count_in_texts(const LoadedEntries& entries, const std::vector<Sought>& tokens, std::vector<std::uint32_t>& found) {
  const TokenTable table(tokens);
  std::vector<std::size_t> last(tokens.size(), entries.size());  // the last entry that counted each token
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view t = entries.facts[i]->text_lower;
    std::size_t at = 0;
    while (at < t.size()) {
      while (at < t.size() && !token_char(t[at])) ++at;
      const std::size_t begin = at;
      while (at < t.size() && token_char(t[at])) ++at;
      table.each_in(t.substr(begin, at - begin), [&](std::uint32_t k) {
        if (last[k] == i) return;
        last[k] = i;
        ++found[i];
      });
    }
  }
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
  for (std::string word : query_identifiers(query)) {
    while (!word.empty() && (word.back() == '.' || word.back() == '/')) word.pop_back();
    if (word.size() < 4 || kLexStop().contains(word)) continue;
    if (taken.insert(word).second) out.push_back(std::move(word));
  }
  return out;
}

std::vector<std::uint32_t> query_token_counts(const LoadedEntries& entries, const std::vector<std::string>& words,
                                              TokenMatch match) {
  const std::vector<Sought> tokens = sought_all(words, match);
  const std::size_t n = entries.size();
  std::vector<std::uint32_t> found(n, 0);
  if (!entries.segments.empty()) {
    // Whole slots: their word indexes give the entries holding each token.
    if (many_tokens(tokens)) {
      count_in_words(entries, tokens, found);
      return found;
    }
    std::vector<std::uint32_t> seen(n, static_cast<std::uint32_t>(tokens.size()));
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      for (const LoadedEntries::Segment& seg : entries.segments) {
        const Lexicon& lex = seg.index->lexicon;
        for (std::size_t w = 0; w < lex.words.size(); ++w) {
          if (lex.words[w].size() < tokens[k].needle.size() || !holds(lex.words[w], tokens[k])) continue;
          lex.each_position(w, [&](std::uint32_t pos) {
            const std::size_t i = seg.begin + pos;
            if (seen[i] == k) return;
            seen[i] = static_cast<std::uint32_t>(k);
            ++found[i];
          });
        }
      }
    }
    return found;
  }
  if (many_tokens(tokens)) {
    count_in_texts(entries, tokens, found);
    return found;
  }
  // Any other list: every text in one buffer, each followed by a line
  // break. A token holds no line break, so a match never spans two texts,
  // and one scan per token beats a search per text.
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
      // A line break is no word character: a text's ends are word bounds.
      if (!counts_at(buf, off, t)) {
        pos = off + 1;
        continue;
      }
      const std::size_t i = static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), off) - start.begin()) - 1;
      ++found[i];
      pos = start[i + 1];  // each token counts once per text
    }
  }
  return found;
}

}  // namespace tamberlow::recall_daemon
