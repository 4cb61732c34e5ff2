#include "engine/hooks/recall_daemon/corpus/vector_making.h"

#include "engine/base/env.h"
#include "engine/base/held_folder.h"
#include "engine/base/log.h"
#include "engine/base/time.h"
#include "engine/base/vector_direction.h"
#include "engine/hooks/_model_runtime/call_gate.h"
#include "engine/hooks/_model_runtime/embed_faults.h"
#include "engine/hooks/_model_runtime/model_runtime.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace tamberlow::recall_daemon {

namespace ec = embedding_cache;

namespace {

double seconds_since(double t) { return base::monotonic() - t; }

// The width of the first vector made, in list order; 0 when none is.
std::size_t first_width(const std::vector<std::optional<Embedding>>& vecs) {
  for (const std::optional<Embedding>& v : vecs) {
    if (v) return v->size();
  }
  return 0;
}

// Says, from within a catch, why a making failed on a thread of its own,
// where nothing above it would catch the fault.
void log_fault() {
  try {
    throw;
  } catch (const std::exception& e) {
    base::logf("making the vectors of stored memories failed: {} — they are made again at a later retrieval",
               e.what());
  } catch (...) {
    base::logf("making the vectors of stored memories failed — they are made again at a later retrieval");
  }
}

}  // namespace

double vector_wait_sec() { return base::stretched_seconds(VECTOR_WAIT_VAR, VECTOR_WAIT_SEC, VECTOR_WAIT_CAP_SEC); }

VectorMaking::VectorMaking(Plan plan) : plan_(std::move(plan)), begun_(base::monotonic()), last_keep_(begun_) {
  made_.at = plan_.missing;
  made_.vecs.resize(made_.at.size());
  cuts_.resize(made_.at.size());
}

void VectorMaking::run() {
  // Ended however run() leaves: its claims released, its waiters woken.
  struct Ends {
    VectorMaking* m;
    ~Ends() { m->end(); }
  } ends{this};
  const std::size_t missing = plan_.missing.size();
  make(0, missing);
  const std::vector<std::size_t> again = again_after_missing();
  if (!again.empty()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      made_.at.insert(made_.at.end(), again.begin(), again.end());
      made_.vecs.resize(made_.at.size());
      cuts_.resize(made_.at.size());
    }
    make(missing, missing + again.size());
  }
  // Kept first, released after: another request of these folders finds
  // them in the caches rather than making them again.
  keep_made(true);
}

void VectorMaking::end() {
  plan_.claims.reset();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  ended_cv_.notify_all();
}

void VectorMaking::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
}

bool VectorMaking::wait(double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  return ended_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return ended_; });
}

VectorMaking::Made VectorMaking::made() {
  std::lock_guard<std::mutex> lock(mu_);
  Made out;
  if (ended_) {
    out = std::move(made_);
    made_ = Made();
  } else {
    out.at = made_.at;
    out.vecs = made_.vecs;
  }
  out.width = first_width(out.vecs);
  return out;
}

VectorMaking::Progress VectorMaking::progress() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {plan_.pace.url, got_, made_.at.size(), seconds_since(begun_)};
}

// The cached vectors to make again once the missing ones are made: those
// of another width than the new ones, and the longer ones among the rest.
std::vector<std::size_t> VectorMaking::again_after_missing() {
  std::size_t width = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return {};
    width = first_width(made_.vecs);
    again_width_ = width;
  }
  std::vector<std::size_t> again;
  auto longer = plan_.longer.begin();
  for (std::size_t i = 0; i < plan_.cached_width.size(); ++i) {
    const bool is_longer = longer != plan_.longer.end() && *longer == i;
    if (is_longer) ++longer;
    const std::size_t w = plan_.cached_width[i];
    if (w == 0) continue;
    if (width != 0 && w != width) {
      if (plan_.claims == nullptr || plan_.claims->makes(plan_.keys->dir[i])) again.push_back(i);
    } else if (is_longer) {
      again.push_back(i);
    }
  }
  return again;
}

void VectorMaking::make(std::size_t from, std::size_t to) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    next_ = from;
    workers_ = 1;
  }
  // The other threads end before this returns, also when it throws: then
  // they take no further call.
  struct JoinHelpers {
    VectorMaking* m;
    ~JoinHelpers() {
      if (std::uncaught_exceptions() > 0) m->stop();
      std::vector<std::thread> helpers;
      {
        std::lock_guard<std::mutex> lock(m->mu_);
        helpers.swap(m->helpers_);
      }
      for (std::thread& t : helpers) t.join();
    }
  } join{this};
  work(to, true);
}

std::optional<VectorMaking::Call> VectorMaking::next_call(std::size_t to) {
  // Read before the lock: the gate has a lock of its own.
  const std::size_t room = plan_.pace.call_bytes();
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_ || next_ >= to) return std::nullopt;
  const std::size_t from = next_;
  std::size_t end = from;
  std::size_t bytes = 0;
  while (end < to && end - from < EMB_CHUNK) {
    const std::size_t size = base::get_str(*plan_.entries[made_.at[end]], "text").size();
    if (end > from && bytes + size > room) break;
    bytes += size;
    ++end;
  }
  next_ = end;
  return Call{from, end};
}

// Takes calls until none is left; `lead` on the thread that runs the
// making, which starts the others. `made_.at` changes only between two
// phases, when no call is under way, so the calls read it without the lock.
void VectorMaking::work(std::size_t to, bool lead) {
  // Memories long enough to go one to a call are bulk work all the same.
  const model_runtime::BulkWork bulk;
  for (;;) {
    if (lead) add_helpers(to);
    const std::optional<Call> call = next_call(to);
    if (!call) return;
    std::vector<std::string> texts;
    texts.reserve(call->to - call->from);
    for (std::size_t k = call->from; k < call->to; ++k) {
      texts.push_back(model_runtime::_e5_passage(base::get_str(*plan_.entries[made_.at[k]], "text")));
    }
    std::optional<std::vector<Embedding>> got = plan_.embedder(texts);
    // Which of them the embedder sent cut to what its server takes, and
    // whether its server answered.
    finish_call(*call, std::move(got), model_runtime::cut_tokens_of_last_embed(texts),
                model_runtime::last_embed_answer(texts));
  }
}

// More threads taking calls, up to the calls the pace lets be under way at
// once: the server's slots show at its first answer, if not before.
void VectorMaking::add_helpers(std::size_t to) {
  const std::size_t lanes = plan_.pace.lanes();
  std::lock_guard<std::mutex> lock(mu_);
  while (workers_ < lanes && !stopped_ && next_ < to) {
    try {
      helpers_.emplace_back([this, to] {
        try {
          work(to, false);
        } catch (...) {
          stop();  // the making ends with the calls under way
          log_fault();
        }
      });
    } catch (const std::system_error&) {
      return;  // no thread to spare: fewer calls at once
    }
    ++workers_;
  }
}

void VectorMaking::finish_call(const Call& call, std::optional<std::vector<Embedding>> got,
                               const std::vector<std::optional<long long>>& cut,
                               const model_runtime::EmbedAnswer& answer) {
  const std::size_t n = call.to - call.from;
  // A server that answered each text of the call without a vector (a
  // refusal, a broken vector, a body that is no reply) answered: those
  // texts are left out, and the making goes on with the others.
  if (!got && answer.answered) got.emplace(n);
  const bool answered = got && !got->empty() && got->size() == n;
  // A call that taught only that its server gives no usable vector at all
  // ends the making: every call left would be answered so.
  const bool useless = answered && answer.new_faults > 0 &&
                       std::all_of(got->begin(), got->end(), [](const Embedding& v) { return v.empty(); }) &&
                       model_runtime::unusable_embedder(plan_.pace.url).has_value();
  if (!answered) {
    base::logf("embed batch failed ({} texts) — retrying next retrieval", n);
    std::fflush(stderr);
  }
  std::size_t refused = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A server that gave no answer would keep the making waiting on each
    // call left; one that answered wrongly may answer the next call right,
    // unless it has shown it gives no usable vector at all.
    if (!got || useless) stopped_ = true;
    if (answered) {
      for (std::size_t k = 0; k < n; ++k) {
        Embedding& v = (*got)[k];
        const std::size_t at = made_.at[call.from + k];
        if (v.empty() || !base::has_direction(std::span<const float>(v))) {
          // A vector of zeros is no vector: kept, it would be like nothing.
          ++refused;
        } else if (call.from + k >= plan_.missing.size() && plan_.cached_width[at] != v.size() &&
                   (again_width_ == 0 || plan_.cached_width[at] == again_width_)) {
          // A longer one of another width than its cached vector: the
          // cached one serves on, as vectors of two widths never meet.
        } else {
          made_.vecs[call.from + k] = std::move(v);
          if (k < cut.size()) cuts_[call.from + k] = cut[k];
          ++got_;
        }
      }
    }
    answered_.emplace(call.from, call.to);
    for (auto it = answered_.find(done_); it != answered_.end(); it = answered_.find(done_)) {
      done_ = it->second;
      answered_.erase(it);
    }
  }
  // A text its server failed before is asked again on its own at each
  // making: only the news is said.
  const std::size_t told = answer.answered ? answer.new_faults : refused;
  if (told > 0) {
    base::logf("the embed server gave no vector for {} of {} texts — they are ranked without one until a later "
               "retrieval gets theirs",
               told, n);
  }
  keep_made(false);
}

// Appends the vectors answered since the last append to their folders'
// caches of the model, one append per folder, each marked with the tokens
// of its text it was made from when that text was cut, when KEEP_EVERY_SEC
// passed since (or, with `all`, now). A cache that cannot be written costs
// only the saving: the vectors are still made, and a later request makes
// them again.
void VectorMaking::keep_made(bool all) {
  std::lock_guard<std::mutex> keeping(keep_mu_);
  struct Fresh {
    std::string_view dir;
    ec::IdVecs id_vecs;
    ec::CutMarks cuts;
  };
  std::vector<Fresh> fresh;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (kept_ == done_ || (!all && seconds_since(last_keep_) < KEEP_EVERY_SEC)) return;
    const EntryKeys& keys = *plan_.keys;
    for (std::size_t k = kept_; k < done_; ++k) {
      const std::size_t i = made_.at[k];
      if (!made_.vecs[k] || keys.dir[i].empty() || keys.id[i].empty()) continue;
      auto it = std::find_if(fresh.begin(), fresh.end(), [&](const Fresh& f) { return f.dir == keys.dir[i]; });
      if (it == fresh.end()) it = fresh.insert(fresh.end(), Fresh{keys.dir[i], {}, {}});
      it->id_vecs.emplace_back(std::string(keys.id[i]), std::vector<double>(made_.vecs[k]->begin(), made_.vecs[k]->end()));
      if (cuts_[k]) it->cuts.emplace_back(std::string(keys.id[i]), *cuts_[k]);
    }
    kept_ = done_;
    last_keep_ = base::monotonic();
  }
  for (const auto& [dir, id_vecs, cuts] : fresh) {
    try {
      ec::_append_embed_vectors(std::string(dir), id_vecs, plan_.model, cuts);
    } catch (const ec::EmbedCacheError&) {
    } catch (const std::system_error& e) {  // its lock refused (a read-only folder, root's lock file), said once
      // A rule's refusal (a folder replaced under a read) was said where it
      // was met.
      const std::optional<base::StateFolderProblem>& refusal = base::last_refusal();
      if (!refusal || refusal->use_only() || refusal->what != e.what()) {
        base::log_once("the vectors of memories are not kept: " + std::string(e.what()));
      }
    }
  }
}

VectorMakers::~VectorMakers() {
  stop_all();
  std::vector<Running> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(running_);
  }
  for (Running& r : all) r.thread.join();
}

void VectorMakers::stop_all() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  for (Running& r : running_) {
    if (r.making) r.making->stop();
  }
}

bool VectorMakers::join_all(double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, seconds));
  std::vector<Running> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(running_);
  }
  bool ended = true;
  for (Running& r : all) {
    const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
    if (r.making == nullptr || r.making->wait(std::max(0.0, left))) {
      r.thread.join();
    } else {
      r.thread.detach();
      ended = false;
    }
  }
  return ended;
}

void VectorMakers::let_go(const VectorMaking* making) {
  std::shared_ptr<VectorMaking> last;
  std::lock_guard<std::mutex> lock(mu_);
  for (Running& r : running_) {
    if (r.making.get() != making) continue;
    r.last = making->progress();
    last.swap(r.making);  // freed after the lock, when its thread's is the last hold
  }
}

void VectorMakers::reap_over() {
  std::vector<Running> over;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->over->load()) {
        over.push_back(std::move(*it));
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Running& r : over) r.thread.join();  // their making ended: at once
}

void VectorMakers::start(const std::shared_ptr<VectorMaking>& making) {
  reap_over();
  auto over = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) {
      making->stop();
    } else {
      try {
        // Listed before it runs, so the destructor always finds it.
        Running& r = running_.emplace_back();
        r.making = making;
        r.over = over;
        r.thread = std::thread([this, held = making, over]() mutable {
          try {
            held->run();
          } catch (...) {
            log_fault();
          }
          // What it made and holds is freed before the hook hands memory
          // back.
          let_go(held.get());
          held.reset();
          if (ended_hook_) ended_hook_();
          over->store(true);
        });
        return;
      } catch (const std::system_error&) {
        running_.pop_back();
      }
    }
  }
  // No thread to spare: the request makes them itself. Stopped: it ends at
  // once, with no call.
  making->run();
  if (ended_hook_) ended_hook_();
}

std::vector<VectorMaking::Progress> VectorMakers::under_way() {
  reap_over();
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<VectorMaking::Progress> out;
  for (const Running& r : running_) {
    if (!r.over->load()) out.push_back(r.making ? r.making->progress() : r.last);
  }
  return out;
}

}  // namespace tamberlow::recall_daemon
