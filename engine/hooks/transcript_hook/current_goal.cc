#include "engine/hooks/transcript_hook/current_goal.h"

#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/value.h"
#include "engine/hooks/transcript_hook/transcript_file.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace tamberlow::transcript_hook {

namespace {

using base::Json;

// A record whose "type" is "user" spells the word in quotes, or with \u
// escapes (no other JSON escape yields a letter). Every other line gives ""
// whether it decodes or not, so it need not be decoded: most lines are tool
// output and replies, and the look-back walks up to 300 KB of them per turn.
bool may_be_user_record(std::string_view line) {
  return line.find("\"user\"") != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

// The candidate texts of a record's "content", in order.
std::vector<std::string> candidates_of(const Json& content) {
  std::vector<std::string> out;
  if (content.is_string()) {
    out.push_back(content.get<std::string>());
  } else if (content.is_array()) {
    for (const Json& block : content) {
      if (!block.is_object() || base::get_str(block, "type") != "text") continue;
      const Json* text = base::find(block, "text");
      if (text == nullptr || !base::truthy(*text)) {
        out.emplace_back();
      } else if (text->is_string()) {
        out.push_back(text->get<std::string>());
      }
    }
  }
  return out;
}

// The trimmed candidate in one line of single spaces, cut to the cap; "" when
// it is empty or not words of the user.
std::string user_words(std::string_view candidate) {
  std::string trimmed = base::strip(candidate);
  if (trimmed.empty() || GOAL_SKIPPED_FIRST_CHARS.find(trimmed.front()) != std::string_view::npos) return "";
  return base::cp_head(base::join(base::split_ws(trimmed), " "), GOAL_TEXT_CAP);
}

}  // namespace

std::string _user_text_of_line(std::string_view line) {
  if (!may_be_user_record(line)) return "";
  std::optional<Json> rec = base::parse_json(line);
  if (!rec || !rec->is_object()) return "";
  const Json* type = base::find(*rec, "type");
  if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "user") return "";
  const Json* message = base::find(*rec, "message");
  if (message == nullptr || !base::truthy(*message)) return "";  // empty: no content
  if (!message->is_object()) return "";
  const Json* content = base::find(*message, "content");
  if (content == nullptr) return "";
  for (const std::string& candidate : candidates_of(*content)) {
    std::string words = user_words(candidate);
    if (!words.empty()) return words;
  }
  return "";
}

std::string _current_goal(const std::string& tpath, std::string_view chunk) {
  for (const std::string& line : base::split_lines(chunk)) {
    if (!_user_text_of_line(line).empty()) return "";
  }
  std::optional<TranscriptFile> file = TranscriptFile::open(tpath);
  if (!file) return "";
  const long long pre_end = std::max(0LL, file->size() - static_cast<long long>(chunk.size()));
  const long long pre_start = std::max(0LL, pre_end - GOAL_LOOKBACK_BYTES);
  std::optional<std::string> before = file->read_text(pre_start, pre_end - pre_start);
  if (!before) return "";
  // The newest user text wins, so walk from the end and stop at the first.
  std::vector<std::string> lines = base::split_lines(*before);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string words = _user_text_of_line(*it);
    if (!words.empty()) return words;
  }
  return "";
}

}  // namespace tamberlow::transcript_hook
