#include "engine/hooks/recall_daemon/common/pending_traces.h"

#include "engine/base/folder_pin.h"
#include "engine/base/log.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>

namespace tamberlow::recall_daemon {

namespace {

// The requests whose traces are still to be written, by ticket, with the
// folders those write in.
struct OpenTraces {
  std::mutex mu;
  std::condition_variable written;
  std::uint64_t issued = 0;
  std::map<std::uint64_t, FolderKeys> open;
  std::size_t waiters = 0;
};

OpenTraces& open_traces() {
  static auto* t = new OpenTraces;  // never destroyed: detached threads use it
  return *t;
}

// The keys whose work after traces runs now, and those given again meanwhile.
struct RunningWork {
  std::mutex mu;
  std::set<std::string> running, again;
};

RunningWork& running_work() {
  static auto* w = new RunningWork;  // never destroyed: detached threads use it
  return *w;
}

std::atomic<const TraceSeam*> g_seam{nullptr};

void at_seam(TraceStep step, const FolderKeys& folders) {
  if (const TraceSeam* seam = g_seam.load()) (*seam)(step, folders);
}

thread_local PendingTraces* t_pending = nullptr;

// Runs `work`, logging what it throws as `what`.
void run_logged(const std::function<void()>& work, std::string_view what) {
  try {
    work();
  } catch (const std::exception& e) {
    base::logf("cannot {}: {}", what, e.what());
  } catch (...) {
    base::logf("cannot {}: unknown failure", what);
  }
}

// `work` beneath the pins in force now, as every other step of its request
// was: never in a folder exchanged for them since, and without reaching them
// again from the root.
std::function<void()> beneath_pins(std::function<void()> work) {
  return [pins = base::pins_to_lend(), work = std::move(work)] {
    const base::LentPins in_folders(pins);
    work();
  };
}

bool share_a_folder(const FolderKeys& a, const FolderKeys& b) {
  return std::any_of(a.begin(), a.end(),
                     [&](const std::string& k) { return std::find(b.begin(), b.end(), k) != b.end(); });
}

// Whether a trace kept by ticket `arrived` or before, in one of `folders`
// (any for null), is still open, the tickets in `own` aside.
bool held_back(const OpenTraces& t, std::uint64_t arrived, const std::vector<std::uint64_t>& own,
               const FolderKeys* folders) {
  for (const auto& [ticket, written] : t.open) {
    if (ticket > arrived) return false;
    if (std::find(own.begin(), own.end(), ticket) != own.end()) continue;
    if (folders == nullptr || share_a_folder(written, *folders)) return true;
  }
  return false;
}

}  // namespace

PendingTraces::PendingTraces() : outer_(t_pending) { t_pending = this; }

PendingTraces::~PendingTraces() {
  drop();
  t_pending = outer_;
}

void PendingTraces::run() {
  std::vector<std::function<void()>> traces = std::move(traces_);
  traces_.clear();
  if (!traces.empty()) at_seam(TraceStep::kWrite, folders_);
  for (const std::function<void()>& trace : traces) run_logged(trace, "record a trace");
  written_ = true;
  let_waiters_go();
}

void PendingTraces::drop() {
  traces_.clear();
  std::erase_if(after_, [](const After& a) { return !a.whatever_reply; });
  let_waiters_go();
}

void PendingTraces::let_waiters_go() {
  if (!ticket_) return;
  OpenTraces& t = open_traces();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    t.open.erase(*ticket_);
  }
  ticket_.reset();
  t.written.notify_all();
}

void PendingTraces::finish() {
  std::vector<After> after = std::move(after_);
  after_.clear();
  if (!written_) std::erase_if(after, [](const After& a) { return !a.whatever_reply; });
  if (after.empty()) return;
  if (written_) at_seam(TraceStep::kAfter, folders_);
  RunningWork& w = running_work();
  for (const After& a : after) {
    {
      std::lock_guard<std::mutex> lock(w.mu);
      if (!w.running.insert(a.key).second) {
        w.again.insert(a.key);
        continue;
      }
    }
    for (;;) {
      run_logged(a.work, "take in what a trace wrote");
      std::lock_guard<std::mutex> lock(w.mu);
      if (w.again.erase(a.key) == 0) {
        w.running.erase(a.key);
        break;
      }
    }
  }
}

void after_reply(FolderKeys folders, std::function<void()> trace) {
  PendingTraces* pending = t_pending;
  if (pending == nullptr) return trace();
  {
    OpenTraces& t = open_traces();
    std::lock_guard<std::mutex> lock(t.mu);
    if (!pending->ticket_) pending->ticket_ = ++t.issued;
    FolderKeys& open = t.open[*pending->ticket_];
    for (std::string& key : folders) {
      if (std::find(open.begin(), open.end(), key) != open.end()) continue;
      open.push_back(key);
      pending->folders_.push_back(std::move(key));
    }
  }
  pending->traces_.push_back(beneath_pins(std::move(trace)));
}

void after_traces(std::string key, std::function<void()> work) {
  PendingTraces* pending = t_pending;
  if (pending == nullptr) return work();
  pending->after_.push_back({std::move(key), beneath_pins(std::move(work))});
}

void after_request(std::string key, std::function<void()> work) {
  PendingTraces* pending = t_pending;
  if (pending == nullptr) return work();
  pending->after_.push_back({std::move(key), beneath_pins(std::move(work)), true});
}

void wait_for_traces(const FolderKeys* folders) {
  std::vector<std::uint64_t> own;
  for (const PendingTraces* p = t_pending; p != nullptr; p = p->outer_) {
    if (p->ticket_) own.push_back(*p->ticket_);
  }
  OpenTraces& t = open_traces();
  std::unique_lock<std::mutex> lock(t.mu);
  const std::uint64_t arrived = t.issued;
  if (!held_back(t, arrived, own, folders)) return;
  ++t.waiters;
  lock.unlock();
  at_seam(TraceStep::kWait, folders != nullptr ? *folders : FolderKeys{});
  lock.lock();
  t.written.wait(lock, [&] { return !held_back(t, arrived, own, folders); });
  --t.waiters;
}

std::size_t traces_waiters() {
  OpenTraces& t = open_traces();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.waiters;
}

void set_trace_seam_for_testing(TraceSeam seam) {
  // The one it replaces is left as it is: a request thread may still hold it.
  g_seam.store(seam ? new TraceSeam(std::move(seam)) : nullptr);
}

}  // namespace tamberlow::recall_daemon
