// The backfill of one session: the transcript's tool calls go to the event
// ledger, its messages are walked from the covered offset in chunks of about
// three extraction windows, each chunk's candidates are ingested under the
// session's own workspace, and every chunk leaves a sessions-ledger record
// so that the next run starts after it.
#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/backfill/backfill.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/common/predicates.h"
#include "engine/hooks/recall_daemon/common/switches.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"

#include <fmt/format.h>

#include <cerrno>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace tamberlow::recall_daemon {
namespace {

// Throws instead of answering 0, so that a missing transcript fails the run and does not pass for
// a finished one.
std::int64_t transcript_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::system_error(errno, std::system_category(), "cannot measure the transcript " + path);
  }
  return st.st_size;
}

// Sets the engine-wide power kind to "backfill" for the walk and back to
// "memory" however the walk ends.
class BackfillPower {
 public:
  explicit BackfillPower(EngineState& state) : state_(state) { state_._extract_power_kind = PowerKind::kBackfill; }
  ~BackfillPower() { state_._extract_power_kind = PowerKind::kMemory; }
  BackfillPower(const BackfillPower&) = delete;
  BackfillPower& operator=(const BackfillPower&) = delete;

 private:
  EngineState& state_;
};

// A missing or non-integer count becomes 0, so reading the result as an integer in flush cannot
// throw.
Json ingest_count(const Json& stats, std::string_view key) {
  const Json* v = base::find(stats, key);
  return v != nullptr && v->is_number_integer() ? *v : Json(0);
}

}  // namespace

// Resumes at the latest record's covered_bytes and moves that offset forward one chunk at a time.
// An exception leaves the records of earlier chunks in place, so a later call repeats just the
// chunk that failed. A pause returns normally, with "paused" set.
Json BackfillQueue::backfill_session(const std::string& ws, const std::string& root, const std::string& path,
                                     const std::string& session_id, const BackfillSessionOptions& opts) {
  // Set-up.
  const std::string mem_dir = entry_vault::scope_dir(root, ws, "channel");
  const event_journal::NormRoots roots =
      event_journal::norm_roots(event_journal::root_for_mem_dir(mem_dir).value_or(""));
  const std::string stored_path = event_journal::norm_text(event_journal::norm_path(path, roots), roots);
  const Json prev = history_sweep::_latest_session_record(mem_dir, session_id);
  const std::int64_t start = history_sweep::record_bytes(prev, "covered_bytes");
  // The text count carries on from earlier runs, so text_bytes covers the whole session and not
  // this run alone.
  const std::int64_t prev_text = history_sweep::record_bytes(prev, "text_bytes");
  const std::int64_t total = transcript_size(path);
  if (opts.progress_cb) opts.progress_cb(start, total, std::nullopt);

  // Comes before the early return, so tool calls are offered to the event ledger even when no
  // message is left to walk.
  if (!history_sweep::_is_codex_transcript(path)) event_journal::ingest_file(mem_dir, path);

  std::optional<std::int64_t> live_from;
  if (!opts.ignore_live) {
    const Json* lf = base::find(prev, "live_from");
    if (lf != nullptr && !lf->is_null()) {
      Json live_at = base::get_or(prev, "live_at", nullptr);
      if (!base::truthy(live_at)) live_at = base::get_or(prev, "at", nullptr);
      if (_live_capture_on() && _live_recent(live_at)) {
        // An unreadable bound ends the run; ignoring it would let the walk enter bytes that live
        // capture already holds.
        std::optional<long long> n = base::to_int(*lf);
        if (!n) throw std::invalid_argument("sessions ledger: live_from is not a number: " + base::value_text(*lf));
        live_from = *n;
      }
    }
  }
  std::int64_t end_bound = live_from ? std::min(total, *live_from) : total;
  // A host may be halfway through writing the last line: the walk stops
  // before it, so the line is read whole by a later run instead of being
  // covered now and skipped for good.
  end_bound = std::min(end_bound, history_sweep::complete_lines_end(path));

  auto result = [&](std::int64_t covered, std::int64_t added, std::int64_t superseded, bool paused) {
    Json out = {{"ok", true}};
    if (paused) out["paused"] = true;
    out["covered_bytes"] = covered;
    out["total_bytes"] = total;
    out["added"] = added;
    out["superseded"] = superseded;
    return out;
  };
  // Also true when the file has shrunk below the covered offset; the old offset is then reported
  // unchanged.
  if (start >= end_bound) return result(start, 0, 0, false);

  auto record = [&](std::int64_t covered, std::int64_t text_acc) {
    Json rec = {{"session", session_id},   {"path", stored_path},      {"covered_bytes", covered},
                {"total_bytes", total},    {"text_bytes", text_acc},   {"at", scoring::_now_iso()},
                {"src", BACKFILL_SOURCE}};
    // Kept only when it bounded this walk. After a walk through the live span, session_coverage
    // would otherwise add the span's bytes to a prefix that already contains them.
    if (live_from) rec["live_from"] = *live_from;
    history_sweep::_ledger_append(mem_dir, rec);
  };

  // Run state.
  const std::size_t chunk_cap = static_cast<std::size_t>(BACKFILL_CHUNK_WINDOWS * EXTRACT_WINDOW_CHARS);
  std::vector<std::string> buf;
  std::size_t blen = 0;
  std::string last_ts;
  // Trails the last buffered message, so a chunk's record does not claim text that has not been
  // extracted.
  std::int64_t end_byte = start;
  std::int64_t text_acc = prev_text;
  std::int64_t added = 0;
  std::int64_t superseded = 0;
  const std::string gist_ws = std::string(BACKFILL_GIST_WS_PREFIX) + base::cp_head(session_id, BACKFILL_SID_CHARS);
  const std::string src_model = history_sweep::_model_from_file(path);

  // Extracts the buffered lines, ingests the candidates, appends the record and reports progress,
  // in that order. Ending between ingest and record means the chunk is walked again, not skipped.
  // Does nothing on an empty buffer.
  auto flush = [&] {
    if (buf.empty()) return;
    const std::string text = base::join(buf, "\n");
    // Counts bytes, while blen counts characters and an allowance per line; the two differ for
    // non-ASCII text.
    text_acc += static_cast<std::int64_t>(text.size());
    buf.clear();
    blen = 0;
    // last_ts outlives a flush, so a chunk whose messages carry no time uses the last one seen
    // earlier in this run.
    const OptNow when = history_sweep::_parse_iso_dt(last_ts);
    TranscriptExtraction got = _extract_chunk ? _extract_chunk(text, when) : extract_._extract_transcript(text, when);
    // This call's own count: another thread's extraction may have changed
    // the engine-wide one since, and a failed chunk must never be recorded.
    const int failed = got.failed.value_or(0);
    if (failed != 0) {
      throw std::runtime_error(fmt::format("extraction failed for {} window(s) \u2014 will resume{}", failed,
                                           got.why.empty() ? "" : "; " + got.why));
    }

    Json provenance = {{"source", BACKFILL_SOURCE}, {"session", session_id}, {"curator", LOCAL_EXTRACTOR}};
    if (!src_model.empty()) provenance["model"] = src_model;
    std::vector<Record> cands;
    cands.reserve(got.candidates.size());
    for (Json& c : got.candidates) {
      // Replaces whatever provenance the extractor may have put on the candidate.
      if (c.is_object()) c["provenance"] = provenance;
      cands.push_back(std::make_shared<Json>(std::move(c)));
    }
    ExtractOptions eo;
    eo.candidates = std::move(cands);
    eo.now = when;
    const Json st = extract_.extract(gist_ws, root, std::move(eo)).stats;
    added += ingest_count(st, "added").get<std::int64_t>();
    superseded += ingest_count(st, "superseded").get<std::int64_t>();
    record(end_byte, text_acc);
    if (opts.progress_cb) opts.progress_cb(end_byte, total, text_acc);
  };

  // Walk.
  {
    // Lives until the end of this block, so a pause, a failed chunk and a normal end all restore
    // the power kind.
    BackfillPower power(state_);
    history_sweep::SessionMessages messages(path, start);
    while (std::optional<history_sweep::SessionMessage> m = messages.next()) {
      if (m->pos > end_bound) break;
      // Tested before the message is buffered: what was gathered so far is flushed, and this
      // message is left for the next run.
      if (stop_requested(session_id)) {
        flush();
        return result(end_byte, added, superseded, true);
      }
      blen += base::cp_len(m->text) + BACKFILL_LINE_OVERHEAD;
      buf.push_back(m->role + ": " + m->text);
      if (!m->ts.empty()) last_ts = m->ts;
      end_byte = m->pos;
      if (blen >= chunk_cap) {
        // In quiet mode the walk rests as long as the chunk took, up to the cap, so a chunk of any
        // length below the cap is matched by an equal pause.
        const double t0 = _monotonic();
        flush();
        if (_power_level("backfill") == "quiet") {
          base::sleep_seconds(std::min(_monotonic() - t0, BACKFILL_QUIET_MAX_SLEEP_SEC));
        }
      }
    }
    // Lines after the last message, such as progress entries, count as covered too. The closing
    // record below stores this bound even if the buffer is empty; without it, a tail with no
    // messages would be walked again on each run.
    end_byte = end_bound;
    flush();
  }

  // Finish.
  record(end_bound, text_acc);
  const std::int64_t walked = end_bound - start;
  // Uses this run's share of the text: 16 text bytes over 200001 walked are stored, while exactly
  // 200000 walked store nothing.
  if (walked > BACKFILL_RATIO_MIN_BYTES) {
    history_sweep::_save_text_ratio(static_cast<double>(text_acc - prev_text) / static_cast<double>(walked));
  }
  return result(end_bound, added, superseded, false);
}

}  // namespace tamberlow::recall_daemon
