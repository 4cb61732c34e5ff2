#include "engine/hooks/recall_daemon/common/pending_traces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tamberlow::recall_daemon {
namespace {

// A connection's request on a thread of its own: keeps `traces` inside a
// PendingTraces, says so, and writes them once `go` is set.
std::thread request_with_traces(std::vector<std::function<void()>> traces, std::promise<void>& kept,
                                std::shared_future<void> go) {
  return std::thread([traces = std::move(traces), &kept, go] {
    PendingTraces pending;
    for (const auto& trace : traces) after_reply(trace);
    kept.set_value();
    go.wait();
    pending.run();
  });
}

TEST(PendingTraces, ARequestWaitsForTheTracesOfTheRequestsBeforeItAndForNoLaterOne) {
  // Without a connection around it, a trace is written at once.
  bool direct = false;
  after_reply([&] { direct = true; });
  EXPECT_TRUE(direct);

  std::atomic<int> first_written{0};
  std::promise<void> first_kept, first_go, later_kept, later_go;
  std::thread first = request_with_traces(
      {[] { throw std::runtime_error("disk full"); },  // logged; the next one is still written
       [&] { ++first_written; }},
      first_kept, first_go.get_future().share());
  first_kept.get_future().wait();
  EXPECT_EQ(first_written.load(), 0);  // kept, not written yet

  std::atomic<bool> waited{false};
  int seen_by_waiter = -1;
  std::thread waiter([&] {
    wait_for_traces();
    seen_by_waiter = first_written.load();
    waited = true;
  });
  while (traces_waiters() == 0) std::this_thread::yield();
  // A request that keeps traces after the waiter arrived is not waited for.
  std::thread later = request_with_traces({[] {}}, later_kept, later_go.get_future().share());
  later_kept.get_future().wait();
  EXPECT_FALSE(waited.load());

  first_go.set_value();
  first.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!waited.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(waited.load()) << "the waiter waited for a request that came after it";
  later_go.set_value();
  later.join();
  waiter.join();
  EXPECT_EQ(seen_by_waiter, 1);
  wait_for_traces();  // nothing open: returns at once
}

}  // namespace
}  // namespace tamberlow::recall_daemon
