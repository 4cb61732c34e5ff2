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
//    (Guarded, SlotCache, SingleFlight) or is an atomic. Those mutexes are leaves: held only
//    for one lookup, store or copy, never across a call that could block or
//    take another lock. A cache slot is replaced whole and never changed once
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

#include "engine/base/time.h"
#include "engine/base/value.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::recall_daemon {

using base::Json;

// A reference time: absent means the current time.
using OptNow = std::optional<base::DateTime>;

// A record being built or changed by one thread (candidates, replies).
using Record = std::shared_ptr<Json>;
// An immutable entry as the caches hold it, shared by every thread.
using Entry = std::shared_ptr<const Json>;

// --- Engine locks ----------------------------------------------------------------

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

// --- Leaf-locked values ---------------------------------------------------------------

// A value behind its own small mutex. `with` runs a short function on it under
// the mutex; the function must not block or take another lock.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> hold(mu_);
    return f(value_);
  }
  template <typename F>
  decltype(auto) with(F&& f) const {
    std::lock_guard<std::mutex> hold(mu_);
    return f(value_);
  }
  // A consistent copy.
  T snapshot() const {
    std::lock_guard<std::mutex> hold(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A cache of immutable slots by key: each lookup, store, removal and clear is
// atomic, a slot is replaced whole, and what a slot holds never changes.
// It holds at most `cap` slots: storing one more drops the slot used least
// recently (a lookup or a store counts as a use). A dropped slot lives on
// for the readers that still hold it.
template <typename Slot>
class SlotCache {
 public:
  using Ptr = std::shared_ptr<const Slot>;

  explicit SlotCache(std::size_t cap = std::numeric_limits<std::size_t>::max()) : cap_(cap) {}
  SlotCache(const SlotCache&) = delete;
  SlotCache& operator=(const SlotCache&) = delete;

  Ptr get(const std::string& key) const {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    it->second.used = ++clock_;
    return it->second.slot;
  }
  void put(const std::string& key, Ptr slot) {
    std::lock_guard<std::mutex> hold(mu_);
    slots_[key] = {std::move(slot), ++clock_};
    if (slots_.size() > cap_) {
      // Few slots, so a scan is cheaper than keeping a second order.
      auto oldest = slots_.begin();
      for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->second.used < oldest->second.used) oldest = it;
      }
      slots_.erase(oldest);
    }
  }
  void erase(const std::string& key) {
    std::lock_guard<std::mutex> hold(mu_);
    slots_.erase(key);
  }
  // Removes the slot and hands it over: once the caller holds the only
  // reference no other thread can reach it, so it may be changed in place.
  Ptr take(const std::string& key) {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    Ptr out = std::move(it->second.slot);
    slots_.erase(it);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mu_);
    slots_.clear();
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> hold(mu_);
    return slots_.size();
  }
  std::size_t cap() const { return cap_; }

 private:
  struct Held {
    Ptr slot;
    std::uint64_t used = 0;  // the clock at the latest use
  };
  const std::size_t cap_;
  mutable std::mutex mu_;
  mutable std::uint64_t clock_ = 0;
  mutable std::map<std::string, Held> slots_;
};

// One build for the callers that ask for the same key while it runs: the
// first caller builds, the others wait for it and share what it built, so a
// herd of cold requests loads a large directory once (in time and in
// memory). A build that throws is not shared: its caller gets the
// exception, and each waiter then tries for itself (one at a time, through
// the same key), so no failure is handed on or remembered. The mutex is a
// leaf; a waiter holds nothing while it waits, and a build must not ask for
// its own key.
template <typename Slot>
class SingleFlight {
 public:
  using Ptr = std::shared_ptr<const Slot>;

  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // What `build()` returns, built by this caller or by the one in flight.
  template <typename Build>
  Ptr run(const std::string& key, Build&& build) {
    std::unique_lock<std::mutex> hold(mu_);
    for (auto it = flights_.find(key); it != flights_.end(); it = flights_.find(key)) {
      const std::shared_ptr<Flight> flight = it->second;
      ++waiting_;
      done_.wait(hold, [&] { return flight->done; });
      --waiting_;
      if (flight->built) return flight->slot;
    }
    auto flight = std::make_shared<Flight>();
    flights_.emplace(key, flight);
    ++builds_;
    hold.unlock();
    try {
      flight->slot = build();
      flight->built = true;
    } catch (...) {
      land(key, *flight);
      throw;
    }
    land(key, *flight);
    return flight->slot;
  }

  // Builds started so far (a waiter that shared one adds none), and the
  // callers waiting for one now.
  std::size_t builds() const {
    std::lock_guard<std::mutex> hold(mu_);
    return builds_;
  }
  std::size_t waiting() const {
    std::lock_guard<std::mutex> hold(mu_);
    return waiting_;
  }

 private:
  struct Flight {
    bool done = false;
    bool built = false;
    Ptr slot;
  };
  void land(const std::string& key, Flight& flight) {
    std::lock_guard<std::mutex> hold(mu_);
    flight.done = true;
    flights_.erase(key);
    done_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable done_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::size_t builds_ = 0;
  std::size_t waiting_ = 0;
};

// --- Traces written after the reply -----------------------------------------------------

// What a request records that its own reply does not depend on (the uses
// and the injected-memory ring of a retrieval) may be written after the
// reply is sent, so the client waits less. A connection opens a
// PendingTraces around its request: a trace handed to after_reply() on that
// thread meanwhile is kept, and run() writes it once the reply is out.
// Without one (another thread, an in-process caller) the trace is written at
// once. Every request calls wait_for_traces() first: it waits until the
// traces of every request that kept one before it arrived are written, so a
// later request reads what it would read had each been written before its
// reply.
class PendingTraces {
 public:
  PendingTraces();
  ~PendingTraces();  // writes whatever run() did not
  PendingTraces(const PendingTraces&) = delete;
  PendingTraces& operator=(const PendingTraces&) = delete;
  // Writes the kept traces in the order kept (a failing one is logged and
  // skipped), then lets the requests waiting for them go.
  void run();

 private:
  friend void after_reply(std::function<void()> trace);
  std::vector<std::function<void()>> traces_;
  std::optional<std::uint64_t> ticket_;
  PendingTraces* outer_;
};

// Keeps `trace` for the PendingTraces of this thread, or runs it at once
// when there is none.
void after_reply(std::function<void()> trace);
// Returns once the traces kept by every request before this call are written.
void wait_for_traces();
// The callers inside wait_for_traces() now (tests wait for them).
std::size_t traces_waiters();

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
  Guarded<std::set<std::string>> _seen_roots;
  // Memory directories extraction wrote to, waiting for the warm reflection
  // that runs before the extractor server is stopped.
  Guarded<std::set<std::string>> _dirty_dirs;
  // Windows whose extraction failed in the latest transcript extraction
  // (written by extraction, read right after by the backfill and the router).
  std::atomic<int> _last_extract_failed{0};
  // Windows whose reply stayed unusable after the repair in the latest
  // extraction that got that far; -1 until one did. Diagnostics only.
  std::atomic<int> _last_extract_unparseable{-1};
  // "backfill" while a session backfill runs, else "memory".
  std::atomic<PowerKind> _extract_power_kind{PowerKind::kMemory};

  explicit EngineState(std::string models_dir_arg) : models_dir(std::move(models_dir_arg)) {}

  void add_seen_root(const std::string& root) {
    _seen_roots.with([&](std::set<std::string>& s) { s.insert(root); });
  }
};

}  // namespace tamberlow::recall_daemon
