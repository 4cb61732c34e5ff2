// Backfill: the queue of past sessions waiting to be turned into memories,
// its one worker thread, progress and throughput, and the backfill of one
// session (which walks a transcript from where live capture and earlier
// backfills left off and hands its text to extraction).
//
//   backfill.cc  the queue, its worker thread, status and pause
//   session.cc   backfill_session: one transcript, chunk by chunk
//   coverage.h   what the sessions ledger says is covered, and the live
//                turns recorded in it
//
// A session's coverage lives in the sessions ledger of its memory directory
// (_history_sweep): every extracted chunk appends a "backfill" record, so an
// interrupted run resumes where it stopped and covered text is never
// extracted twice. The queue itself lives in memory only.
#pragma once

#include "engine/hooks/recall_daemon/common/engine_state.h"
#include "engine/hooks/recall_daemon/extract/extract.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tamberlow::recall_daemon {

// A fresh BackfillState: {"running": null, "queue": [], "pct": 0,
// "error": null, "stop_sid": null}. Progress keys join it later, in the
// order in which they first appear.
Json initial_backfill_state();

// Attempts of one job, and the wait before attempt n + 1: min(10 n, 60) s.
inline constexpr int BACKFILL_MAX_ATTEMPTS = 5;
inline constexpr double BACKFILL_RETRY_STEP_SEC = 10.0;
inline constexpr double BACKFILL_RETRY_MAX_SEC = 60.0;
// A rate is measured only after this many seconds of a job, and saved only
// when the job took longer than BACKFILL_RATE_SAVE_SEC.
inline constexpr double BACKFILL_RATE_MIN_SEC = 20.0;
inline constexpr double BACKFILL_RATE_SAVE_SEC = 60.0;
// Characters of the session id that begin a job's error text and the
// workspace id of its memories ("s_" + these).
inline constexpr std::size_t BACKFILL_SID_CHARS = 8;
inline constexpr std::string_view BACKFILL_GIST_WS_PREFIX = "s_";
// A chunk is extracted once its size estimate (characters of each message
// plus BACKFILL_LINE_OVERHEAD) reaches three extraction windows.
inline constexpr int BACKFILL_CHUNK_WINDOWS = 3;
inline constexpr int BACKFILL_LINE_OVERHEAD = 12;
// On the "quiet" power level the walk rests after each chunk as long as the
// chunk took, at most this long.
inline constexpr double BACKFILL_QUIET_MAX_SLEEP_SEC = 10.0;
// A run that walked more than this many bytes stores its text ratio.
inline constexpr std::int64_t BACKFILL_RATIO_MIN_BYTES = 200000;
// The provenance source of backfilled memories, and of the ledger records.
inline constexpr std::string_view BACKFILL_SOURCE = "backfill";

// Progress of a session backfill: bytes covered, transcript size and, from
// the second report on, the session's text bytes handed to extraction.
using BackfillProgress =
    std::function<void(std::int64_t done, std::int64_t total, std::optional<std::int64_t> text_done)>;

struct BackfillSessionOptions {
  BackfillProgress progress_cb;
  // Walk to the end of the file whatever live capture has recorded.
  bool ignore_live = false;
};

class BackfillQueue {
 public:
  BackfillQueue(EngineState& state, Extract& extract) : state_(state), extract_(extract) {}
  // Drops the queue, asks the running job to stop and waits for the worker
  // to end. The daemon never destroys its engine; tests do.
  ~BackfillQueue();
  BackfillQueue(const BackfillQueue&) = delete;
  BackfillQueue& operator=(const BackfillQueue&) = delete;

  // Queues a job unless a job of the same session runs or waits (the queued
  // one keeps its own fields), makes sure the worker runs, and returns the
  // status.
  Json backfill_enqueue(const std::string& ws, const std::string& root, const std::string& path,
                        const std::string& session_id, bool force = false);
  // BackfillStatus: the state with `queue` as session ids, then `rate_bps`
  // (the measured rate, else the stored one) and `text_ratio` (stored).
  Json backfill_status();
  // Asks the running job of the session to stop early and drops its waiting
  // jobs; returns the status.
  Json backfill_pause(const std::string& session_id);

  // Backfills one session from where its sessions ledger says it stopped, up
  // to the live-capture bound unless `ignore_live`. Returns {"ok": true,
  // ["paused": true,] "covered_bytes", "total_bytes", "added", "superseded"}.
  // Throws when the transcript cannot be measured, a ledger cannot be read or
  // written, or a chunk's extraction failed ("extraction failed for N
  // window(s) — will resume"); what earlier chunks recorded stays.
  Json backfill_session(const std::string& ws, const std::string& root, const std::string& path,
                        const std::string& session_id, const BackfillSessionOptions& opts = {});

  // The worker thread's body: takes jobs until the queue is empty.
  void _backfill_worker();

  // Guards the three fields below.
  EngineLock _backfill_mutex{EngineLockId::kBackfill};
  // The queue (BackfillJob records, oldest first) and the running job's
  // state and progress.
  Json _backfill_state = initial_backfill_state();
  // The worker runs detached (it must not keep the process alive at exit);
  // this marks that one is running. Set and cleared only under the mutex,
  // in the same critical section that decides it.
  bool _backfill_thread = false;
  // Transcript bytes per second as last measured; kept across jobs.
  double _backfill_rate = 0.0;

  // Seams for tests, set before the first enqueue. One attempt of a job
  // (default: backfill_session), and the wait between attempts (default: a
  // sleep that the destructor cuts short).
  std::function<Json(const Json& job, const BackfillProgress& progress)> _run_attempt;
  std::function<void(double seconds)> _retry_wait;
  // The extraction of one chunk (default: the engine's _extract_transcript),
  // for benchmarks that measure the walk without a model.
  std::function<TranscriptExtraction(const std::string& text, const OptNow& when)> _extract_chunk;

 private:
  // The worker's loop: takes jobs until it finds the queue empty.
  void run_jobs();
  // Whether a pause asked the running job of the session to stop.
  bool stop_requested(const std::string& session_id);
  void wait_between_attempts(double seconds);

  EngineState& state_;
  Extract& extract_;
  // Signalled when the worker ends or the queue is being destroyed.
  std::condition_variable_any idle_cv_;
  bool closing_ = false;
};

}  // namespace tamberlow::recall_daemon
