// The queue of model work: its bounds, its order, its few workers.
#include "engine/hooks/recall_daemon/daemon/work_queue.h"

#include "engine/testing/stderr_capture.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace tamberlow::recall_daemon {
namespace {

using tamberlow::testing::wait_until;

// Jobs that hold their worker until the gate opens.
struct Gate {
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  void open() { open_promise.set_value(); }
};

// Two workers take the first two jobs; the rest wait in order, within the
// bounds of jobs and bytes, and never more than two run at once.
TEST(WorkQueue, RunsInOrderOnItsWorkersWithinItsBounds) {
  Gate gate;
  std::mutex mu;
  std::vector<int> ran;
  std::atomic<int> now{0}, most{0};
  tamberlow::testing::StderrCapture err;
  {
    WorkQueue q({.workers = 2, .max_jobs = 3, .max_bytes = 100});
    auto job = [&](int n) {
      return [&, n] {
        {
          std::lock_guard<std::mutex> lock(mu);
          ran.push_back(n);
          most = std::max(most.load(), ++now);
        }
        gate.opened.wait();
        --now;
      };
    };
    ASSERT_TRUE(q.submit(job(0), 50));
    ASSERT_TRUE(q.submit(job(1), 50));
    ASSERT_TRUE(wait_until([&] { return q.busy() == 2; }, 10.0));
    EXPECT_TRUE(q.submit(job(2), 60));
    EXPECT_FALSE(q.submit(job(3), 41));  // over the bytes
    EXPECT_TRUE(q.submit(job(4), 40));
    EXPECT_TRUE(q.submit(job(5), 0));
    EXPECT_FALSE(q.submit(job(6), 0));  // over the jobs
    EXPECT_FALSE(q.submit(job(7), 0));
    EXPECT_EQ(q.waiting(), 3u);
    // One line for each run of refusals.
    const std::string line = "tamberlow-memory: " + q.full_message() + "\n";
    EXPECT_EQ(err.text(), line + line);
    gate.open();
    ASSERT_TRUE(wait_until([&] { return q.waiting() == 0 && q.busy() == 0; }, 10.0));
    EXPECT_TRUE(q.submit(job(8), 100));
  }  // the destructor waits for the last job
  EXPECT_EQ(most.load(), 2);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 4, 5, 8}));
}

// Jobs run in the order queued, and those still waiting when the queue goes
// are run, not dropped: each one answers a client.
TEST(WorkQueue, RunsInOrderAndRunsTheJobsLeftWhenDestroyed) {
  Gate gate;
  std::vector<int> ran;
  {
    WorkQueue q({.workers = 1, .max_jobs = 10, .max_bytes = 10});
    ASSERT_TRUE(q.submit([&] { gate.opened.wait(); ran.push_back(0); }, 0));
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(q.submit([&ran, i] { ran.push_back(i); }, 1));
    gate.open();
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace tamberlow::recall_daemon
