/*
 * Keeps a map of followed transcripts on disk as one JSON object and holds it within the size
 * limits. Reading scans the file's members as spans, ranks them by the time they were last live,
 * and builds values only for those that make the cut. Writing and pruning rank the in-memory map
 * by the same rule, so all three agree on which entries matter. The one state shared between calls
 * is an atomic count of writes.
 */
#include "engine/hooks/recall_daemon/daemon/follow_file.h"

#include "engine/base/files.h"
#include "engine/base/json_scan.h"
#include "engine/base/json_text.h"
#include "engine/base/log.h"
#include "engine/base/value.h"
#include "engine/hooks/recall_daemon/common/host_transcript.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

namespace tamberlow::recall_daemon {

namespace {

using base::Json;

std::atomic<std::size_t> g_writes{0};

// The cursor's fields lie flat beside the others; the key names must match those that entry_of and
// live_at_of look up.
Json entry_json(const FollowEntry& e) {
  return {{"dir", e.dir},
          {"read", e.cursor.read},
          {"resume", e.cursor.resume},
          {"mark", e.cursor.mark},
          {"live_at", e.live_at}};
}

std::optional<FollowEntry> entry_of(const Json& v) {
  const Json* dir = base::find(v, "dir");
  const Json* mark = base::find(v, "mark");
  if (dir == nullptr || !dir->is_string() || mark == nullptr || !mark->is_number_unsigned()) return std::nullopt;
  FollowEntry e;
  e.dir = dir->get<std::string>();
  e.live_at = base::get_real(v, "live_at", 0.0);
  e.cursor.read = base::get_int(v, "read", -1);
  e.cursor.resume = base::get_int(v, "resume", -1);
  e.cursor.mark = mark->get<std::uint64_t>();
  // A missing "read" or "resume" arrives as -1 and fails here, so both are in effect required,
  // while a missing "live_at" is just 0.0. Read 500 with resume 620 is refused; 0 and 0 pass.
  if (e.cursor.read < 0 || e.cursor.resume < 0 || e.cursor.resume > e.cursor.read) return std::nullopt;
  return e;
}

// One entry as the file lists it, before its value is built.
struct Listed {
  std::string path;
  base::JsonSpan value;
  double live_at = 0.0;
};

// Looks up this one member without building the entry, so ranking a long list stays cheap.
// Anything but a number counts as 0.0, the default entry_of uses too.
double live_at_of(const base::JsonSpan& value) {
  if (value.kind != base::JsonKind::kObject) return 0.0;
  const std::optional<base::JsonSpan> at = base::json_member(value, "live_at");
  if (!at || at->kind != base::JsonKind::kNumber) return 0.0;
  const Json v = base::json_value(*at);
  return v.is_number() ? v.get<double>() : 0.0;
}

// Which of the transcripts at `paths`, live at `live_at`, the limits keep:
// of the sessions and of the sub-agents, those live last. Linear on
// average.
std::vector<bool> kept_by_limits(const std::vector<std::string_view>& paths, const std::vector<double>& live_at) {
  std::vector<std::size_t> sessions;
  std::vector<std::size_t> agents;
  for (std::size_t i = 0; i < paths.size(); ++i) (is_subagent_transcript(paths[i]) ? agents : sessions).push_back(i);
  std::vector<bool> keep(paths.size(), false);
  // Each group has its own limit, so many sub-agents cannot push sessions out: of 300 sessions and
  // 10 sub-agents, 44 sessions go and all 10 sub-agents stay.
  for (auto [group, limit] : {std::pair{&sessions, LEDGER_FOLLOW_LIMIT}, std::pair{&agents, LEDGER_FOLLOW_AGENT_LIMIT}}) {
    if (group->size() > limit) {
      auto later = [&](std::size_t a, std::size_t b) { return live_at[a] > live_at[b]; };
      // Moves the latest `limit` indexes to the front, in no set order; which of several equal
      // times at the border stays is arbitrary.
      std::nth_element(group->begin(), group->begin() + static_cast<std::ptrdiff_t>(limit), group->end(), later);
      group->resize(limit);
    }
    for (std::size_t i : *group) keep[i] = true;
  }
  return keep;
}

// Which of `entries`, in their order, the limits keep.
std::vector<bool> kept_entries(const FollowEntries& entries) {
  std::vector<std::string_view> paths;
  std::vector<double> live_at;
  for (const auto& [path, e] : entries) {
    paths.push_back(path);
    live_at.push_back(e.live_at);
  }
  return kept_by_limits(paths, live_at);
}

}  // namespace

FollowEntries read_follow_file(const std::string& file) {
  const std::optional<long long> size = base::file_size(file);
  if (!size) return {};
  if (*size > LEDGER_FOLLOW_FILE_CAP) {
    base::logf("{} is {} bytes, over the {} this daemon writes: not read, its transcripts are read again from their start",
               file, *size, LEDGER_FOLLOW_FILE_CAP);
    return {};
  }
  const std::optional<std::string> text = base::read_file(file);
  const std::optional<base::JsonSpan> root = text ? base::json_root(*text) : std::nullopt;
  if (!root || root->kind != base::JsonKind::kObject) return {};

  // The members as spans first: building the whole object would check
  // each key against every one before it.
  std::vector<Listed> listed;
  base::json_members(*root, [&](std::string_view key, const base::JsonSpan& value) {
    listed.push_back({std::string(key), value, live_at_of(value)});
  });
  // These views point into `listed`, which must not grow from here on.
  std::vector<std::string_view> paths;
  std::vector<double> live_at;
  for (const Listed& l : listed) {
    paths.push_back(l.path);
    live_at.push_back(l.live_at);
  }
  const std::vector<bool> keep = kept_by_limits(paths, live_at);
  FollowEntries out;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!keep[i]) continue;
    // Malformed entries drop out only after the limits were applied, so no other entry takes their
    // place.
    if (std::optional<FollowEntry> e = entry_of(base::json_value(listed[i].value))) out[listed[i].path] = std::move(*e);
  }
  if (std::count(keep.begin(), keep.end(), true) < static_cast<std::ptrdiff_t>(keep.size())) {
    base::logf("{} lists {} transcripts, more than this daemon keeps: those captured last are kept", file,
               listed.size());
  }
  return out;
}

bool write_follow_file(const std::string& file, const FollowEntries& entries) {
  const std::vector<bool> keep = kept_entries(entries);
  // Written member by member: the map's keys are unique already, and an
  // object built whole would check each against every one before it.
  std::string text = "{";
  std::size_t i = 0;
  for (const auto& [path, e] : entries) {
    // The flags follow the map's order, so `i` must advance for skipped entries too.
    if (!keep[i++]) continue;
    if (text.size() > 1) text += ',';
    text += base::dump_compact(Json(path));
    text += ':';
    text += base::dump_compact(entry_json(e));
  }
  text += '}';
  // Counted before the outcome is known, so a failed write counts as well.
  g_writes.fetch_add(1);
  return base::atomic_write(file, text, base::TmpName::kUnique);
}

std::vector<std::string> prune_follow_entries(FollowEntries& entries, double live_since) {
  std::vector<std::string> dropped;
  // With 256 entries or fewer in all, neither group can be over its limit.
  if (entries.size() <= LEDGER_FOLLOW_LIMIT) return dropped;
  const std::vector<bool> keep = kept_entries(entries);
  std::size_t i = 0;
  for (const auto& [path, e] : entries) {
    // `i++` stands first so that it runs whatever the time test says. With `live_since` 1000, an
    // entry over the limit goes at 999 and stays at 1000, so the map may remain above the limits.
    if (!keep[i++] && e.live_at < live_since) dropped.push_back(path);
  }
  // Erased only now, since erasing inside the loop would invalidate the iterator it stands on.
  for (const std::string& path : dropped) entries.erase(path);
  return dropped;
}

std::size_t _follow_file_writes() { return g_writes.load(); }

}  // namespace tamberlow::recall_daemon
