/*
 * Runs queued session backfills one at a time on a detached worker thread. backfill_enqueue adds a
 * job and starts the worker if none is running; run_jobs takes jobs from the front, retries
 * failures and publishes progress into the shared state, which backfill_status copies out.
 * backfill_pause and the destructor leave a stop request in that state for the running job. The
 * state, the worker flag and closing_ are shared under _backfill_mutex, which the public calls
 * take themselves.
 */
#include "engine/hooks/recall_daemon/backfill/backfill.h"

#include "engine/base/text.h"
#include "engine/base/threads.h"
#include "engine/hooks/recall_daemon/common/predicates.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

namespace tamberlow::recall_daemon {

namespace {

Json job_record(const std::string& ws, const std::string& root, const std::string& path,
                const std::string& session_id, bool force) {
  return {{"ws", ws}, {"root", root}, {"path", path}, {"session_id", session_id}, {"force", force}};
}

// Returns a reference into the job, so it is good only while that job is neither moved from nor
// destroyed.
const std::string& job_sid(const Json& job) { return job.at("session_id").get_ref<const std::string&>(); }

// What the worker keeps of one job across its attempts (worker thread only).
struct JobRun {
  // Set once per job, not per attempt, so elapsed time and rates include failed attempts and the
  // waits between them.
  double t0 = 0.0;
  // Position at the job's first progress report. A resumed session may start at 4,000 bytes; at
  // 10,000 it has walked 6,000, and only those count towards the rate.
  std::optional<std::int64_t> start_bytes;
  std::optional<std::int64_t> start_text;
  int attempts = 0;
};

}  // namespace

Json initial_backfill_state() {
  Json state = Json::object();
  state["running"] = nullptr;
  state["queue"] = Json::array();
  state["pct"] = 0;
  state["error"] = nullptr;
  state["stop_sid"] = nullptr;
  return state;
}

// The detached worker uses this object, so destruction must wait until it has cleared its flag.
// Emptying the queue leaves it nothing further to take, the stop request names the running job
// (null when idle), and the notification ends a retry wait early. The wait releases the mutex,
// which the worker needs to finish.
BackfillQueue::~BackfillQueue() {
  std::unique_lock<EngineLock> hold(_backfill_mutex);
  closing_ = true;
  _backfill_state["queue"] = Json::array();
  _backfill_state["stop_sid"] = _backfill_state["running"];
  idle_cv_.notify_all();
  idle_cv_.wait(hold, [this] { return !_backfill_thread; });
}

Json BackfillQueue::backfill_enqueue(const std::string& ws, const std::string& root, const std::string& path,
                                     const std::string& session_id, bool force) {
  {
    std::lock_guard<EngineLock> hold(_backfill_mutex);
    Json& queue = _backfill_state["queue"];
    const Json& running = _backfill_state["running"];
    bool known = running.is_string() && running.get_ref<const std::string&>() == session_id;
    for (const Json& job : queue) known = known || job_sid(job) == session_id;
    if (!known) queue.push_back(job_record(ws, root, path, session_id, force));
    // Decided and marked in this one critical section; the worker clears the
    // mark in the same critical section in which it finds the queue empty,
    // so a job appended after that always gets a new worker.
    if (!_backfill_thread) {
      // Set before the thread starts; the new worker then blocks on the mutex until this section
      // ends. If starting fails, the flag must be taken back, or later enqueues would start no
      // worker and the destructor would wait forever. The job stays queued.
      _backfill_thread = true;
      try {
        base::guarded_detached("backfill worker", [this] { _backfill_worker(); });
      } catch (...) {
        _backfill_thread = false;
        throw;
      }
    }
  }
  return backfill_status();
}

Json BackfillQueue::backfill_status() {
  std::lock_guard<EngineLock> hold(_backfill_mutex);
  Json out = Json::object();
  for (auto it = _backfill_state.begin(); it != _backfill_state.end(); ++it) {
    if (it.key() == "queue") {
      Json ids = Json::array();
      for (const Json& job : *it) ids.push_back(job_sid(job));
      out["queue"] = std::move(ids);
    } else {
      out[it.key()] = *it;
    }
  }
  // A rate of 0.0 means nothing has been measured since this object was created, so the stored
  // rate is used.
  out["rate_bps"] = _backfill_rate != 0.0 ? _backfill_rate : history_sweep::_load_backfill_rate();
  out["text_ratio"] = history_sweep::_load_text_ratio();
  return out;
}

Json BackfillQueue::backfill_pause(const std::string& session_id) {
  {
    std::lock_guard<EngineLock> hold(_backfill_mutex);
    const Json& running = _backfill_state["running"];
    if (running.is_string() && running.get_ref<const std::string&>() == session_id) {
      // Only a request: the session stays listed as running until its attempt returns. The mark is
      // cleared when the worker takes its next job.
      _backfill_state["stop_sid"] = session_id;
    }
    Json kept = Json::array();
    for (Json& job : _backfill_state["queue"]) {
      if (job_sid(job) != session_id) kept.push_back(std::move(job));
    }
    _backfill_state["queue"] = std::move(kept);
  }
  return backfill_status();
}

bool BackfillQueue::stop_requested(const std::string& session_id) {
  std::lock_guard<EngineLock> hold(_backfill_mutex);
  // stop_sid is null when no stop is pending, so the type is checked before the string is read.
  const Json& stop = _backfill_state["stop_sid"];
  return stop.is_string() && stop.get_ref<const std::string&>() == session_id;
}

void BackfillQueue::wait_between_attempts(double seconds) {
  if (_retry_wait) {
    _retry_wait(seconds);
    return;
  }
  std::unique_lock<EngineLock> hold(_backfill_mutex);
  // The predicate tests closing_ alone, so a spurious wake-up does not shorten the wait.
  idle_cv_.wait_for(hold, std::chrono::duration<double>(seconds), [this] { return closing_; });
}

void BackfillQueue::_backfill_worker() {
  try {
    run_jobs();
  } catch (...) {
    // Attempts catch their own failures; this is the state itself failing
    // (out of memory). Stop counting as running so that the next enqueue
    // starts a worker for what is still queued.
    std::lock_guard<EngineLock> hold(_backfill_mutex);
    _backfill_state["running"] = nullptr;
    _backfill_thread = false;
    idle_cv_.notify_all();
    throw;
  }
}

void BackfillQueue::run_jobs() {
  for (;;) {
    Json job;
    {
      std::lock_guard<EngineLock> hold(_backfill_mutex);
      Json& queue = _backfill_state["queue"];
      if (queue.empty()) {
        // The error is left in place here, so the last job's failure stays visible in the status
        // after the queue runs dry.
        _backfill_state["running"] = nullptr;
        _backfill_state["pct"] = 0;
        _backfill_thread = false;
        // Notified with the mutex still held, so a waiting destructor cannot go on and destroy the
        // condition variable during this call.
        idle_cv_.notify_all();
        return;
      }
      job = std::move(queue.front());
      queue.erase(queue.begin());
      _backfill_state["running"] = job_sid(job);
      _backfill_state["pct"] = 0;
      _backfill_state["error"] = nullptr;
      // Cleared in the section that names the new job, so a stop meant for the previous one cannot
      // carry over.
      _backfill_state["stop_sid"] = nullptr;
    }
    const std::string sid = job_sid(job);

    JobRun run;
    run.t0 = _monotonic();
    // Holds run by reference, which works because run outlives every attempt of this job. It takes
    // the mutex itself, so it must be called without it.
    BackfillProgress progress = [this, &run](std::int64_t done, std::int64_t total,
                                             std::optional<std::int64_t> text_done) {
      if (!run.start_bytes) run.start_bytes = done;
      if (text_done && !run.start_text) run.start_text = *text_done;
      const double el = _monotonic() - run.t0;
      std::lock_guard<EngineLock> hold(_backfill_mutex);
      Json& st = _backfill_state;
      // Truncated, so 999 of 1,000 bytes shows 99 and not 100. The max keeps an empty transcript
      // from dividing by zero.
      st["pct"] = static_cast<std::int64_t>(std::trunc(100.0 * static_cast<double>(done) /
                                                       static_cast<double>(std::max<std::int64_t>(total, 1))));
      st["covered_bytes"] = done;
      st["total_bytes"] = total;
      st["elapsed_s"] = static_cast<std::int64_t>(std::trunc(el));
      st["walked_bytes"] = done - *run.start_bytes;
      if (text_done && run.start_text) st["text_walked"] = *text_done - *run.start_text;
      // Starting at 1,000,000 bytes and reaching 4,000,000 after 30 seconds gives 100,000 bytes
      // per second. With too little time or no bytes walked, the previous rate is kept.
      if (el > BACKFILL_RATE_MIN_SEC && done > *run.start_bytes) {
        _backfill_rate = static_cast<double>(done - *run.start_bytes) / el;
      }
      if (el > BACKFILL_RATE_MIN_SEC && text_done && run.start_text && *text_done > *run.start_text) {
        st["text_rate_bps"] = static_cast<double>(*text_done - *run.start_text) / el;
      }
    };

    for (;;) {
      std::optional<std::string> failure;
      try {
        if (_run_attempt) {
          _run_attempt(job, progress);
        } else {
          BackfillSessionOptions opts;
          opts.progress_cb = progress;
          opts.ignore_live = job.at("force").get<bool>();
          backfill_session(job.at("ws").get<std::string>(), job.at("root").get<std::string>(),
                           job.at("path").get<std::string>(), sid, opts);
        }
        // Only this thread writes the rate, so it reads it without the lock.
        if (_backfill_rate != 0.0 && _monotonic() - run.t0 > BACKFILL_RATE_SAVE_SEC) {
          history_sweep::_save_backfill_rate(_backfill_rate);
        }
        std::lock_guard<EngineLock> hold(_backfill_mutex);
        // Removes the retry message that an earlier failed attempt of this job may have left.
        _backfill_state["error"] = nullptr;
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown error";
      }
      if (!failure) break;

      ++run.attempts;
      bool stop = false;
      {
        std::lock_guard<EngineLock> hold(_backfill_mutex);
        const Json& stop_sid = _backfill_state["stop_sid"];
        // Read under the mutex into a local, so the error text and the decision to leave the loop
        // agree even if a pause arrives in between.
        stop = closing_ || (stop_sid.is_string() && stop_sid.get_ref<const std::string&>() == sid);
        std::string error = base::cp_head(sid, BACKFILL_SID_CHARS) + ": " + *failure;
        if (run.attempts < BACKFILL_MAX_ATTEMPTS && !stop) error += " \u2014 retrying";
        _backfill_state["error"] = std::move(error);
      }
      if (stop || run.attempts >= BACKFILL_MAX_ATTEMPTS) break;
      // Failures one to four wait 10, 20, 30 and 40 seconds; the fifth ends the job above, so the
      // 60-second cap is not reached with five attempts. The mutex is free here, so status and
      // enqueue calls still get through.
      wait_between_attempts(std::min(BACKFILL_RETRY_STEP_SEC * run.attempts, BACKFILL_RETRY_MAX_SEC));
    }
  }
}

}  // namespace tamberlow::recall_daemon
