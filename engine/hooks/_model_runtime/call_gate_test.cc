// The order of calls at one server: bulk work waits while a prompt's call
// sent before it is under way, no longer than its request may wait, and
// keeps a slot free for prompts where there are more.

#include "engine/hooks/_model_runtime/call_gate.h"

#include "engine/hooks/_model_runtime/call_bounds.h"

#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tamberlow::model_runtime {
namespace {

class Order {
 public:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(what);
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(CallGate, BulkWorkStartsOnlyOnceNoPromptsCallIsUnderWay) {
  const std::string url = "http://gate-test-1";
  Order order;
  std::atomic<bool> entered{false};
  std::thread bulk;
  {
    PromptCall prompt(url);
    bulk = std::thread([&] {
      BulkCall turn(url);
      entered = true;
      order.add("bulk");
    });
    // A bulk call that did not wait would be in by now.
    EXPECT_FALSE(tamberlow::testing::wait_until([&] { return entered.load(); }, 0.3));
    order.add("prompt ends");
  }
  bulk.join();
  EXPECT_EQ(order.seen(), (std::vector<std::string>{"prompt ends", "bulk"}));
}

// Prompts' calls that keep coming, each sent before the last one ends, hold
// bulk work only until the calls under way when it asked have ended.
TEST(CallGate, PromptsThatKeepComingNeverHoldBulkWorkForGood) {
  const std::string url = "http://gate-test-stream";
  std::atomic<bool> entered{false};
  auto under_way = std::make_unique<PromptCall>(url);
  std::thread bulk([&] {
    BulkCall turn(url);
    entered = true;
  });
  const auto start = std::chrono::steady_clock::now();
  while (!entered.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    auto next = std::make_unique<PromptCall>(url);
    under_way.swap(next);  // the new one is under way before the last ends
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(entered.load());
  under_way.reset();
  bulk.join();
}

// A bulk call made for a request that must answer by a time of its own
// waits for its turn no longer than that, whether a prompt's call or
// another bulk call holds the server; without one it waits for the turn.
TEST(CallGate, ABulkCallWaitsForItsTurnNoLongerThanItsRequest) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* held_by;
    double request_sec;  // 0: no request deadline
  } cases[] = {{"prompt", 0.3}, {"bulk", 0.3}, {"prompt", 0.0}, {"bulk", 0.0}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = std::string(c.held_by) + (c.request_sec > 0 ? " with a deadline" : " without one");
    const std::string url = "http://gate-test-deadline-" + std::to_string(++n);
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
      std::optional<PromptCall> prompt;
      std::optional<BulkCall> bulk;
      if (std::string(c.held_by) == "prompt") {
        prompt.emplace(url);
      } else {
        bulk.emplace(url);
      }
      held = true;
      while (!release.load()) std::this_thread::yield();
    });
    ASSERT_TRUE(tamberlow::testing::wait_until([&] { return held.load(); }, 30.0)) << name;
    std::atomic<bool> entered{false};
    Clock::duration waited{};
    std::thread waiter([&] {
      std::optional<RequestDeadline> request;
      if (c.request_sec > 0) request.emplace(c.request_sec, "a test's request");
      const auto start = Clock::now();
      BulkCall turn(url);
      waited = Clock::now() - start;
      entered = true;
    });
    if (c.request_sec > 0) {
      // Its deadline ends the wait while the server is still held.
      EXPECT_TRUE(tamberlow::testing::wait_until([&] { return entered.load(); }, 30.0)) << name;
      release = true;
    } else {
      // A call that did not wait would be in by now.
      EXPECT_FALSE(tamberlow::testing::wait_until([&] { return entered.load(); }, 0.5)) << name;
      release = true;
      EXPECT_TRUE(tamberlow::testing::wait_until([&] { return entered.load(); }, 30.0)) << name;
    }
    holder.join();
    waiter.join();
    if (c.request_sec > 0) {
      EXPECT_GE(waited, std::chrono::milliseconds(290)) << name;
    }
  }
}

TEST(CallGate, BulkWorkLeavesASlotFreeForPrompts) {
  for (long long slots : {1, 2, 3, 4}) {
    SCOPED_TRACE(slots);
    const std::string url = "http://gate-test-slots-" + std::to_string(slots);
    note_slots(url, slots);
    const long long at_once = std::max<long long>(1, slots - 1);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> calls;
    for (int i = 0; i < 6; ++i) {
      calls.emplace_back([&] {
        BulkCall turn(url);
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        while (!release.load()) std::this_thread::yield();
        --inside;
      });
    }
    ASSERT_TRUE(tamberlow::testing::wait_until([&] { return inside.load() == at_once; }, 30.0));
    release = true;
    for (std::thread& t : calls) t.join();
    EXPECT_EQ(most.load(), at_once);
  }
}

TEST(CallGate, BulkCallsAreSizedByTheServersSpeed) {
  // Servers of their own each run: the gate keeps what it learnt per URL.
  static int runs = 0;
  const std::string run = std::to_string(++runs);
  const std::string url = "http://gate-test-speed-" + run;
  const std::size_t first = bulk_call_bytes(url);
  EXPECT_LE(first, 4096u);
  // A server that takes 1 ms a byte: calls shrink to about a second's work.
  note_bulk_call(url, first, static_cast<double>(first) * 0.001, false);
  EXPECT_NEAR(static_cast<double>(bulk_call_bytes(url)), 1.0 / 0.001, 1.0);
  // A fast one: calls grow, four times at most per call.
  const std::string fast = "http://gate-test-fast-" + run;
  std::size_t bytes = bulk_call_bytes(fast);
  for (int i = 0; i < 3; ++i) {
    note_bulk_call(fast, bytes, static_cast<double>(bytes) * 1e-7, false);
    EXPECT_EQ(bulk_call_bytes(fast), bytes * 4);
    bytes = bulk_call_bytes(fast);
  }
  // A call that ran into its time-out takes at least that long.
  note_bulk_call(fast, bytes, 15.0, true);
  EXPECT_LE(bulk_call_bytes(fast), static_cast<std::size_t>(static_cast<double>(bytes) / 15.0) + 1);
}

}  // namespace
}  // namespace tamberlow::model_runtime
