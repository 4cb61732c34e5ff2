#include "engine/hooks/_model_runtime/typed_lines.h"

#include <algorithm>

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

}  // namespace

bool is_typed_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() >= 2 && (line[0] == '-' || line[0] == '*' || line[0] == '>') && line[1] == ' ') line.remove_prefix(2);
  if (line.empty() || !letter(line.front())) return false;
  int words = 0;
  int plain = 0;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t begin = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at == begin) break;
    ++words;
    if (plain_word(line.substr(begin, at - begin))) ++plain;
  }
  // A script written without spaces between its words makes a sentence
  // of one or two runs.
  const std::size_t beyond_ascii = static_cast<std::size_t>(
      std::count_if(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
  const int least = 2 * beyond_ascii >= line.size() ? 1 : 3;
  return words >= least && 3 * plain >= 2 * words;
}

std::vector<LineSpan> typed_lines_within(std::string_view text, std::size_t from, std::size_t to) {
  std::vector<LineSpan> out;
  to = std::min(to, text.size());
  // The first line that starts at or after `from`.
  std::size_t begin = from;
  if (begin > 0 && begin <= text.size() && text[begin - 1] != '\n') {
    const std::size_t nl = text.find('\n', begin);
    if (nl == std::string_view::npos) return out;
    begin = nl + 1;
  }
  while (begin < to) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    if (end > to) break;
    if (is_typed_line(text.substr(begin, end - begin))) out.push_back({begin, end});
    begin = end + 1;
  }
  return out;
}

}  // namespace tamberlow::model_runtime
