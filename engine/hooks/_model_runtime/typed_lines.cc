#include "engine/hooks/_model_runtime/typed_lines.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace tamberlow::model_runtime {

namespace {

// A letter of the Latin alphabet, or a byte of a character beyond ASCII
// (the letters of every other script among them).
bool letter(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
}

bool sentence_mark(char c) { return std::string_view(",.;:!?'\"()`").find(c) != std::string_view::npos; }

// A word of letters, once the marks a sentence puts around it are set
// aside ("service?", "(why", "don't").
bool plain_word(std::string_view w) {
  while (!w.empty() && sentence_mark(w.front())) w.remove_prefix(1);
  while (!w.empty() && sentence_mark(w.back())) w.remove_suffix(1);
  if (w.empty()) return false;
  return std::all_of(w.begin(), w.end(), [](char c) { return letter(c) || c == '\'' || c == '-'; });
}

// The line without its carriage return and its list mark ("- ", "* ",
// "> ").
std::string_view body_of(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() >= 2 && (line[0] == '-' || line[0] == '*' || line[0] == '>') && line[1] == ' ') line.remove_prefix(2);
  return line;
}

// Calls `fn` with each word of `line`: its runs of bytes between spaces
// and tabs.
template <typename Fn>
void each_word(std::string_view line, Fn&& fn) {
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t begin = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at == begin) break;
    fn(line.substr(begin, at - begin));
  }
}

// A word without the marks a sentence puts around it, in lower case (ASCII
// letters only).
std::string bare_lower(std::string_view w) {
  while (!w.empty() && sentence_mark(w.front())) w.remove_prefix(1);
  while (!w.empty() && sentence_mark(w.back())) w.remove_suffix(1);
  std::string out(w);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What opens a line: its first word bare and in lower case, indents and
// list marks aside ("" for a blank line).
std::string opening(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  std::string out;
  bool first = true;
  each_word(body_of(line), [&](std::string_view w) {
    if (first) out = bare_lower(w);
    first = false;
  });
  return out;
}

// A line of one or two words that starts with a letter and a plain word.
bool is_short_typed_line(std::string_view line) {
  line = body_of(line);
  if (line.empty() || !letter(line.front())) return false;
  int words = 0;
  bool first_plain = false;
  each_word(line, [&](std::string_view w) {
    if (words++ == 0) first_plain = plain_word(w);
  });
  return words <= 2 && first_plain;
}

// Words that speak to someone or of oneself, as a writer does and a log
// does not.
constexpr std::string_view kAddressWords[] = {"i",     "i'm",  "i've", "i'd", "i'll", "me",     "my",
                                              "we",    "we're", "we've", "our", "us",   "you",    "you're",
                                              "your",  "please"};
// First words of a question.
constexpr std::string_view kQuestionOpenings[] = {"why", "how", "what", "where", "which", "who", "when"};

// Whether a line asks or speaks to someone.
bool asks(std::string_view line) {
  line = body_of(line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.ends_with("?") || line.ends_with("\uFF1F")) return true;
  bool first = true;
  bool found = false;
  each_word(line, [&](std::string_view w) {
    const std::string bare = bare_lower(w);
    if (first && std::find(std::begin(kQuestionOpenings), std::end(kQuestionOpenings), bare) !=
                     std::end(kQuestionOpenings)) {
      found = true;
    }
    if (std::find(std::begin(kAddressWords), std::end(kAddressWords), bare) != std::end(kAddressWords)) found = true;
    first = false;
  });
  return found;
}

// Calls `fn` with each whole line of `text` within [from, to).
template <typename Fn>
void each_line_within(std::string_view text, std::size_t from, std::size_t to, Fn&& fn) {
  to = std::min(to, text.size());
  // The first line that starts at or after `from`.
  std::size_t begin = from;
  if (begin > 0 && begin <= text.size() && text[begin - 1] != '\n') {
    const std::size_t nl = text.find('\n', begin);
    if (nl == std::string_view::npos) return;
    begin = nl + 1;
  }
  while (begin < to) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    if (end > to) break;
    fn(LineSpan{begin, end});
    begin = end + 1;
  }
}

}  // namespace

bool is_typed_line(std::string_view line) {
  line = body_of(line);
  if (line.empty() || !letter(line.front())) return false;
  int words = 0;
  int plain = 0;
  each_word(line, [&](std::string_view w) {
    ++words;
    if (plain_word(w)) ++plain;
  });
  // A script written without spaces between its words makes a sentence
  // of one or two runs.
  const std::size_t beyond_ascii = static_cast<std::size_t>(
      std::count_if(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
  const int least = 2 * beyond_ascii >= line.size() ? 1 : 3;
  return words >= least && 3 * plain >= 2 * words;
}

std::vector<LineSpan> typed_lines_first(std::string_view text, std::size_t from, std::size_t to) {
  struct Candidate {
    LineSpan span;
    bool asks = false;
    std::size_t kin = 0;  // lines of the text that open as it does, itself among them
  };
  std::vector<Candidate> found;
  each_line_within(text, from, to, [&](LineSpan l) {
    const std::string_view line = text.substr(l.begin, l.end - l.begin);
    if (is_typed_line(line) || is_short_typed_line(line)) found.push_back({l, asks(line), 0});
  });
  if (found.empty()) return {};
  std::unordered_map<std::string, std::size_t> openings;
  each_line_within(text, 0, text.size(), [&](LineSpan l) {
    std::string key = opening(text.substr(l.begin, l.end - l.begin));
    if (!key.empty()) ++openings[std::move(key)];
  });
  for (Candidate& c : found) c.kin = openings[opening(text.substr(c.span.begin, c.span.end - c.span.begin))];
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.asks != b.asks) return a.asks;
    if (a.kin != b.kin) return a.kin < b.kin;
    return a.span.end > b.span.end;
  });
  std::vector<LineSpan> out;
  out.reserve(found.size());
  for (const Candidate& c : found) out.push_back(c.span);
  return out;
}

}  // namespace tamberlow::model_runtime
