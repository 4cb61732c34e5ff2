// The capture ops of the router: "extract", the daemon's end of the road of
// a turn (the transcript hook sends it after every turn and does not wait for
// the answer), "ingest_events" (tool calls into the event ledger only) and
// "upsert" (one entry record, appended as it is). All three work on the
// channel memory directory of the request's project root and workspace.
#include "engine/base/log.h"
#include "engine/base/value.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/common/predicates.h"
#include "engine/hooks/recall_daemon/daemon/ledger_follow.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace tamberlow::recall_daemon {

namespace {

// The request's ready candidates: absent when the key is missing or null.
std::optional<std::vector<Record>> request_candidates(const Json& req) {
  const Json* v = base::find(req, "candidates");
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_array()) throw std::invalid_argument("candidates must be a list, not " + base::value_text(*v));
  std::vector<Record> out;
  out.reserve(v->size());
  for (const Json& c : *v) out.push_back(std::make_shared<Json>(c));
  return out;
}

// Records that the turn's bytes of the transcript are captured live: the
// session's live span (from "live_from" to the file's size now) is extended,
// or a new span opens at this turn when the last live capture is stale and
// the file has grown past the old span. An OS error (the file gone before it
// is measured, a ledger that cannot be read or written) throws
// std::system_error; a stored count that is not a number throws
// std::invalid_argument.
void record_live_coverage(const Json& req, const std::string& tp) {
  namespace hs = history_sweep;
  const std::string sid = hs::session_id_of(tp);
  const std::string dir = entry_vault::scope_dir(text_key(req, "root"), text_key(req, "ws"), "channel");
  struct stat st {};
  if (::stat(tp.c_str(), &st) != 0) throw std::system_error(errno, std::system_category(), "cannot measure " + tp);
  const std::int64_t size = st.st_size;
  const Json prev = hs::_latest_session_record(dir, sid);
  const std::int64_t turn = static_cast<std::int64_t>(text_key(req, "transcript").size());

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
    if (!_live_recent(when) && size > std::max(*from, end)) {
      // The old span is over; it joins the covered prefix when that reached it.
      if (covered >= *from) covered = std::max(end, covered);
      from.reset();
    }
  }
  if (!from) from = std::max<std::int64_t>(size - turn, 0);
  hs::_ledger_append(dir, {{"session", sid},
                           {"path", tp},
                           {"covered_bytes", covered},
                           {"live_from", *from},
                           {"live_end", size},
                           {"live_at", scoring::_now_iso()},
                           {"total_bytes", size},
                           {"at", scoring::_now_iso()},
                           {"src", "live"}});
}

ExtractOptions extract_options(const Json& req) {
  ExtractOptions opts;
  opts.transcript = text_key(req, "transcript");
  opts.candidates = request_candidates(req);
  opts.goal = base::get_or(req, "goal", nullptr);
  opts.source_ref = base::get_or(req, "source_ref", nullptr);
  return opts;
}

}  // namespace

void op_extract_arrival(MemoryEngine& engine, const OpRequest& r) {
  const std::string ws = text_key(r.req, "ws");
  const std::string root = text_key(r.req, "root");
  ExtractOptions opts = extract_options(r.req);
  // The ledger takes the tool calls of the whole transcript file when the
  // daemon may read it, not only those of the text sent for extraction.
  const std::string transcript_path = text_key(r.req, "transcript_path");
  if (!transcript_path.empty()) {
    opts.events_recorded = follow_captured(entry_vault::scope_dir(root, ws, "channel"), transcript_path);
  }
  engine.capture_events(ws, root, opts);
}

Json op_extract(MemoryEngine& engine, const OpRequest& r) {
  const Json& req = r.req;
  const std::string ws = text_key(req, "ws");
  const std::string root = text_key(req, "root");
  ExtractOutcome outcome = engine.extract_captured(ws, root, extract_options(req));

  const std::string transcript_path = text_key(req, "transcript_path");
  // This request's own count when it ran an extraction; otherwise what the
  // latest extraction left, as the backfill reads it.
  const int failed = outcome.extract_failed.value_or(engine.state._last_extract_failed.load());
  if (!transcript_path.empty() && failed != 0) {
    base::log_line("live turn NOT marked covered \u2014 extractor unavailable; it remains backfillable");
  }
  struct stat st {};
  if (!transcript_path.empty() && failed == 0 && ::stat(transcript_path.c_str(), &st) == 0) {
    try {
      record_live_coverage(req, transcript_path);
    } catch (const std::system_error&) {
      // The turn is extracted; without its record the bytes stay backfillable.
    }
  }
  return {{"ok", true}, {"stats", std::move(outcome.stats)}};
}

Json op_ingest_events(MemoryEngine&, const OpRequest& r) {
  const Json& req = r.req;
  const std::string dir = entry_vault::scope_dir(text_key(req, "root"), text_key(req, "ws"), "channel");
  const int n = event_journal::ingest_raw(dir, text_key(req, "transcript"));
  return {{"ok", true}, {"events", n}};
}

Json op_upsert(MemoryEngine&, const OpRequest& r) {
  const Json& req = r.req;
  const std::string dir = entry_vault::scope_dir(text_key(req, "root"), text_key(req, "ws"), "channel");
  const Json entry = base::get_or(req, "entry", Json::object());
  // A field no reader could use would be set aside at every load; the
  // client hears which one instead.
  if (std::optional<std::string> why = entry_vault::malformed_entry(entry)) throw std::invalid_argument(*why);
  // Beside an erase of the same id, wholly before it or after it.
  entry_vault::DirWriteLock hold(dir);
  return {{"ok", entry_vault::append_entry(entry_vault::jsonl_path(dir), entry)}};
}

}  // namespace tamberlow::recall_daemon
