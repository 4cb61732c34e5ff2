// Perl-style regular expressions over UTF-8 (PCRE2 with UTF | UCP, so \w, \b
// and \d are Unicode-aware). A compiled Regex is immutable and safe to share
// across threads; every call makes its own match data. A match limit keeps a
// pathological pattern from running away: a match that hits it counts as
// no match.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::base {

enum RegexFlags : unsigned {
  kNone = 0,
  kIgnoreCase = 1u << 0,
  kMultiline = 1u << 1,
  kDotAll = 1u << 2,
  kVerbose = 1u << 3,
};

struct Match {
  // Byte offsets into the subject; group 0 is the whole match. An unset
  // group has start == npos.
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::string_view subject;

  std::size_t start(std::size_t g = 0) const { return groups[g].first; }
  std::size_t end(std::size_t g = 0) const { return groups[g].second; }
  bool has(std::size_t g) const { return g < groups.size() && groups[g].first != std::string_view::npos; }
  std::string str(std::size_t g = 0) const;  // "" for an unset group
};

class Regex {
 public:
  // Throws std::invalid_argument on a bad pattern (patterns are constants).
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  std::optional<Match> search(std::string_view subject, std::size_t pos = 0) const;
  std::optional<Match> match_at_start(std::string_view subject) const;  // re.match
  std::optional<Match> full_match(std::string_view subject) const;      // re.fullmatch
  bool contains(std::string_view subject) const { return search(subject).has_value(); }
  std::vector<Match> find_all(std::string_view subject) const;          // non-overlapping
  // re.split: with groups in the pattern the captured texts are kept.
  std::vector<std::string> split(std::string_view subject) const;
  // Replace every match with literal text (no group references).
  std::string replace(std::string_view subject, std::string_view literal) const;
  std::size_t group_count() const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string pattern_;
};

// Whether \w matches the code point, as this engine's Unicode mode sees it
// (asked of the engine itself once per code point, then remembered), so a
// hand-written scanner never disagrees with a pattern about word characters.
bool is_regex_word_char(char32_t cp);

}  // namespace tamberlow::base
