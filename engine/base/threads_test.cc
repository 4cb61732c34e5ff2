/*
 * Checks what becomes of an exception thrown on another thread. Guarded threads log it to stderr
 * and end, so those tests capture stderr and compare the exact line; run_together instead carries
 * it back to the caller once all steps have ended.
 */
#include "engine/base/threads.h"

#include "engine/testing/stderr_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace tamberlow::base {
namespace {

TEST(Threads, GuardedThreadSwallowsAndLogs) {
  struct Case { std::string name; std::function<void()> body; std::string log; };
  const Case cases[] = {
      {"ok", [] {}, ""},
      {"loader", [] { throw std::runtime_error("disk gone"); }, "tamberlow-memory: thread loader failed: disk gone\n"},
      {"odd", [] { throw 42; }, "tamberlow-memory: thread odd failed: unknown exception\n"},
  };
  for (const auto& c : cases) {
    // The capture must exist before the thread starts, and the join must come before the text is
    // read, or the log line could be missed.
    testing::StderrCapture cap;
    std::thread t = guarded_thread(c.name, c.body);
    t.join();
    EXPECT_EQ(cap.text(), c.log) << c.name;
  }
}

TEST(Threads, GuardedDetachedRunsBody) {
  testing::StderrCapture cap;
  std::atomic<int> stage{0};
  guarded_detached("worker", [&stage] {
    stage = 1;
    throw std::logic_error("late failure");
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A detached thread cannot be joined, so the log line is the signal that it got through. The
  // body sets stage before it throws, so stage is 1 once the line appears.
  while (cap.text().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(stage.load(), 1);
  EXPECT_EQ(cap.text(), "tamberlow-memory: thread worker failed: late failure\n");
}

// Every step runs to its end, at once with the others, and the first failure
// in step order reaches the caller.
TEST(Threads, RunTogetherWaitsForEveryStepAndRethrowsTheFirstFailure) {
  std::atomic<int> arrived{0};
  std::atomic<int> ended{0};
  auto meet = [&] {
    // Only steps that run at once all get past this point.
    ++arrived;
    // The deadline lets a step go on alone after 20 seconds rather than spin forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ++ended;
  };
  run_together({meet, meet, meet});
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(arrived.load(), 3);

  ended = 0;
  try {
    // Two steps fail with different types, so the catch clause tells them apart: std::logic_error
    // is not a std::runtime_error and would not be caught here. Each step counts itself before
    // throwing, so ended reaches 3 despite the failures.
    run_together({[&] { ++ended; },
                  [&] {
                    ++ended;
                    throw std::runtime_error("second");
                  },
                  [&] {
                    ++ended;
                    throw std::logic_error("third");
                  }});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second");
  }
  EXPECT_EQ(ended.load(), 3);
  run_together({});
}

}  // namespace
}  // namespace tamberlow::base
