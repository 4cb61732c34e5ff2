#include "engine/hooks/recall_daemon/engine_state.h"

#include <gtest/gtest.h>

#include <mutex>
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

}  // namespace
}  // namespace tamberlow::recall_daemon
