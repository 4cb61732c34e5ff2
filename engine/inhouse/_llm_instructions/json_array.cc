// Finding the JSON array in a model's answer.
//
// Small local models wrap their answers: a reasoning block first, a code
// fence, a sentence before or after. The finder tries the whole text, then
// every "[" in turn, matching brackets outside JSON strings, and takes the
// first stretch that parses as an array, preferring one whose items are
// objects (what every prompt here asks for) over a stray "[1]" in prose.
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/inhouse/_llm_instructions/json_array_find.h"

#include <cstddef>

namespace tamberlow::llm_instructions::internal {

namespace {

// Enough to get past stray brackets in any answer the engine asks for,
// small enough that a hostile answer cannot make the search quadratic.
constexpr int kMaxTries = 64;

constexpr std::string_view kThinkEnd = "</think>";

// The index of the "]" that closes the "[" at `open`, skipping brackets in
// JSON strings; npos when the text ends first.
std::size_t matching_close(std::string_view s, std::size_t open) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

bool holds_objects(const Json& arr) { return arr.empty() || arr.front().is_object(); }

}  // namespace

std::optional<Json> find_json_array(std::string_view text) {
  // Whatever a reasoning model thought before its answer is not the answer.
  if (std::size_t end = text.rfind(kThinkEnd); end != std::string_view::npos) {
    text.remove_prefix(end + kThinkEnd.size());
  }
  const std::string whole = base::strip(text);
  if (auto v = base::parse_json(whole); v && v->is_array()) return v;

  std::optional<Json> fallback;
  std::size_t pos = 0;
  for (int tries = 0; tries < kMaxTries; ++tries) {
    const std::size_t open = text.find('[', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = matching_close(text, open);
    // Every later "[" lies inside this unclosed one: the answer was cut off,
    // and an inner list (a fact's relations, say) is not the answer.
    if (close == std::string_view::npos) break;
    if (auto v = base::parse_json(text.substr(open, close - open + 1)); v && v->is_array()) {
      if (holds_objects(*v)) return v;
      if (!fallback) fallback = std::move(v);
    }
    pos = open + 1;
  }
  return fallback;
}

}  // namespace tamberlow::llm_instructions::internal
