#include "engine/hooks/recall_daemon/daemon/work_queue.h"

#include "engine/base/log.h"
#include "engine/base/threads.h"

#include <fmt/format.h>

#include <exception>

namespace tamberlow::recall_daemon {

WorkQueue::~WorkQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  ready_cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

bool WorkQueue::submit(std::function<void()> job, std::size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (jobs_.size() >= limits_.max_jobs || bytes_ + bytes > limits_.max_bytes) {
      if (!refusing_) base::log_line(full_message());
      refusing_ = true;
      return false;
    }
    refusing_ = false;
    jobs_.push_back(Job{std::move(job), bytes});
    bytes_ += bytes;
    // Every worker is busy or about to be: one more may start.
    if (static_cast<int>(workers_.size()) < limits_.workers &&
        static_cast<int>(jobs_.size()) + busy_ > static_cast<int>(workers_.size())) {
      try {
        workers_.push_back(base::guarded_thread("extraction", [this] { work(); }));
      } catch (const std::exception&) {
        // Near the thread limit: the workers that run take it in turn.
      }
    }
    if (!workers_.empty()) {
      ready_cv_.notify_one();
      return true;
    }
  }
  // No worker at all: the caller's own thread does the work rather than
  // no one.
  Job mine;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (jobs_.empty()) return true;
    mine = std::move(jobs_.front());
    jobs_.pop_front();
    bytes_ -= mine.bytes;
  }
  try {
    mine.run();
  } catch (...) {
  }
  return true;
}

void WorkQueue::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ready_cv_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // closing, and nothing left to run
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    bytes_ -= job.bytes;
    ++busy_;
    lock.unlock();
    try {
      job.run();
    } catch (...) {
    }
    job.run = nullptr;  // what the job holds goes before the next one starts
    lock.lock();
    --busy_;
  }
}

std::string WorkQueue::full_message() const {
  return fmt::format("extraction queue full: {} requests or {} MB waiting already; try again later",
                     limits_.max_jobs, limits_.max_bytes >> 20);
}

std::size_t WorkQueue::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_.size();
}

int WorkQueue::busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return busy_;
}

WorkQueue& extract_queue() {
  static WorkQueue* one = new WorkQueue;
  return *one;
}

}  // namespace tamberlow::recall_daemon
