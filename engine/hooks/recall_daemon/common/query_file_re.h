// File names with a known source or configuration extension inside a query.
//
// The pattern is
//   [\w./-]*[\w-]+\.(?:py|ts|tsx|js|jsx|json|sql|cfg|toml|yaml|yml|sh|rb|go|rs)\b
// (case-sensitive, Unicode \w and \b as base::Regex has them). Run by a
// backtracking engine it is cubic in the length of a run of word characters
// that holds no match, and it runs on every prompt, so this matcher finds
// exactly the same matches in one pass over the text.
//
// Why one pass is enough: every character of a match, the dot and the
// extension included, belongs to the class [\w./-], so a match lies inside
// one maximal run of that class. Within a run, a dot at r can end the [\w-]+
// part when the character before it is in [\w-] and the word characters right
// after it are exactly one of the extensions (the word boundary then follows
// by itself). The leftmost match starts where the run starts (or at the
// search position); the greedy [\w./-]* then reaches the last such dot of the
// run, so the match ends after that dot's extension.
#pragma once

#include "engine/base/regex.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tamberlow::recall_daemon {

inline constexpr std::string_view kQueryFilePattern =
    R"([\w./-]*[\w-]+\.(?:py|ts|tsx|js|jsx|json|sql|cfg|toml|yaml|yml|sh|rb|go|rs)\b)";

class QueryFileMatcher {
 public:
  // The first match at or after byte offset `pos` (a start beyond the end
  // searches at the end), as base::Regex::search would give it.
  std::optional<base::Match> search(std::string_view subject, std::size_t pos = 0) const;
  bool contains(std::string_view subject) const { return search(subject).has_value(); }
  // Every match, left to right, without overlap.
  std::vector<base::Match> find_all(std::string_view subject) const;
  std::string_view pattern() const { return kQueryFilePattern; }
};

}  // namespace tamberlow::recall_daemon
