// Backfill: the queue of past sessions waiting to be turned into memories,
// its one worker thread, progress and throughput, and the backfill of one
// session (which walks a transcript from where live capture and earlier
// backfills left off and hands its text to extraction).
//
// Holds (built with the backfill): backfill_enqueue, backfill_status,
// backfill_pause, backfill_session, _backfill_worker.
#pragma once

#include "engine/hooks/recall_daemon/engine_state.h"
#include "engine/hooks/recall_daemon/extract/extract.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"

namespace tamberlow::recall_daemon {

// A fresh BackfillState: {"running": null, "queue": [], "pct": 0,
// "error": null, "stop_sid": null}. Progress keys join it later, in the
// order in which they first appear.
Json initial_backfill_state();

class BackfillQueue {
 public:
  BackfillQueue(EngineState& state, ModelPool& models, Extract& extract)
      : state_(state), models_(models), extract_(extract) {}
  BackfillQueue(const BackfillQueue&) = delete;
  BackfillQueue& operator=(const BackfillQueue&) = delete;

  // Guards the three fields below.
  EngineLock _backfill_mutex{EngineLockId::kBackfill};
  // The queue (BackfillJob records, oldest first) and the running job's
  // state and progress.
  Json _backfill_state = initial_backfill_state();
  // The worker runs detached (it must not keep the process alive at exit);
  // this marks that one is running.
  bool _backfill_thread = false;
  // Transcript bytes per second as last measured; kept across jobs.
  double _backfill_rate = 0.0;

 private:
  [[maybe_unused]] EngineState& state_;
  [[maybe_unused]] ModelPool& models_;
  [[maybe_unused]] Extract& extract_;
};

}  // namespace tamberlow::recall_daemon
