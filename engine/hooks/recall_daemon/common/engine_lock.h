// The three engine locks (_models_lock, _extractor_lock, _backfill_mutex) and
// the check of their rule: they are plain, not re-entrant, and never held two
// at once, and none is held across the entry store, the event ledger, HTTP or
// a model call but where engine_state.h's rule 1 allows it. Debug builds check
// the rule: EngineLock marks the thread that holds it, taking a second engine
// lock aborts, and places that must run without one call check_engine_locks().
#pragma once

#include <mutex>
#include <string_view>

namespace tamberlow::recall_daemon {

enum class EngineLockId { kNone, kModels, kExtractor, kBackfill };

// "_models_lock", "_extractor_lock", "_backfill_mutex", "" for kNone.
std::string_view engine_lock_name(EngineLockId id);

// One of the three engine locks: a plain mutex (usable with std::lock_guard
// and std::unique_lock) that, in debug builds, aborts when a thread takes it
// while holding another engine lock, or takes it again.
class EngineLock {
 public:
  explicit EngineLock(EngineLockId id) : id_(id) {}
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  EngineLockId id() const { return id_; }

 private:
  void check_free(std::string_view verb) const;

  std::mutex mu_;
  const EngineLockId id_;
};

// The engine lock the calling thread holds (always kNone in release builds).
EngineLockId held_engine_lock();

// For the places that reach the entry store, the event ledger, HTTP or a
// model: in debug builds, aborts with a message naming `where` when the
// thread holds an engine lock other than `allowed`.
void check_engine_locks(std::string_view where, EngineLockId allowed = EngineLockId::kNone);

}  // namespace tamberlow::recall_daemon
