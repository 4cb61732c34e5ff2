// The namespace key of a project, its folder under the data root, and the
// table of state entries directly in that folder.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/regex.h"
#include "engine/base/small_file.h"
#include "engine/base/text.h"
#include "engine/hooks/_statedir/internal.h"
#include "engine/hooks/_statedir/statedir.h"

#include <stdexcept>
#include <vector>

namespace tamberlow::statedir {

using internal::env_value;
using internal::join_path;
using internal::kStatedirVar;

namespace {

constexpr const char* kProjectDirVar = "CLAUDE_PROJECT_DIR";
constexpr const char* kGlobalKey = "_global";

// The anchors tie the pattern to the whole text, so exactly one letter, of any script, passes. The
// static keeps one compiled pattern for all calls.
bool is_letter(std::string_view ch) {
  static const base::Regex re("\\A\\p{L}\\z");
  return re.contains(ch);
}
bool is_upper(std::string_view ch) {
  static const base::Regex re("\\A\\p{Lu}\\z");
  return re.contains(ch);
}
bool is_lower(std::string_view ch) {
  static const base::Regex re("\\A\\p{Ll}\\z");
  return re.contains(ch);
}

// The first code point of a text and the rest, when the text has at least
// two code points and its second one is `second`.
struct LeadSplit {
  std::string first;
  std::string rest;
};
// Works on code points, so a first letter of several bytes stays whole. The separator stays in the
// rest: "c:/x" gives "c" and ":/x".
std::optional<LeadSplit> split_lead(const std::string& s, char32_t second) {
  const std::u32string u = base::to_u32(s);
  if (u.size() < 2 || u[1] != second) return std::nullopt;
  return LeadSplit{base::from_u32(u.substr(0, 1)), base::from_u32(u.substr(1))};
}

// The name of the folder holding the file, with the path read as a sequence
// of components (empty and "." components carry no name).
std::string holding_folder_name(const std::string& path) {
  std::vector<std::string> parts;
  for (auto& part : base::split_on(path, "/")) {
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
  }
  // "/a/b/t.jsonl" gives "b". A bare file name or a file in the root has a single component and
  // gives "". A ".." is kept as a name here and is refused by usable_folder_name.
  return parts.size() < 2 ? std::string() : parts[parts.size() - 2];
}

// A folder name that cannot serve as one path component below the data
// root: "." and ".." would put the namespace at or above the root.
bool usable_folder_name(const std::string& name) {
  // A null byte is refused because system calls take C strings and would see the name cut off
  // there.
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

// An absent key means no alias. A present value that is not a string throws, and that includes
// null.
std::optional<std::string> alias_for(const Json& index, const std::string& key) {
  const Json* value = base::find(index, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) {
    throw std::invalid_argument("namespace alias for '" + key + "' is not a string");
  }
  return value->get<std::string>();
}

}  // namespace

// Turns a path into a single folder name by replacing each code point outside the ASCII letters
// and digits with "-". "c:/Users/ann" splits into "c" and ":/Users/ann", the letter is raised, and
// the result is "C--Users-ann". The mapping cannot be reversed: "/a.b" and "/a/b" both give
// "-a-b".
std::string _sanitize(const std::string& p) {
  std::string head;
  std::string rest = p;
  if (auto lead = split_lead(p, U':'); lead && is_letter(lead->first)) {
    head = base::upper(lead->first);  // a drive letter
    rest = lead->rest;
  }
  std::string out;
  for (char32_t c : base::to_u32(head + rest)) {
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    out += keep ? static_cast<char>(c) : '-';
  }
  return out;
}

// Tries the transcript's folder, then cwd, then the project variable, then the global key. A
// transcript folder's name is returned as it stands, while a project path is sanitised because it
// still holds slashes. A folder name that cannot be used falls through to the next source and does
// not fail.
std::string _canonical_key(const OptStr& transcript_path, const OptStr& cwd) {
  if (transcript_path && !transcript_path->empty()) {
    std::string name = holding_folder_name(*transcript_path);
    if (usable_folder_name(name)) return name;
  }
  OptStr project = (cwd && !cwd->empty()) ? cwd : env_value(kProjectDirVar);
  if (!project) return kGlobalKey;
  return _sanitize(*project);
}

// Reads the file on each call and keeps no copy, so an edit takes effect at once. No text, bad
// UTF-8 and broken JSON all count as an empty index.
Json _read_index() {
  const auto text = base::read_small_file(NS_INDEX_FILE(), NS_INDEX_MAX, "alias index", "no alias applies");
  if (!text || !base::is_valid_utf8(*text)) return Json::object();
  auto index = base::parse_json(*text);
  // Truthiness is tested before the type, so "[]" or "0" passes as an empty index while "[1]"
  // reaches the throw below.
  if (!index || !base::truthy(*index)) return Json::object();
  if (!index->is_object()) throw std::invalid_argument("namespace index is not a JSON object");
  return std::move(*index);
}

// The override is returned as given, neither sanitised nor looked up as an alias, and may contain
// slashes that name a nested folder. Without it, the canonical key is tried as an alias first and
// is itself the result when no alias is found.
std::string ns_key(const OptStr& transcript_path, const OptStr& cwd) {
  if (auto forced = env_value(kStatedirVar)) return *forced;
  const std::string key = _canonical_key(transcript_path, cwd);
  // Returned before the index is read, so an alias cannot redirect the global namespace and a
  // damaged index cannot make this case throw.
  if (key == kGlobalKey) return key;
  const Json index = _read_index();
  // The alias is not looked up again, so aliases do not chain.
  if (auto alias = alias_for(index, key)) return *alias;
  // A drive letter's case differs between hosts; both forms share one alias.
  if (auto lead = split_lead(key, U'-'); lead && is_letter(lead->first)) {
    // For "c--Users-ann-app" the rest is "--Users-ann-app", and the second lookup asks for
    // "C--Users-ann-app". A letter without case stays unchanged and repeats the first lookup.
    std::string swapped = lead->first;
    if (is_upper(lead->first)) {
      swapped = base::lower(lead->first);
    } else if (is_lower(lead->first)) {
      swapped = base::upper(lead->first);
    }
    if (auto alias = alias_for(index, swapped + lead->rest)) return *alias;
  }
  return key;
}

// Asking for the path also makes the folder. Failure to make it is ignored, so the returned path
// does not prove that the folder exists; an exception from a damaged index does reach the caller.
std::string ns_dir(const OptStr& transcript_path, const OptStr& cwd) {
  std::string dir = join_path(TAMBERLOW_ROOT(), ns_key(transcript_path, cwd));
  internal::make_dirs_quietly(dir);
  return dir;
}

// Makes the namespace folder but not the entry, whose absence a caller must expect.
std::string _p(const std::string& basename, const OptStr& transcript_path, const OptStr& cwd) {
  return join_path(ns_dir(transcript_path, cwd), basename);
}

// Generates one function per entry. Each call goes through _p and works out the namespace again,
// so a change in the environment or the alias index can move the next result to another folder.
#define TAMBERLOW_STATE_PATH(accessor, file_name)                          \
  std::string accessor(const OptStr& transcript_path, const OptStr& cwd) { \
    return _p(file_name, transcript_path, cwd);                            \
  }

// The StatePathTable test repeats these names letter for letter, so a rename here needs the same
// change there.
TAMBERLOW_STATE_PATH(permission_pending, "tamberlow-permission-pending")
TAMBERLOW_STATE_PATH(permission_resolved_ids, "tamberlow-permission-resolved-ids")
TAMBERLOW_STATE_PATH(picker_pending, "tamberlow-picker-pending")
TAMBERLOW_STATE_PATH(attention_needed, "tamberlow-attention-needed")
TAMBERLOW_STATE_PATH(dictating, "tamberlow-dictating")
TAMBERLOW_STATE_PATH(listener_active, "tamberlow-listener-active")
TAMBERLOW_STATE_PATH(active, "tamberlow-active")
TAMBERLOW_STATE_PATH(mute_while_speaking, "tamberlow-mute-while-speaking")
TAMBERLOW_STATE_PATH(muted, "tamberlow-muted")
TAMBERLOW_STATE_PATH(claude_working, "claude-working")
TAMBERLOW_STATE_PATH(claude_workflow_active, "claude-workflow-active")
TAMBERLOW_STATE_PATH(abort_active, "tamberlow-abort-active")
TAMBERLOW_STATE_PATH(chime_claimed, "tamberlow-chime-claimed")
TAMBERLOW_STATE_PATH(memory_unavailable, "memory-unavailable")
TAMBERLOW_STATE_PATH(graceful_stop, "tamberlow-graceful-stop")
TAMBERLOW_STATE_PATH(suppress_taskstart, "tamberlow-suppress-taskstart")
TAMBERLOW_STATE_PATH(generating, "tamberlow-generating")
TAMBERLOW_STATE_PATH(last_utterance, "tamberlow-last-utterance.json")
TAMBERLOW_STATE_PATH(recent_cue, "tamberlow-recent-cue.json")
TAMBERLOW_STATE_PATH(voice_queue_dir, "tamberlow-voice-queue.d")
TAMBERLOW_STATE_PATH(voice_cancel_dir, "tamberlow-voice-cancel.d")
TAMBERLOW_STATE_PATH(speaking_levels, "tamberlow-speaking-levels.json")
TAMBERLOW_STATE_PATH(advisory_board, "tamberlow-advisory-board")
TAMBERLOW_STATE_PATH(advisory_board_loop_count, "advisory-board-loop-count")
TAMBERLOW_STATE_PATH(advisory_board_review_log, "advisory-board-review.log")
TAMBERLOW_STATE_PATH(advisory_board_last_review, "advisory-board-last-review.json")
TAMBERLOW_STATE_PATH(advisory_board_status, "tamberlow-advisory-board-status.json")
TAMBERLOW_STATE_PATH(poller_debug_log, "tamberlow-poller-debug.log")
TAMBERLOW_STATE_PATH(notification_debug_log, "tamberlow-notification-debug.jsonl")
TAMBERLOW_STATE_PATH(permission_audit_log, "tamberlow-permission-audit.jsonl")
TAMBERLOW_STATE_PATH(pulse_debug_log, "tamberlow-pulse-debug.log")

#undef TAMBERLOW_STATE_PATH

}  // namespace tamberlow::statedir
