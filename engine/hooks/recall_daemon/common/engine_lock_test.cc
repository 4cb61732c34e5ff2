/*
 * Checks the held-lock marker and the aborts that depend on it. The death tests, and the check
 * that kModels is marked, are compiled only without NDEBUG, since release builds keep no marker.
 * Each death statement runs in a child process, so its locks and its abort leave the parent's
 * state as it was.
 */
#include "engine/hooks/recall_daemon/common/engine_lock.h"

#include "engine/base/guarded.h"

#include <gtest/gtest.h>

#include <mutex>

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
    base::Guarded<int> counter;
    counter.with([](int& n) { ++n; });
  }
  // In debug builds this shows that unlock cleared the marker; otherwise taking `backfill` next
  // would abort.
  EXPECT_EQ(held_engine_lock(), EngineLockId::kNone);
  std::lock_guard<EngineLock> hold(backfill);  // one after the other is fine
}

#ifndef NDEBUG
TEST(EngineLockDeathTest, TwoEngineLocksAtOnceAbort) {
  EngineLock models(EngineLockId::kModels);
  EngineLock extractor(EngineLockId::kExtractor);
  // The message names the lock being taken first and the held one second: `a` marks the thread
  // with kExtractor, so check_free aborts at `b`.
  EXPECT_DEATH(
      {
        std::lock_guard<EngineLock> a(extractor);
        std::lock_guard<EngineLock> b(models);
      },
      "_models_lock taken while _extractor_lock is held");
  // The marker already equals the lock's own id, and check_free makes no exception for that.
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
  // The scope above has released `extractor`, so even the default `allowed` of kNone passes.
  check_engine_locks("entry store");
  EXPECT_DEATH(
      {
        std::lock_guard<EngineLock> a(backfill);
        check_engine_locks("HTTP call");
      },
      "_backfill_mutex held across HTTP call");
}
#endif

}  // namespace
}  // namespace tamberlow::recall_daemon
