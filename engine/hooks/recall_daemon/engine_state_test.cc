#include "engine/hooks/recall_daemon/engine_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamberlow::recall_daemon {
namespace {

TEST(EngineLock, MarksTheThreadThatHoldsIt) {
  EngineLock models(EngineLockId::kModels);
  EngineLock backfill(EngineLockId::kBackfill);
  EXPECT_EQ(held_engine_lock(), EngineLockId::kNone);
  {
    std::lock_guard<EngineLock> hold(models);
#ifndef NDEBUG
    EXPECT_EQ(held_engine_lock(), EngineLockId::kModels);
#endif
    // Leaf mutexes may be taken under an engine lock.
    Guarded<int> counter;
    counter.with([](int& n) { ++n; });
  }
  EXPECT_EQ(held_engine_lock(), EngineLockId::kNone);
  std::lock_guard<EngineLock> hold(backfill);  // one after the other is fine
}

#ifndef NDEBUG
TEST(EngineLockDeathTest, TwoEngineLocksAtOnceAbort) {
  EngineLock models(EngineLockId::kModels);
  EngineLock extractor(EngineLockId::kExtractor);
  EXPECT_DEATH(
      {
        std::lock_guard<EngineLock> a(extractor);
        std::lock_guard<EngineLock> b(models);
      },
      "_models_lock taken while _extractor_lock is held");
  EXPECT_DEATH(
      {
        std::lock_guard<EngineLock> a(models);
        std::lock_guard<EngineLock> b(models);  // not re-entrant
      },
      "_models_lock taken while _models_lock is held");
}

TEST(EngineLockDeathTest, HeldAcrossAnOutsideCallAborts) {
  EngineLock extractor(EngineLockId::kExtractor);
  EngineLock backfill(EngineLockId::kBackfill);
  {
    // The extractor start may run under its lock; nothing else may.
    std::lock_guard<EngineLock> a(extractor);
    check_engine_locks("extractor start", EngineLockId::kExtractor);
  }
  check_engine_locks("entry store");
  EXPECT_DEATH(
      {
        std::lock_guard<EngineLock> a(backfill);
        check_engine_locks("HTTP call");
      },
      "_backfill_mutex held across HTTP call");
}
#endif

TEST(EngineState, SeenRootsSnapshotsAreConsistentUnderConcurrentAdds) {
  EngineState state("");
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([&state, t] {
      for (int i = 0; i < 500; ++i) state.add_seen_root("/r/" + std::to_string(i % 250) + "/" + std::to_string(t % 2));
    });
  }
  std::size_t last = 0;
  for (int i = 0; i < 200; ++i) {
    const std::size_t n = state._seen_roots.snapshot().size();
    EXPECT_GE(n, last);  // the set only grows
    last = n;
  }
  for (std::thread& t : adders) t.join();
  EXPECT_EQ(state._seen_roots.snapshot().size(), 500u);
}

TEST(SlotCache, ReplacesSlotsWhole) {
  SlotCache<std::string> cache;
  EXPECT_EQ(cache.get("a"), nullptr);
  cache.put("a", std::make_shared<const std::string>("one"));
  SlotCache<std::string>::Ptr held = cache.get("a");
  cache.put("a", std::make_shared<const std::string>("two"));
  EXPECT_EQ(*held, "one");  // a reader keeps what it got
  EXPECT_EQ(*cache.get("a"), "two");
  cache.erase("a");
  EXPECT_EQ(cache.size(), 0u);
}

TEST(SlotCache, PastItsCapDropsTheSlotUsedLeastRecently) {
  SlotCache<std::string> cache(3);
  for (const char* key : {"a", "b", "c"}) cache.put(key, std::make_shared<const std::string>(key));
  SlotCache<std::string>::Ptr b = cache.get("b");
  cache.get("a");  // a lookup is a use: "c" is now the one used least recently
  cache.put("d", std::make_shared<const std::string>("d"));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.get("c"), nullptr);
  cache.put("b", std::make_shared<const std::string>("b2"));  // a store is a use too
  cache.put("e", std::make_shared<const std::string>("e"));
  EXPECT_EQ(cache.get("a"), nullptr);
  EXPECT_EQ(*cache.get("b"), "b2");
  EXPECT_NE(cache.get("d"), nullptr);
  EXPECT_NE(cache.get("e"), nullptr);
  EXPECT_EQ(*b, "b");  // a dropped slot lives on for whoever holds it

  // Filled far past its cap, it still holds only the latest few.
  for (int i = 0; i < 1000; ++i) cache.put("k" + std::to_string(i), std::make_shared<const std::string>("v"));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_NE(cache.get("k999"), nullptr);
}

// Waits (without a time limit: a hang is the failure) until `n` callers wait
// for a flight.
template <typename Slot>
void until_waiting(const SingleFlight<Slot>& flights, std::size_t n) {
  while (flights.waiting() < n) std::this_thread::yield();
}

TEST(SingleFlight, CallersOfOneKeyShareTheBuildInFlight) {
  SingleFlight<std::string> flights;
  constexpr std::size_t kWaiters = 7;
  std::vector<SingleFlight<std::string>::Ptr> got(kWaiters + 1);
  std::thread leader([&] {
    got[0] = flights.run("dir", [&] {
      until_waiting(flights, kWaiters);
      // Another key is built meanwhile, not held behind this one.
      EXPECT_EQ(*flights.run("other", [] { return std::make_shared<const std::string>("other"); }), "other");
      return std::make_shared<const std::string>("loaded");
    });
  });
  while (flights.builds() == 0) std::this_thread::yield();
  std::vector<std::thread> waiters;
  for (std::size_t i = 1; i <= kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      got[i] = flights.run("dir", [] { return std::make_shared<const std::string>("a second build"); });
    });
  }
  leader.join();
  for (std::thread& t : waiters) t.join();
  for (const auto& slot : got) EXPECT_EQ(slot, got[0]);
  EXPECT_EQ(*got[0], "loaded");
  EXPECT_EQ(flights.builds(), 2u);  // "dir" once, "other" once

  // Once landed, the key builds again: the flight is no cache.
  EXPECT_EQ(*flights.run("dir", [] { return std::make_shared<const std::string>("again"); }), "again");
}

TEST(SingleFlight, AFailedBuildIsNotSharedAndTheWaitersTryAgain) {
  SingleFlight<std::string> flights;
  constexpr std::size_t kWaiters = 3;
  std::atomic<int> builds_after{0};
  std::thread leader([&] {
    EXPECT_THROW(flights.run("dir",
                             [&]() -> SingleFlight<std::string>::Ptr {
                               until_waiting(flights, kWaiters);
                               throw std::runtime_error("disk gone");
                             }),
                 std::runtime_error);
  });
  while (flights.builds() == 0) std::this_thread::yield();
  std::vector<SingleFlight<std::string>::Ptr> got(kWaiters);
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      got[i] = flights.run("dir", [&] {
        ++builds_after;
        return std::make_shared<const std::string>("loaded");
      });
    });
  }
  leader.join();
  for (std::thread& t : waiters) t.join();
  // One waiter took over; the others shared its build, or built after it
  // landed when they woke late.
  EXPECT_GE(builds_after.load(), 1);
  for (const auto& slot : got) ASSERT_TRUE(slot && *slot == "loaded");
  EXPECT_EQ(flights.builds(), 1u + static_cast<std::size_t>(builds_after.load()));
}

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
