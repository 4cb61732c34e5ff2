/*
 * Keeps account of how much of each session's transcript has been captured. Writing goes through
 * record_live_coverage, which reads the session's latest ledger record, works the new turn into it
 * and appends the result. Reading goes through session_coverage, which corrects the latest records
 * in memory against the transcripts' present sizes. A record describes a covered prefix and at
 * most one live span, and both paths treat a live record without "live_from" as covering nothing.
 */
#include "engine/hooks/recall_daemon/backfill/coverage.h"

#include "engine/base/open_file.h"
#include "engine/base/path_locks.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/common/predicates.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tamberlow::recall_daemon {

namespace {

namespace hs = history_sweep;

std::optional<std::int64_t> size_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_size;
}

// The live time of a record: `live_at`, or `at` when that is missing or empty.
Json live_time(const Json& rec) {
  Json t = base::get_or(rec, "live_at", nullptr);
  return base::truthy(t) ? t : base::get_or(rec, "at", nullptr);
}

// Brings one record's coverage up to date with its transcript's size and the
// state of live capture, in place.
void recompute(Json& rec, const std::string& project_root) {
  // Without a live span there is nothing to extend: a backfill record stays as stored, and a live
  // one falls to zero coverage.
  const Json* lf = base::find(rec, "live_from");
  if (lf == nullptr || lf->is_null()) {
    if (base::get_str(rec, "src") == "live") rec["covered_bytes"] = 0;
    return;
  }
  const std::int64_t live_from = hs::record_bytes(rec, "live_from");
  // Backfill records and migrated ones store the path in its machine-neutral
  // form ("./…", "~/…"), which names no file from the daemon's folder.
  const Json stored = base::get_or(rec, "path", "");
  const std::string path =
      event_journal::resolve_norm(project_root, stored.is_string() ? stored.get<std::string>() : base::value_text(stored));
  // A transcript that can no longer be measured keeps its last recorded size.
  const std::int64_t size = size_of(path).value_or(hs::record_bytes(rec, "total_bytes"));
  const std::int64_t live_end = std::max(live_from, hs::record_bytes(rec, "live_end"));
  const bool recent = _live_capture_on() && _live_recent(live_time(rec));
  // Recent live capture is credited up to the file's present end, a stale one up to live_end. With
  // 200 covered, a span from 600 to 800 and a size of 1000, that gives 200 + 400 = 600 or 200 +
  // 200 = 400.
  const std::int64_t claim_to = recent ? size : std::min(live_end, size);
  rec["covered_bytes"] =
      std::min(size, hs::record_bytes(rec, "covered_bytes") + std::max<std::int64_t>(0, claim_to - live_from));
  rec["total_bytes"] = size;
}

// Empties the sessions ledger of a directory whose memories are all gone.
void reset_ledger(const std::string& dir) {
  const std::string path = hs::_sessions_ledger_path(dir);
  base::PathLock lock(path);
  const int fd = base::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) ::close(fd);
}

}  // namespace

void record_live_coverage(const std::string& dir, const std::string& path, std::int64_t turn_bytes) {
  const std::string sid = hs::session_id_of(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::system_category(), "cannot measure " + path);
  const std::int64_t size = st.st_size;
  const Json prev = hs::_latest_session_record(dir, sid);

  std::optional<std::int64_t> from;
  if (const Json* f = base::find(prev, "live_from"); f != nullptr && !f->is_null()) {
    from = hs::record_bytes(prev, "live_from");
  }
  const std::int64_t end = hs::record_bytes(prev, "live_end");
  std::int64_t covered = (base::get_str(prev, "src") == "live" && !prev.contains("live_from"))
                             ? 0
                             : hs::record_bytes(prev, "covered_bytes");
  if (from) {
    Json when = base::get_or(prev, "live_at", nullptr);
    if (!base::truthy(when)) when = base::get_or(prev, "at", nullptr);
    // Both conditions are needed: a stale span whose file has not grown past it is kept and
    // extended.
    if (!_live_recent(when) && size > std::max(*from, end)) {
      // The old span is over; it joins the covered prefix when that reached it.
      if (covered >= *from) covered = std::max(end, covered);
      // A record has room for one span. With 600 covered, a span from 500 to 900 lifts the prefix
      // to 900; with 300 covered, the span is dropped and its bytes count as uncovered again.
      from.reset();
    }
  }
  // A file of 5000 bytes and a turn of 1200 open the span at 3800; a turn larger than the file
  // opens it at 0.
  if (!from) from = std::max<std::int64_t>(size - turn_bytes, 0);
  hs::_ledger_append(dir, {{"session", sid},
                           {"path", path},
                           {"covered_bytes", covered},
                           {"live_from", *from},
                           {"live_end", size},
                           {"live_at", scoring::_now_iso()},
                           {"total_bytes", size},
                           {"at", scoring::_now_iso()},
                           {"src", "live"}});
}

Json session_coverage(const std::string& dir) {
  Json ledger = hs::_read_sessions_ledger(dir);
  const std::string project_root = event_journal::root_for_mem_dir(dir).value_or("");
  for (auto& [sid, rec] : ledger.items()) recompute(rec, project_root);

  // The ledger is tested first, so an empty one costs no load of the entries and is not truncated.
  if (!ledger.empty() &&
      entry_vault::current_entries(entry_vault::load_entries(entry_vault::jsonl_path(dir))).empty()) {
    reset_ledger(dir);
    ledger = Json::object();
  }
  return ledger;
}

}  // namespace tamberlow::recall_daemon
