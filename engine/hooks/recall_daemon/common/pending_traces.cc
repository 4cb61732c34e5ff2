#include "engine/hooks/recall_daemon/common/pending_traces.h"

#include "engine/base/folder_pin.h"
#include "engine/base/log.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>

namespace tamberlow::recall_daemon {

namespace {

// Tickets of the requests whose traces are still to be written.
struct OpenTraces {
  std::mutex mu;
  std::condition_variable written;
  std::uint64_t issued = 0;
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
  if (!pending->ticket_) {
    OpenTraces& t = open_traces();
    std::lock_guard<std::mutex> lock(t.mu);
    pending->ticket_ = ++t.issued;
    t.open.insert(*pending->ticket_);
  }
  // Written in the folders its request held (the pins in force now), as
  // every other step of the request was: never in a folder exchanged for
  // them since, and without reaching them again from the root.
  pending->traces_.push_back([pins = base::pins_to_lend(), trace = std::move(trace)] {
    const base::LentPins in_folders(pins);
    trace();
  });
}

void wait_for_traces() {
  OpenTraces& t = open_traces();
  std::unique_lock<std::mutex> lock(t.mu);
  const std::uint64_t arrived = t.issued;
  ++t.waiters;
  t.written.wait(lock, [&] { return t.open.empty() || *t.open.begin() > arrived; });
  --t.waiters;
}

std::size_t traces_waiters() {
  OpenTraces& t = open_traces();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.waiters;
}

}  // namespace tamberlow::recall_daemon
