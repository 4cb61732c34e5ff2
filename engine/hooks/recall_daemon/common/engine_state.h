// The engine's shared state and the rules every thread of the daemon keeps.
//
// Concurrency rules
//
// 1. The three engine locks (_models_lock, _extractor_lock, _backfill_mutex)
//    are plain, not re-entrant, and never held two at once, so there is no
//    lock order to keep. None is held across the entry store, the event
//    ledger, HTTP or a model call, with two exceptions: _extractor_lock is
//    held across the synchronous start of the extractor and reader servers
//    (so those starts never overlap), and _backfill_mutex across the small
//    reads of the stored backfill rate and text ratio.
//    _evict_idle_lru("extractor") runs with _extractor_lock held and takes
//    no lock. Debug builds check the rule: EngineLock marks the thread that
//    holds it, taking a second engine lock aborts, and places that must run
//    without one call check_engine_locks().
// 2. Every other shared cache, map, counter and flag has its own small mutex
//    (base::Guarded, base::SlotCache, base::SingleFlight) or is an atomic.
//    Those mutexes are leaves: held only for one lookup, store or copy, never
//    across a call that could block or take another lock. A cache slot is replaced whole and never changed once
//    stored, so a reader keeps using what it got without any lock.
// 3. Cached entries are shared by every thread and never changed: they are
//    `Entry` (pointer to const). A record being built or changed is a
//    `Record`. Copy an Entry into a Record before adding reply keys.
// 4. The daemon builds its one engine at start-up and never destroys it, so
//    detached threads may keep references to it. Every thread body runs in
//    base::guarded_thread / base::guarded_detached (an escaping exception
//    must not end the daemon), and every exit path of the process ends in
//    _exit (no static destructor may run under a live thread).
#pragma once

#include "engine/base/guarded.h"
#include "engine/base/single_flight.h"
#include "engine/base/slot_cache.h"
#include "engine/base/time.h"
#include "engine/base/value.h"
#include "engine/hooks/recall_daemon/common/engine_lock.h"

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tamberlow::recall_daemon {

using base::Json;

// A reference time: absent means the current time.
using OptNow = std::optional<base::DateTime>;

// A record being built or changed by one thread (candidates, replies).
using Record = std::shared_ptr<Json>;
// An immutable entry as the caches hold it, shared by every thread.
using Entry = std::shared_ptr<const Json>;

// --- State shared across components -----------------------------------------------------

// Which power level extraction uses: live capture ("memory") or a session
// backfill ("backfill"), which switches every extraction on any thread while
// it walks a transcript.
enum class PowerKind { kMemory, kBackfill };
std::string_view power_kind_name(PowerKind kind);  // "memory" / "backfill"

// The engine fields that more than one component reads or writes. Fields a
// single component owns live in that component.
struct EngineState {
  // The models folder: the constructor's argument when non-empty, else
  // TAMBERLOW_MEMORY_MODELS, else "".
  const std::string models_dir;

  // Every project root named in a request since start-up (added by the
  // router, copied by the consolidation pass; never shrinks).
  base::Guarded<std::set<std::string>> _seen_roots;
  // Memory directories extraction wrote to, waiting for the warm reflection
  // that runs before the extractor server is stopped.
  base::Guarded<std::set<std::string>> _dirty_dirs;
  // Windows whose extraction failed in the latest transcript extraction
  // (written by extraction, read right after by the backfill and the router).
  std::atomic<int> _last_extract_failed{0};
  // "backfill" while a session backfill runs, else "memory".
  std::atomic<PowerKind> _extract_power_kind{PowerKind::kMemory};

  explicit EngineState(std::string models_dir_arg) : models_dir(std::move(models_dir_arg)) {}

  void add_seen_root(const std::string& root) {
    _seen_roots.with([&](std::set<std::string>& s) { s.insert(root); });
  }
};

}  // namespace tamberlow::recall_daemon
