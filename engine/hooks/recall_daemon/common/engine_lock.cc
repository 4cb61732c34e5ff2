/*
 * Wraps a mutex so that debug builds can enforce one engine lock per thread. A thread-local id
 * records the lock held: lock and try_lock abort unless it is kNone and set it once they own the
 * mutex, and unlock clears it. With NDEBUG defined the marker and the checks vanish, leaving the
 * bare mutex.
 */
#include "engine/hooks/recall_daemon/common/engine_lock.h"

#include "engine/base/log.h"

#include <cstdlib>
#include <string>

namespace tamberlow::recall_daemon {

namespace {

#ifndef NDEBUG
// One id per thread is enough because no thread may hold two engine locks. Being thread-local, it
// needs no lock of its own.
thread_local EngineLockId t_held = EngineLockId::kNone;

[[noreturn]] void lock_rule_broken(std::string_view what) {
  base::logf("engine lock rule broken: {}", what);
  std::abort();
}
#endif

}  // namespace

std::string_view engine_lock_name(EngineLockId id) {
  switch (id) {
    case EngineLockId::kModels:
      return "_models_lock";
    case EngineLockId::kExtractor:
      return "_extractor_lock";
    case EngineLockId::kBackfill:
      return "_backfill_mutex";
    case EngineLockId::kNone:
      break;
  }
  return "";
}

// Debug builds: a thread holding an engine lock may take no other (and not
// the same one again).
void EngineLock::check_free([[maybe_unused]] std::string_view verb) const {
#ifndef NDEBUG
  if (t_held != EngineLockId::kNone) {
    lock_rule_broken(std::string(engine_lock_name(id_)) + " " + std::string(verb) + " while " +
                     std::string(engine_lock_name(t_held)) + " is held");
  }
#endif
}

void EngineLock::lock() {
  // Has to precede the mutex call: locking a std::mutex that the thread already owns is undefined,
  // so a repeat must abort first.
  check_free("taken");
  mu_.lock();
#ifndef NDEBUG
  t_held = id_;
#endif
}

bool EngineLock::try_lock() {
  check_free("tried");
  // A failed try leaves the marker alone, as the thread still holds nothing.
  if (!mu_.try_lock()) return false;
#ifndef NDEBUG
  t_held = id_;
#endif
  return true;
}

void EngineLock::unlock() {
#ifndef NDEBUG
  t_held = EngineLockId::kNone;
#endif
  mu_.unlock();
}

EngineLockId held_engine_lock() {
#ifndef NDEBUG
  return t_held;
#else
  return EngineLockId::kNone;
#endif
}

void check_engine_locks([[maybe_unused]] std::string_view where, [[maybe_unused]] EngineLockId allowed) {
#ifndef NDEBUG
  // Holding nothing passes, and so does holding `allowed`; with the default of kNone no engine
  // lock gets through.
  if (t_held != EngineLockId::kNone && t_held != allowed) {
    lock_rule_broken(std::string(engine_lock_name(t_held)) + " held across " + std::string(where));
  }
#endif
}

}  // namespace tamberlow::recall_daemon
