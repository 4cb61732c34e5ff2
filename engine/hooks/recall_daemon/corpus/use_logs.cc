// The traces an injection leaves: the project's injected-memory ring, read
// back by outcome feedback after the agent's next turn, and the entry
// store's use and co-use records, read back by statistics and the co-use
// boost.
#include "engine/base/erased_ids.h"
#include "engine/base/files.h"
#include "engine/base/held_folder.h"
#include "engine/base/json_text.h"
#include "engine/base/line_reader.h"
#include "engine/base/log.h"
#include "engine/base/path_locks.h"
#include "engine/base/text.h"
#include "engine/hooks/recall_daemon/corpus/corpus.h"
#include "engine/hooks/recall_daemon/corpus/use_logs.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace tamberlow::recall_daemon {

namespace {

// The ring's lines as a reader may use them: blank lines and lines that are
// not UTF-8 are dropped (a torn or foreign byte must not make every later
// retrieval fail), and so is a line too long to be a record, passed over
// unread (said once in the log): the next write of the ring leaves them
// out. nullopt when the file cannot be read.
std::optional<std::vector<std::string>> ring_lines(const std::string& path) {
  std::vector<std::string> out;
  const bool read = base::each_line_of(path, base::RECORD_LINE_MAX, "record", [&](std::string_view text, std::int64_t) {
    for (std::string& line : base::split_lines(text)) {  // every line break, as the ring always took them
      if (base::strip(line).empty() || !base::is_valid_utf8(line)) continue;
      out.push_back(std::move(line));
    }
  });
  if (!read) return std::nullopt;
  return out;
}

// Writes the ring's last INJECTED_RING_LINES lines as a new file renamed
// over the old one: a reader (outcome feedback) or a kill mid-write sees
// the old ring or the new one, never an empty or half one. Not synced: the
// ring only matters for the next few minutes, and the sync would sit on
// every prompt. False when the write failed (the old ring stays).
bool write_ring(const std::string& path, const std::vector<std::string>& lines) {
  const std::size_t first = lines.size() > INJECTED_RING_LINES ? lines.size() - INJECTED_RING_LINES : 0;
  std::string text;
  for (std::size_t i = first; i < lines.size(); ++i) {
    text += lines[i];
    text += '\n';
  }
  return base::atomic_write(path, text, {.tmp = base::TmpName::kUnique, .sync = base::Sync::kNone, .make_parents = false});
}

}  // namespace

std::string Corpus::_injected_path(const std::string& root) const {
  return entry_vault::project_memory_dir(root) + "/" + std::string(INJECTED_RING_FILE);
}

void Corpus::_record_injected(const std::string& root, const Json& ws, const std::vector<Json>& injected_ids) {
  if (injected_ids.empty()) return;
  const std::string path = _injected_path(root);
  // Read, extend and rewrite as one step: two retrievals at once would
  // otherwise each rewrite the ring without the other's record. A ring
  // that cannot be written (a read-only folder) is left as it is: the
  // retrieval it would record has answered.
  std::optional<base::PathLock> hold;
  try {
    hold.emplace(path);
  } catch (const std::system_error&) {
    return;
  }
  std::vector<std::string> lines = ring_lines(path).value_or(std::vector<std::string>{});

  // Asked under the lock an erase's rewrite of the ring holds: an entry the
  // retrieval ranked before it was erased is not named again.
  std::vector<base::ErasedIds> erased_from;
  for (const entry_vault::Source& src : entry_vault::resolve_sources(root, "project")) {
    base::ErasedIds erased = base::erased_in(src.dir);
    if (!erased.none()) erased_from.push_back(std::move(erased));
  }
  Json ids = Json::array();
  for (std::size_t i = 0; i < injected_ids.size() && ids.size() < INJECTED_RECORD_IDS; ++i) {
    const Json& id = injected_ids[i];
    const bool erased = id.is_string() && std::any_of(erased_from.begin(), erased_from.end(), [&](const base::ErasedIds& e) {
      return e.contains(id.get_ref<const std::string&>());
    });
    if (!erased) ids.push_back(id);
  }
  if (ids.empty()) return;
  Json rec = Json::object();
  rec["at"] = scoring::_now_iso();
  rec["ws"] = ws;
  rec["ids"] = std::move(ids);
  lines.push_back(base::dump_spaced(rec, base::NonAscii::kEscape));
  write_ring(path, lines);
}

bool Corpus::_forget_injected(const std::string& root, std::string_view id) {
  const std::string path = _injected_path(root);
  base::PathLock hold(path);
  std::optional<std::vector<std::string>> lines = ring_lines(path);
  if (!lines) return !base::file_exists(path);
  bool changed = false;
  std::vector<std::string> kept;
  for (std::string& line : *lines) {
    std::optional<Json> rec = base::parse_json(line);
    Json* ids = rec && rec->is_object() ? &(*rec)["ids"] : nullptr;
    if (ids == nullptr || !ids->is_array()) {
      kept.push_back(std::move(line));
      continue;
    }
    const std::size_t before = ids->size();
    ids->erase(std::remove(ids->begin(), ids->end(), Json(std::string(id))), ids->end());
    if (ids->size() == before) {
      kept.push_back(std::move(line));
      continue;
    }
    changed = true;
    if (!ids->empty()) kept.push_back(base::dump_spaced(*rec, base::NonAscii::kEscape));
  }
  return !changed || write_ring(path, kept);
}

std::vector<std::string> Corpus::_recent_injected(const std::string& root, const Json& ws, double max_age_min) {
  std::vector<std::string> out;
  std::optional<std::vector<std::string>> lines = ring_lines(_injected_path(root));
  if (!lines) return out;
  const std::string cutoff = base::iso_from_unix(scoring::_now_dt().unix_seconds() - max_age_min * 60.0, true);
  std::unordered_set<std::string> taken;
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    std::optional<Json> rec = base::parse_json(*it);
    if (!rec || !rec->is_object()) continue;
    const Json* rec_ws = base::find(*rec, "ws");
    if ((rec_ws == nullptr ? Json(nullptr) : *rec_ws) != ws) continue;
    if (base::get_str(*rec, "at") < cutoff) continue;
    const Json* ids = base::find(*rec, "ids");
    if (ids == nullptr || !ids->is_array()) continue;
    for (const Json& id : *ids) {
      if (id.is_string() && taken.insert(id.get<std::string>()).second) out.push_back(id.get<std::string>());
    }
  }
  if (out.size() > RECENT_INJECTED_MAX_IDS) out.resize(RECENT_INJECTED_MAX_IDS);
  return out;
}

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Each injected id once, in first-seen order, with kNone as its position.
std::vector<std::pair<std::string_view, std::size_t>> wanted_ids(const std::vector<Json>& injected_ids) {
  std::vector<std::pair<std::string_view, std::size_t>> wanted;
  std::unordered_set<std::string_view> seen;  // a block may carry thousands of pinned ids
  for (const Json& id : injected_ids) {
    if (!id.is_string()) continue;
    std::string_view v = id.get_ref<const std::string&>();
    if (seen.insert(v).second) wanted.emplace_back(v, kNone);
  }
  return wanted;
}

// The ids of `wanted` whose entry has a directory, grouped by it; `wanted`
// holds each id with the list position of its entry (kNone for none),
// `dir_at` the directory there and `pinned_at` whether it is pinned.
template <typename DirAt, typename PinnedAt>
UseRecords group_uses(const std::vector<std::pair<std::string_view, std::size_t>>& wanted, DirAt&& dir_at,
                      PinnedAt&& pinned_at) {
  UseRecords out;
  for (const auto& [id, i] : wanted) {
    if (i == kNone) continue;
    const std::string_view dir = dir_at(i);
    if (dir.empty()) continue;
    auto g = std::find_if(out.by_dir.begin(), out.by_dir.end(), [&](const auto& p) { return p.first == dir; });
    if (g == out.by_dir.end()) g = out.by_dir.insert(out.by_dir.end(), {std::string(dir), {}});
    g->second.emplace_back(id);
    if (pinned_at(i)) out.pinned.emplace(id);
  }
  return out;
}

// Whether the group of directory `d` shows a pinned id.
bool shows_pinned(const UseRecords& out, std::size_t d) {
  const std::vector<std::string>& ids = out.by_dir[d].second;
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return out.pinned.contains(id); });
}

}  // namespace

UseRecords Corpus::_uses_of(std::span<const Entry> entries, const std::vector<Json>& injected_ids) const {
  if (injected_ids.empty()) return {};
  const EntryKeys keys = EntryKeys::of(entries);
  std::vector<std::pair<std::string_view, std::size_t>> wanted = wanted_ids(injected_ids);
  // The later of two entries with one id wins.
  std::unordered_map<std::string_view, std::size_t> at;
  for (std::size_t w = 0; w < wanted.size(); ++w) at.emplace(wanted[w].first, w);
  for (std::size_t i = 0; i < keys.id.size(); ++i) {
    auto it = keys.id[i].empty() ? at.end() : at.find(keys.id[i]);
    if (it != at.end()) wanted[it->second].second = i;
  }
  const auto pinned = [&](std::size_t i) { return base::truthy(base::get_or(*entries[i], "pinned", false)); };
  UseRecords out = group_uses(wanted, [&](std::size_t i) { return keys.dir[i]; }, pinned);
  out.all_pinned.resize(out.by_dir.size());
  for (std::size_t d = 0; d < out.by_dir.size(); ++d) {
    if (!shows_pinned(out, d)) continue;
    for (std::size_t i = 0; i < keys.id.size(); ++i) {
      if (!keys.id[i].empty() && keys.dir[i] == out.by_dir[d].first && pinned(i)) out.all_pinned[d].emplace_back(keys.id[i]);
    }
  }
  return out;
}

UseRecords Corpus::_uses_of(const LoadedEntries& entries, const std::vector<Json>& injected_ids) const {
  if (injected_ids.empty()) return {};
  if (entries.segments.empty()) return _uses_of(std::span<const Entry>(entries.entries), injected_ids);
  // Whole slots: each id's position comes from its slot's index, the later
  // slot winning, instead of a pass over every entry.
  std::vector<std::pair<std::string_view, std::size_t>> wanted = wanted_ids(injected_ids);
  for (auto& [id, i] : wanted) {
    for (const LoadedEntries::Segment& seg : entries.segments) {
      if (std::optional<std::size_t> at = seg.index->position(id)) i = seg.begin + *at;
    }
  }
  UseRecords out = group_uses(
      wanted, [&](std::size_t i) { return std::string_view(entries.from[i]->dir); },
      [&](std::size_t i) { return entries.facts[i]->pinned; });
  out.all_pinned.resize(out.by_dir.size());
  for (std::size_t d = 0; d < out.by_dir.size(); ++d) {
    if (!shows_pinned(out, d)) continue;
    for (const LoadedEntries::Segment& seg : entries.segments) {
      if (seg.index->dir != out.by_dir[d].first) continue;
      for (const std::uint32_t i : seg.index->pinned) out.all_pinned[d].emplace_back(seg.index->facts[i].id);
    }
  }
  return out;
}

namespace {

// Says once in the log why uses or co-uses of memories shown could not be
// written in the memory folder `dir` (a file of the user's own memory a run
// under sudo left to root, say), in the words of the mode that denied it
// where one did: the reply went out whole, and the next uses are tried
// again. A rule's refusal there (a folder replaced under a read) was said
// where it was met.
void say_not_recorded(std::string_view dir, const std::system_error& e) {
  const std::optional<base::StateFolderProblem>& refusal = base::last_refusal();
  const bool named = refusal && refusal->what.starts_with(dir);
  if (named && !refusal->use_only()) return;
  base::log_once("the uses of memories shown are not recorded: " + (named ? refusal->what : std::string(e.what())));
}

}  // namespace

void Corpus::_append_uses(const UseRecords& uses) {
  // A directory's uses go out as one record, and its co-use row as one:
  // each is whole or not there, and the pinned memories every block shows
  // are named as one set instead of listed again.
  std::vector<std::vector<std::string_view>> pinned(uses.by_dir.size());
  for (std::size_t d = 0; d < uses.by_dir.size(); ++d) {
    if (d < uses.all_pinned.size() && !uses.all_pinned[d].empty()) {
      pinned[d].assign(uses.all_pinned[d].begin(), uses.all_pinned[d].end());
      continue;
    }
    for (const std::string& id : uses.by_dir[d].second) {
      if (uses.pinned.contains(id)) pinned[d].push_back(id);
    }
  }
  for (std::size_t d = 0; d < uses.by_dir.size(); ++d) {
    const auto& [dir, ids] = uses.by_dir[d];
    const std::vector<std::string_view> views(ids.begin(), ids.end());
    try {
      entry_vault::append_uses(entry_vault::jsonl_path(dir), views, pinned[d]);
    } catch (const std::system_error& e) {
      say_not_recorded(dir, e);
    }
  }
  for (std::size_t d = 0; d < uses.by_dir.size(); ++d) {
    const auto& [dir, ids] = uses.by_dir[d];
    if (ids.size() < 2) continue;
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    try {
      entry_vault::append_assoc(entry_vault::assoc_path(dir), sorted, pinned[d]);
    } catch (const std::system_error& e) {
      say_not_recorded(dir, e);
    }
  }
}

void Corpus::_record_uses(std::span<const Entry> entries, const std::vector<Json>& injected_ids) {
  _append_uses(_uses_of(entries, injected_ids));
}

void Corpus::_record_uses(const LoadedEntries& entries, const std::vector<Json>& injected_ids) {
  _append_uses(_uses_of(entries, injected_ids));
}

}  // namespace tamberlow::recall_daemon
