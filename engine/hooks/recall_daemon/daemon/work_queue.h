// Model work that waits its turn. An "extract" holds its connection until
// the extractor has read the turn, which a slow or loaded model stretches to
// minutes; run on their connections' own threads, a burst of turns across
// agents took a thread each and crowded the short ops out. Such work waits
// here instead, in one queue, for one of a few workers of its own; the short
// ops go on being served at once on their connections' threads, whatever the
// backlog.
//
// The queue is bounded by the jobs waiting and by the bytes they hold (the
// requests' text): a job over either bound is refused, and its caller
// answers the request with full_message(), so memory stays bounded and no
// client is left without an answer. Jobs run in the order queued. Workers
// start as jobs arrive, at most `workers` of them, and stay until the queue
// is destroyed (the daemon's never is), which runs the jobs still waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamberlow::recall_daemon {

// Extractions worked at once. The extractor server has few parallel slots,
// and each extraction already spreads its windows over them, so more at once
// would only wait inside the server while holding threads.
inline constexpr int EXTRACT_WORKERS = 2;
// Extractions waiting at most, and the request bytes they may hold: far
// beyond a burst of turns across many agents (a turn is at most ~60 KB).
inline constexpr std::size_t EXTRACT_QUEUE_JOBS = 1000;
inline constexpr std::size_t EXTRACT_QUEUE_BYTES = std::size_t{128} << 20;

struct WorkQueueLimits {
  int workers = EXTRACT_WORKERS;
  std::size_t max_jobs = EXTRACT_QUEUE_JOBS;
  std::size_t max_bytes = EXTRACT_QUEUE_BYTES;
};

class WorkQueue {
 public:
  explicit WorkQueue(WorkQueueLimits limits = {}) : limits_(limits) {}
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `job`, which holds `bytes` while it waits, and starts a worker
  // when fewer than `workers` run. False, with the job dropped, when the
  // queue is full (the first refusal of a run is logged). When no worker runs and none can be started, the job runs
  // on the calling thread before submit returns (true). A job's failure is
  // its own: whatever it throws is dropped.
  bool submit(std::function<void()> job, std::size_t bytes);

  // "extraction queue full: ..." with the bounds.
  std::string full_message() const;
  std::size_t waiting() const;
  int busy() const;

 private:
  struct Job {
    std::function<void()> run;
    std::size_t bytes;
  };
  void work();

  const WorkQueueLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable ready_cv_;
  std::deque<Job> jobs_;
  std::size_t bytes_ = 0;
  int busy_ = 0;
  bool closing_ = false;
  bool refusing_ = false;
  std::vector<std::thread> workers_;
};

// The daemon's queue of extractions; never destroyed.
WorkQueue& extract_queue();

}  // namespace tamberlow::recall_daemon
