/*
 * Puts off a request's side writes until its reply is out, and in debug builds checks that a
 * thread holds at most one engine lock. Each thread points at its innermost PendingTraces, where
 * after_reply() keeps work under a ticket from a process-wide set; run() does the work and removes
 * the ticket, and wait_for_traces() blocks on the tickets issued before it. The lock check rests
 * on a per-thread mark that EngineLock sets and clears, so release builds check nothing.
 */
#include "engine/hooks/recall_daemon/engine_state.h"

#include "engine/base/log.h"

#include <cstdlib>

namespace tamberlow::recall_daemon {

namespace {

#ifndef NDEBUG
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

namespace {

// Tickets of the requests whose traces are still to be written.
struct OpenTraces {
  std::mutex mu;
  std::condition_variable written;
  std::uint64_t issued = 0;
  // Ordered, so the first element is the oldest request still unwritten.
  std::set<std::uint64_t> open;
  std::size_t waiters = 0;
};

OpenTraces& open_traces() {
  static auto* t = new OpenTraces;  // never destroyed: detached threads use it
  return *t;
}

thread_local PendingTraces* t_pending = nullptr;

}  // namespace

PendingTraces::PendingTraces() : outer_(t_pending) { t_pending = this; }

PendingTraces::~PendingTraces() {
  run();
  t_pending = outer_;
}

void PendingTraces::run() {
  std::vector<std::function<void()>> traces = std::move(traces_);
  traces_.clear();
  for (const std::function<void()>& trace : traces) {
    try {
      trace();
    } catch (const std::exception& e) {
      base::logf("cannot record a trace: {}", e.what());
    } catch (...) {
      base::logf("cannot record a trace: unknown failure");
    }
  }
  // No ticket when nothing was kept, or when an earlier run() gave it back, so the destructor's
  // call after an explicit run() ends here.
  if (!ticket_) return;
  OpenTraces& t = open_traces();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    t.open.erase(*ticket_);
  }
  ticket_.reset();
  t.written.notify_all();
}

void after_reply(std::function<void()> trace) {
  PendingTraces* pending = t_pending;
  if (pending == nullptr) return trace();
  // The ticket is drawn at the first trace, not at construction: a request that keeps none holds
  // nobody up.
  if (!pending->ticket_) {
    OpenTraces& t = open_traces();
    std::lock_guard<std::mutex> lock(t.mu);
    pending->ticket_ = ++t.issued;
    t.open.insert(*pending->ticket_);
  }
  pending->traces_.push_back(std::move(trace));
}

void wait_for_traces() {
  OpenTraces& t = open_traces();
  std::unique_lock<std::mutex> lock(t.mu);
  const std::uint64_t arrived = t.issued;
  ++t.waiters;
  // Later tickets don't prolong the wait: with 5 issued and {3, 6} open, it ends once 3 is erased,
  // as 6 > 5. A thread must not call this with its own ticket open, since only its own run() would
  // erase it.
  t.written.wait(lock, [&] { return t.open.empty() || *t.open.begin() > arrived; });
  --t.waiters;
}

std::size_t traces_waiters() {
  OpenTraces& t = open_traces();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.waiters;
}

std::string_view power_kind_name(PowerKind kind) { return kind == PowerKind::kBackfill ? "backfill" : "memory"; }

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
  // Checked before the mutex is touched, so taking the same lock twice aborts with a message
  // instead of deadlocking.
  check_free("taken");
  mu_.lock();
#ifndef NDEBUG
  t_held = id_;
#endif
}

bool EngineLock::try_lock() {
  check_free("tried");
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
  if (t_held != EngineLockId::kNone && t_held != allowed) {
    lock_rule_broken(std::string(engine_lock_name(t_held)) + " held across " + std::string(where));
  }
#endif
}

}  // namespace tamberlow::recall_daemon
