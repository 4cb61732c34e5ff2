#include "engine/hooks/transcript_hook/current_goal.h"

#include "engine/base/json_scan.h"
#include "engine/base/text.h"
#include "engine/hooks/transcript_hook/transcript_file.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace tamberlow::transcript_hook {

namespace {

// A record whose "type" is "user" spells the word in quotes, or with \u
// escapes (no other JSON escape yields a letter). Every other line gives ""
// whether it decodes or not, so it need not be decoded: most lines are tool
// output and replies, and the look-back walks up to 300 KB of them per turn.
bool may_be_user_record(std::string_view line) {
  return line.find("\"user\"") != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

// A member that is a string equal to `want`.
bool member_is(const base::JsonSpan& obj, std::string_view key, std::string_view want) {
  std::optional<base::JsonSpan> v = base::json_member(obj, key);
  return v && v->kind == base::JsonKind::kString && base::json_string(*v) == want;
}

// The candidate texts of a record's "content", in order. Texts that are
// missing, empty or not strings are left out: they could never survive.
std::vector<std::string> candidates_of(const base::JsonSpan& content) {
  std::vector<std::string> out;
  if (content.kind == base::JsonKind::kString) {
    out.push_back(base::json_string(content));
  } else if (content.kind == base::JsonKind::kArray) {
    base::json_elements(content, [&](const base::JsonSpan& block) {
      if (block.kind != base::JsonKind::kObject || !member_is(block, "type", "text")) return;
      std::optional<base::JsonSpan> text = base::json_member(block, "text");
      if (text && text->kind == base::JsonKind::kString) out.push_back(base::json_string(*text));
    });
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
  // Only the few members read here are decoded: a user record may carry a
  // large tool result that is checked but never built.
  std::optional<base::JsonSpan> rec = base::json_root(line);
  if (!rec || rec->kind != base::JsonKind::kObject || !member_is(*rec, "type", "user")) return "";
  // A missing or empty "message" has no content; one that is not an object
  // is outside the host's format and gives nothing either.
  std::optional<base::JsonSpan> message = base::json_member(*rec, "message");
  if (!message || message->kind != base::JsonKind::kObject) return "";
  std::optional<base::JsonSpan> content = base::json_member(*message, "content");
  if (!content) return "";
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
