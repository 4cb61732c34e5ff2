#include "engine/hooks/_scoring/word_forms.h"

#include "engine/hooks/_scoring/word_stem.h"

#include <array>

namespace tamberlow::scoring {

namespace {

// The fewest letters "-ment" leaves of a word for the rest to count as
// its verb: "shipment" is "ship", "payment" stays itself.
constexpr std::size_t MENT_VERB_LETTERS = 4;

bool plain_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// Whether `word` is the three-letter word `w` with one of its endings.
bool ends_short_word(std::string_view w, std::string_view word) {
  if (word.size() <= w.size()) return false;
  const char last = w[2];
  // Consonant, vowel, consonant ("log", "pin", "not"): its last letter
  // doubles before "ed" and "ing" ("logged"), but for w, x and y.
  const bool doubles = !plain_vowel(w[0]) && plain_vowel(w[1]) && !plain_vowel(last) && last != 'w' && last != 'x' && last != 'y';
  if (last == 'e') {
    // "uses", "used", "using".
    const std::string_view stem = w.substr(0, 2);
    return word == std::string(w) + "s" || word == std::string(w) + "d" || word == std::string(stem) + "ing";
  }
  if (last == 'y' && !plain_vowel(w[1])) {
    // "try": "tries", "tried", "trying".
    const std::string stem(w.substr(0, 2));
    return word == stem + "ies" || word == stem + "ied" || word == std::string(w) + "ing";
  }
  if (!word.starts_with(w)) return false;
  const std::string_view ending = word.substr(w.size());
  if (ending == "s") return true;
  if (ending == "es") return last == 's' || last == 'x' || last == 'z' || last == 'h';
  const std::array<std::string_view, 2> past_and_ing = {"ed", "ing"};
  for (const std::string_view e : past_and_ing) {
    if (doubles ? ending.size() == e.size() + 1 && ending[0] == last && ending.substr(1) == e : ending == e) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string form_base(std::string_view word) {
  std::string s = word_stem(word);
  if (s.size() >= MENT_VERB_LETTERS + 4 && s.ends_with("ment")) s = word_stem(s.substr(0, s.size() - 4));
  return s;
}

std::string forms_prefix(std::string_view word, std::string_view base) {
  std::string_view prefix = base;
  if (prefix.ends_with('y')) prefix.remove_suffix(1);
  if (prefix.empty() || !word.starts_with(prefix)) prefix = word;
  if (word.size() > 3) {
    // The three-letter words it may be a form of share its first two or
    // three letters.
    const std::string two(word.substr(0, 2));
    for (const std::string& w : {std::string(word.substr(0, 3)), two + "e", two + "y"}) {
      if (!ends_short_word(w, word)) continue;
      const std::size_t shared = w == word.substr(0, 3) ? 3 : 2;
      if (shared < prefix.size()) prefix = word.substr(0, shared);
    }
  }
  return std::string(prefix);
}

bool same_word(std::string_view a, std::string_view b, std::string_view b_base) {
  if (a == b) return true;
  if (a.size() < 3 || b.size() < 3) return false;
  if (a.size() == 3) return ends_short_word(a, b);
  if (b.size() == 3) return ends_short_word(b, a);
  return form_base(a) == b_base;
}

}  // namespace tamberlow::scoring
