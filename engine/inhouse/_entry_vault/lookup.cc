// Looking up one id in an entries log: its latest version, and whether the
// log holds a version of it, answered from the memo or, while the log's last
// line is still being written, from the lines that can name the id.
#include "engine/base/json_scan.h"
#include "engine/base/json_text.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/folder.h"
#include "engine/inhouse/_entry_vault/internal.h"
#include "engine/inhouse/_entry_vault/log_memo.h"

#include <mutex>
#include <optional>

namespace tamberlow::entry_vault {

namespace {

using internal::catch_up_memo;
using internal::Folder;
using internal::for_each_line;
using internal::log_memo;
using internal::LogMemo;
using internal::MemoState;
using internal::text_at;

// Whether one log line is an entry version with exactly this id, as
// load_entries reads it, parsing no more than it must.
bool is_version_of(std::string_view line, std::string_view id) {
  // A line holds the id in its own bytes or through an escape.
  if (line.find(id) == std::string_view::npos && line.find('\\') == std::string_view::npos) return false;
  const std::optional<base::JsonSpan> root = base::json_root(line);
  if (!root || root->kind != base::JsonKind::kObject) return false;
  std::optional<base::JsonSpan> own, fields;
  bool has_text = false;
  base::json_members(*root, [&](std::string_view key, const base::JsonSpan& value) {
    if (key == "id") {
      own = value;
    } else if (key == internal::kSetKey) {
      fields = value;
    } else if (key == "text") {
      has_text = true;
    }
  });
  if (!own || own->kind != base::JsonKind::kString || base::json_string(*own) != id) return false;
  return !(fields && fields->kind == base::JsonKind::kObject && !has_text);  // not a field record
}

// latest_version from the lines that name the id, for a log the memo
// cannot stand for (its last line is still being written).
Record scan_latest_version(const std::string& jp, std::string_view id) {
  auto data = internal::read_lines_if_exists(jp);
  if (!data || id.empty()) return nullptr;
  // Every record that changes the entry names it as a JSON string (its own
  // versions, side records, a version that supersedes it), so folding only
  // those lines gives what a whole load gives for this id.
  const std::string quoted = base::dump_spaced(Json(std::string(id)), base::NonAscii::kKeep);
  Folder folder;
  for_each_line(*data, [&](std::string_view line) {
    if (line.find(quoted) == std::string_view::npos) return;
    auto rec = base::parse_json(line);
    if (rec && rec->is_object()) folder.add(std::move(*rec));
  });
  Record found;
  for (Record& v : folder.take()) {
    const std::string* vid = text_at(*v, "id");
    if (vid != nullptr && *vid == id) found = std::move(v);
  }
  return found;
}

// log_has_version from the lines that can hold the id, likewise.
bool scan_has_version(const std::string& jp, std::string_view id) {
  if (id.empty()) return false;
  const std::optional<std::string> data = internal::read_lines_if_exists(jp);
  if (!data) return false;
  bool found = false;
  for_each_line(*data, [&](std::string_view line) { found = found || is_version_of(line, id); });
  return found;
}

// What `answer` finds in the memo's versions once the memo holds every line
// of the log; `missing` when there is no log; nullopt when its last line is
// still being written.
template <typename T, typename Fn>
std::optional<T> from_memo(const std::string& jp, T missing, Fn&& answer) {
  std::shared_ptr<LogMemo> memo = log_memo(jp);
  std::lock_guard<std::mutex> hold(memo->mu);
  switch (catch_up_memo(*memo, jp)) {
    case MemoState::kMissing: return missing;
    case MemoState::kTorn: return std::nullopt;
    case MemoState::kCurrent: break;
  }
  return answer(memo->folder);
}

}  // namespace

Record latest_version(const std::string& jp, std::string_view id) {
  if (id.empty()) return nullptr;
  std::optional<Record> found = from_memo(jp, Record(), [&](const Folder& versions) -> Record {
    const std::optional<std::size_t> at = versions.latest_index(std::string(id));
    // A copy: the memo's versions are shared with its readers.
    return at ? std::make_shared<Json>(*versions.records()[*at]) : nullptr;
  });
  return found ? *found : scan_latest_version(jp, id);
}

bool log_has_version(const std::string& jp, std::string_view id) {
  if (id.empty()) return false;
  std::optional<bool> found = from_memo(jp, false, [&](const Folder& versions) {
    return versions.latest_index(std::string(id)).has_value();
  });
  return found ? *found : scan_has_version(jp, id);
}

}  // namespace tamberlow::entry_vault
