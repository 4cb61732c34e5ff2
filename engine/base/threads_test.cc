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
  while (cap.text().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(stage.load(), 1);
  EXPECT_EQ(cap.text(), "tamberlow-memory: thread worker failed: late failure\n");
}

}  // namespace
}  // namespace tamberlow::base
