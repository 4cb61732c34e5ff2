/*
 * Splits text into pieces by one left-to-right scan and maps a piece to a number by hashing it.
 * The class of the byte at the current position picks the rule, and each branch must move the
 * position past exactly what it pushed, or bytes would be lost or repeated. Counting runs the same
 * scan, so a count agrees with the pieces.
 */
#include "engine/standins/model_server/tokenizer.h"

#include "engine/base/hash.h"
#include "engine/base/text.h"

#include <algorithm>
#include <cstdint>

namespace tamberlow::standin {
namespace {

constexpr std::size_t kWholeWordLetters = 6;
constexpr std::size_t kWordPieceLetters = 4;
constexpr std::size_t kNumberPieceDigits = 3;
constexpr std::size_t kSymbolRunChars = 4;

// Plain ASCII ranges do not depend on the locale, and bytes of multi-byte characters fail them
// whether char is signed or not.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

template <typename Pred>
std::size_t run_end(std::string_view s, std::size_t i, Pred pred) {
  while (i < s.size() && pred(s[i])) ++i;
  return i;
}

// Letters from `letters` on, with the leading space at `start` when
// start < letters.
void add_word(std::string_view s, std::size_t start, std::size_t letters, std::vector<std::string_view>* out) {
  const std::size_t end = run_end(s, letters, is_letter);
  // The leading space is not counted, so " thanks" with its six letters stays whole.
  if (end - letters <= kWholeWordLetters) {
    out->push_back(s.substr(start, end - start));
    return;
  }
  // " tokenizer" has nine letters and becomes " toke", "nize" and "r": cuts are counted from the
  // first letter, and only the first piece reaches back to `start`.
  for (std::size_t at = letters; at < end; at += kWordPieceLetters) {
    const std::size_t from = at == letters ? start : at;
    out->push_back(s.substr(from, std::min(at + kWordPieceLetters, end) - from));
  }
}

// Pieces of at most `n` bytes from *i to `end`; *i ends at `end`.
void cut_every(std::string_view s, std::size_t* i, std::size_t end, std::size_t n,
               std::vector<std::string_view>* out) {
  // The step is capped at what is left, so *i lands on `end`: "12345" gives "123" and "45".
  for (; *i < end; *i += std::min(n, end - *i)) out->push_back(s.substr(*i, std::min(n, end - *i)));
}

}  // namespace

std::vector<std::string_view> token_pieces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (is_blank(c)) {
      const std::size_t end = run_end(s, i, is_blank);
      // The last space before a word goes with the word.
      if (end < s.size() && is_letter(s[end]) && s[end - 1] == ' ') {
        // For three spaces before "cat" this pushes two and leaves the third to " cat"; with a
        // single space there is nothing to push, and the test avoids an empty piece.
        if (end - 1 > i) out.push_back(s.substr(i, end - 1 - i));
        add_word(s, end - 1, end, &out);
        // add_word takes positions by value, so the scan has to skip the letters itself.
        i = run_end(s, end, is_letter);
      } else {
        out.push_back(s.substr(i, end - i));
        i = end;
      }
    } else if (is_letter(c)) {
      add_word(s, i, i, &out);
      i = run_end(s, i, is_letter);
    } else if (is_digit(c)) {
      cut_every(s, &i, run_end(s, i, is_digit), kNumberPieceDigits, &out);
    } else if (c > ' ' && c < 0x7F) {  // punctuation or symbol
      // Only repeats of the same character form a run: "======" gives "====" and "==".
      const std::size_t end = run_end(s, i, [c](char x) { return x == c; });
      cut_every(s, &i, end, kSymbolRunChars, &out);
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(s.substr(i++, 1));  // newline, control
    } else {
      char32_t cp = 0;
      // Only the length is used, not the code point; it must be at least 1 for the scan to
      // advance.
      const std::size_t n = base::decode_cp(s, i, &cp);
      out.push_back(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t count_tokens(std::string_view text) { return token_pieces(text).size(); }

int token_id(std::string_view piece) {
  // The span is 31997, so remainders 0 to 31996 become ids 3 to 31999; different pieces can share
  // an id.
  constexpr std::uint64_t kSpan = kVocabSize - kFirstPieceId;
  return kFirstPieceId + static_cast<int>(base::fnv1a64(piece) % kSpan);
}

}  // namespace tamberlow::standin
