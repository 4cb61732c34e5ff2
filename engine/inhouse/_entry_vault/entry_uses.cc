// The uses of entries as readers see them: what was used since a reader's
// last look, and the counts an entry version carries.
#include "engine/base/json_scan.h"
#include "engine/base/line_reader.h"
#include "engine/inhouse/_entry_vault/entry_ids.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/internal.h"
#include "engine/inhouse/_entry_vault/id_sets.h"
#include "engine/inhouse/_entry_vault/rollup.h"
#include "engine/inhouse/_entry_vault/uses_tally.h"

#include <algorithm>
#include <sys/stat.h>
#include <unordered_set>

namespace tamberlow::entry_vault {

namespace {

using internal::for_each_line;
using internal::recent_cutoff_day;
using internal::text_at;
using internal::to_entry_uses;

}  // namespace

std::string uses_recent_from_day() { return recent_cutoff_day(); }

UsesSince load_entry_uses_since(const std::string& jp, long long from, const FileIdent* seen_as) {
  UsesSince out;
  const std::string path = uses_path(jp);
  out.recent_from_day = recent_cutoff_day();
  struct stat now {};
  const long long start = std::max(from, 0LL);
  // The mark at `start` is read only when there is one to check it against.
  const bool check_mark = seen_as != nullptr && start == seen_as->uses_size;
  std::uint64_t mark = 0;
  std::optional<std::string> tail = internal::read_from(path, start, nullptr, &now, check_mark ? &mark : nullptr);
  if (!tail) return out;
  // A fold or an erase writes the file anew, and may leave it no shorter,
  // and under the inode it had before.
  if (seen_as != nullptr && seen_as->uses_size >= 0 &&
      (static_cast<long long>(now.st_dev) != seen_as->uses_dev ||
       static_cast<long long>(now.st_ino) != seen_as->uses_ino ||
       (check_mark && mark != seen_as->uses_mark))) {
    return out;
  }
  // The ids of entries used in the tail, or the sets whose ids were.
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  internal::EntryIdsWhenAsked entries(jp);
  const auto named = [&](std::string_view name) {
    return name.starts_with(internal::kSetNamePrefix) || entries.contains(name);
  };
  for_each_line(*tail, [&](std::string_view line) {
    if (std::optional<internal::UsesRollup> r = internal::parse_uses_rollup(line)) {
      for (const auto& [name, rolled] : *r) {
        if (named(name) && seen.insert(name).second) names.push_back(name);
      }
      return;
    }
    const std::optional<base::JsonSpan> rec = internal::object_line(line);
    if (!rec) return;
    std::optional<std::string> id = internal::text_member(*rec, internal::kUseKey);
    if (id && named(*id) && seen.insert(*id).second) names.push_back(std::move(*id));
  });
  for (auto& [id, c] : internal::tally_uses_of(path, out.recent_from_day, names)) {
    out.changed.emplace(id, to_entry_uses(std::move(c)));
  }
  out.complete = true;
  return out;
}

void each_use_line(const std::string& jp, const std::function<void(std::string_view at)>& fn) {
  internal::EntryIdsWhenAsked entries(jp);
  base::each_line_of(uses_path(jp), base::RECORD_LINE_MAX, "record", [&](std::string_view line, std::int64_t) {
    const std::optional<base::JsonSpan> rec = base::json_root(line);
    if (!rec || rec->kind != base::JsonKind::kObject) return;
    std::optional<base::JsonSpan> use, at;
    base::json_members(*rec, [&](std::string_view key, const base::JsonSpan& value) {
      if (key == internal::kUseKey) use = value;
      if (key == "at") at = value;
    });
    if (!use || use->kind != base::JsonKind::kString || !entries.contains(base::json_string(*use))) return;
    const std::string when = at && at->kind == base::JsonKind::kString ? base::json_string(*at) : std::string();
    fn(when);
  });
}

long long old_use_bytes(const std::string& jp) { return internal::old_form_bytes(uses_path(jp)); }

void apply_entry_uses(Json& entry, const EntryUses& uses) {
  entry["use_count"] = uses.total;
  if (!uses.last_used.empty()) entry["last_used"] = uses.last_used;
  entry["_uses_recent"] = uses.recent;
}

}  // namespace tamberlow::entry_vault
