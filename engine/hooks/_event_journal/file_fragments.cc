// The file names a question mentions, found in one pass.
//
// Why one pass finds the pattern's own matches: every character of a match
// belongs to the class [\w/.-], so a match lies inside one maximal run of
// that class. A match starting at p needs a dot at least 3 characters after
// p with a word character right after it; the greedy head then backtracks to
// the last such dot of the run, and \w{1,4} takes up to 4 word characters.
// If the run's first character cannot start a match, no later one can (it
// would need a dot even further in), and once a match ended on the run's
// last qualifying dot no other dot of the run is left for a second one. So
// each run holds at most one match: from its start through its last dot
// that lies at least 3 characters in and is followed by a word character,
// plus up to 4 word characters.
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ledger_views.h"

namespace tamberlow::event_journal {

namespace {

// Characters a match's head needs before its dot, and word characters its
// tail takes at most.
constexpr std::size_t kHeadChars = 3;
constexpr std::size_t kTailChars = 4;

bool in_run_class(char32_t cp) { return cp == '.' || cp == '/' || cp == '-' || base::is_regex_word_char(cp); }

// The code point at byte i and its length (ill-formed bytes read as U+FFFD,
// which is in no class, as base::Regex lets no match cross them).
std::size_t decode(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  return base::decode_cp(s, i, cp);
}

}  // namespace

std::vector<std::string> file_fragments(std::string_view q, std::size_t max) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = q.size();
  char32_t cp = 0;
  while (i < n && out.size() < max) {
    std::size_t len = decode(q, i, &cp);
    if (!in_run_class(cp)) {
      i += len;
      continue;
    }
    // One run: remember where the last qualifying dot's tail ends.
    const std::size_t run_start = i;
    std::size_t chars = 0;  // code points of the run before i
    std::size_t best_end = std::string_view::npos;
    while (i < n) {
      len = decode(q, i, &cp);
      if (!in_run_class(cp)) break;
      if (cp == '.' && chars >= kHeadChars) {
        // Up to 4 word characters right after the dot.
        std::size_t j = i + 1;
        std::size_t taken = 0;
        char32_t next = 0;
        while (j < n && taken < kTailChars) {
          const std::size_t l = decode(q, j, &next);
          if (!base::is_regex_word_char(next)) break;
          j += l;
          ++taken;
        }
        if (taken > 0) best_end = j;
      }
      ++chars;
      i += len;
    }
    if (best_end != std::string_view::npos) out.emplace_back(q.substr(run_start, best_end - run_start));
  }
  return out;
}

}  // namespace tamberlow::event_journal
