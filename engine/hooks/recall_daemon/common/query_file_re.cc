#include "engine/hooks/recall_daemon/common/query_file_re.h"

#include "engine/base/text.h"

#include <array>
#include <string>

namespace tamberlow::recall_daemon {

namespace {

constexpr std::array<std::string_view, 15> kExtensions{"py", "ts",   "tsx",  "js",  "jsx", "json", "sql", "cfg",
                                                       "toml", "yaml", "yml", "sh", "rb",  "go",   "rs"};
constexpr std::size_t kLongestExtension = 4;

// One code point of the subject and its length in bytes. An ill-formed
// sequence reads as U+FFFD, which
// belongs to none of the classes below, just as base::Regex lets no match
// cross such a byte and treats \b beside it as at the ends of the text.
struct CodePoint {
  char32_t cp;
  std::size_t len;
};

CodePoint decode(std::string_view s, std::size_t i) {
  CodePoint c;
  c.len = base::decode_cp(s, i, &c.cp);
  return c;
}

using base::is_regex_word_char;

bool in_run_class(const CodePoint& c) {  // [\w./-]
  return c.cp == '.' || c.cp == '/' || c.cp == '-' || is_regex_word_char(c.cp);
}

bool in_stem_class(const CodePoint& c) {  // [\w-]
  return c.cp == '-' || is_regex_word_char(c.cp);
}

// The end of the extension when the word characters starting at `i` are
// exactly one of the extensions, else npos.
std::size_t extension_end(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size()) {
    const CodePoint c = decode(s, j);
    if (!is_regex_word_char(c.cp)) break;
    if (c.cp >= 0x80 || j - i == kLongestExtension) return std::string_view::npos;
    ++j;
  }
  const std::string_view word = s.substr(i, j - i);
  for (std::string_view ext : kExtensions) {
    if (word == ext) return j;
  }
  return std::string_view::npos;
}

base::Match make_match(std::string_view subject, std::size_t start, std::size_t end) {
  base::Match m;
  m.subject = subject;
  m.groups.emplace_back(start, end);
  return m;
}

}  // namespace

std::optional<base::Match> QueryFileMatcher::search(std::string_view subject, std::size_t pos) const {
  std::size_t i = std::min(pos, subject.size());
  while (i < subject.size()) {
    CodePoint c = decode(subject, i);
    if (!in_run_class(c)) {
      i += c.len;
      continue;
    }
    // Walk one run of [\w./-], remembering the end of the last extension
    // whose dot follows a [\w-] character of the run.
    const std::size_t run_start = i;
    std::size_t best_end = std::string_view::npos;
    bool prev_in_stem = false;
    while (i < subject.size()) {
      c = decode(subject, i);
      if (!in_run_class(c)) break;
      if (c.cp == '.' && prev_in_stem) {
        const std::size_t end = extension_end(subject, i + 1);
        if (end != std::string_view::npos) best_end = end;
      }
      prev_in_stem = in_stem_class(c);
      i += c.len;
    }
    if (best_end != std::string_view::npos) return make_match(subject, run_start, best_end);
  }
  return std::nullopt;
}

std::vector<base::Match> QueryFileMatcher::find_all(std::string_view subject) const {
  std::vector<base::Match> out;
  std::size_t pos = 0;
  while (std::optional<base::Match> m = search(subject, pos)) {
    pos = m->end();  // a match is never empty, so the scan advances
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace tamberlow::recall_daemon
