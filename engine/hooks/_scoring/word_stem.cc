#include "engine/hooks/_scoring/word_stem.h"

#include <algorithm>

namespace tamberlow::scoring {

namespace {

bool vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y'; }

// Whether the first `n` letters of `s` hold a vowel.
bool vowel_in(const std::string& s, std::size_t n) { return std::any_of(s.begin(), s.begin() + n, vowel); }

void cut(std::string& s, std::size_t n, std::string_view put = {}) {
  s.resize(s.size() - n);
  s.append(put);
}

}  // namespace

std::string word_stem(std::string_view word) {
  std::string s(word);
  if (s.size() < 3 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return s;
  // The plural or third person.
  if (s.ends_with("sses")) {
    cut(s, 2);
  } else if (s.ends_with("ies") && s.size() > 4) {
    cut(s, 3, "y");
  } else if (s.ends_with("ss") || s.ends_with("us") || s.ends_with("is")) {
    // "pass", "status", "analysis": no plural.
  } else if (s.ends_with("s") && s.size() > 3) {
    cut(s, 1);
  }
  // The past and the -ing form.
  if (s.ends_with("eed")) {
    // "need", "speed": the word itself.
  } else if (s.ends_with("ied") && s.size() > 4) {
    cut(s, 3, "y");
  } else if ((s.ends_with("ed") && vowel_in(s, s.size() - 2)) || (s.ends_with("ing") && vowel_in(s, s.size() - 3))) {
    cut(s, s.ends_with("ed") ? 2 : 3);
    const std::size_t n = s.size();
    // "runn", "stopp", not "add" (of "added") nor "bill", "pass", "buzz".
    if (n >= 4 && s[n - 1] == s[n - 2] && !vowel(s[n - 1]) && s[n - 1] != 'l' && s[n - 1] != 's' &&
        s[n - 1] != 'z') {
      cut(s, 1);
    }
  }
  // A silent "e", so that "rate" and "rating" meet.
  if (s.size() >= 3 && s.ends_with("e") && !s.ends_with("ee")) cut(s, 1);
  return s;
}

}  // namespace tamberlow::scoring
