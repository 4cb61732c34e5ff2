// Hard erase and usage statistics over a large project memory: 10,000
// entries with side records, 100,000 use lines, 40,000 graph edges, 10,000
// co-use rows and 384-dimension vectors.
//
//   EraseSocket   "erase" of one entry per iteration over the daemon socket
//                 (target <= 250 ms). While it runs, one thread per file
//                 appends to the entries log, the uses file, the co-use file
//                 and the graph file as ingestion and retrieval do, and the
//                 longest wait of any such append is the longest hold of that
//                 file's lock (target <= 60 ms): lock_<file>_ms.
//   RemoveVector  the embedding cache's removal of one vector, which holds
//                 the cache's directory lock throughout.
//   StatsSocket   "stats" over the socket, 30 days (target <= 150 ms).
//
// The daemon's router, connection handling and engine run in this process
// (the accept loop on a thread of its own), so its path locks are the ones
// the appending threads take.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/time.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/_socket_shim/socket_shim.h"
#include "engine/hooks/recall_daemon/daemon/server.h"
#include "engine/hooks/recall_daemon/memory_engine.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_relation_web/relation_web.h"
#include "engine/testing/testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rd = tamberlow::recall_daemon;
namespace ev = tamberlow::entry_vault;
namespace ec = tamberlow::embedding_cache;
namespace rw = tamberlow::relation_web;
namespace ss = tamberlow::socket_shim;
namespace base = tamberlow::base;
using base::Json;
using Clock = std::chrono::steady_clock;

// kEntries is also the modulus for drawing random ids, so the id list must hold that many before
// the use, edge and co-use lines are built.
constexpr int kEntries = 10000;
constexpr int kUses = 100000;
constexpr int kEdges = 40000;
constexpr int kCoRows = 10000;
constexpr int kDim = 384;

const std::string& data_root = tamberlow::testing::process_data_root();

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The trailing newline lets store() join records by plain concatenation, one JSON record per line.
std::string line(const Json& rec) { return base::dump_spaced(rec, base::NonAscii::kKeep) + "\n"; }

// State shared by the three benchmarks. next_erase runs on from one benchmark to the next, so an
// id consumed by the socket erase is not handed to the vector removal as well.
struct Store {
  tamberlow::testing::TempDir project;
  std::string dir, jp, sock;
  std::vector<std::string> ids;
  std::size_t next_erase = 0;
  std::unique_ptr<rd::MemoryEngine> engine;
};

// Builds everything on the first call and returns the same Store afterwards, so callers fetch it
// before their timed loop. The Store is deliberately not deleted: the detached accept thread uses
// its engine until the process ends.
Store& store() {
  static Store* s = [] {
    auto* st = new Store;
    st->dir = ev::project_memory_dir(st->project.path());
    st->jp = ev::jsonl_path(st->dir);
    // The fixed seed repeats the same draws in each run. Adding or reordering an rng() call shifts
    // the data built after it.
    std::mt19937 rng(7);
    const std::string now = base::now_iso();
    std::string log, uses, graph, assoc;
    for (int i = 0; i < kEntries; ++i) {
      ev::NewEntryOptions o;
      o.salience = (rng() % 100) / 100.0;
      o.tags = Json::array({"tag" + std::to_string(rng() % 40)});
      o.provenance = Json{{"source", "bench"}, {"channel", "w"}};
      Json e = ev::new_entry("memory number " + std::to_string(i) + " about the build, the parser and module " +
                                 std::to_string(rng() % 300) + ", kept as a fact the agent should recall later",
                             "semantic", o);
      st->ids.push_back(e["id"].get<std::string>());
      log += line(e);
      // The reference holds only until the next push_back, so it is bound anew in each pass.
      const std::string& id = st->ids.back();
      // Side records follow their entry's line. Entry 0 gets all three kinds, entry 15 a salience
      // change and feedback, entry 1 none. Over 10,000 entries that makes 3,334 salience, 1,429
      // pin and 2,000 feedback lines.
      if (i % 3 == 0) log += line(Json{{"set_salience", id}, {"value", 0.6}, {"at", now}});
      if (i % 7 == 0) log += line(Json{{"pin", id}, {"value", true}, {"at", now}});
      if (i % 5 == 0) log += line(Json{{"feedback", id}, {"verdict", "helpful"}, {"at", now}});
    }
    for (int i = 0; i < kUses; ++i) {
      // Use times fall at random within the last 60 days, so about half are older than 30 days,
      // and the lines are not in time order.
      const double at = base::now_unix() - static_cast<double>(rng() % (60 * 86400));
      uses += line(Json{{"use", st->ids[rng() % kEntries]}, {"at", base::iso_from_unix(at, false)}});
    }
    for (int i = 0; i < kEdges; ++i) {
      // Each edge carries the id of a random entry, about four edges per entry on average.
      graph += line(rw::new_edge("entity" + std::to_string(rng() % 5000), "relates_to",
                                 "entity" + std::to_string(rng() % 5000),
                                 {st->ids[rng() % kEntries], Json{{"source", "bench"}}}));
    }
    for (int i = 0; i < kCoRows; ++i) {
      // The three ids are drawn independently, so a row may name the same entry twice.
      assoc += line(Json{{"co", Json::array({st->ids[rng() % kEntries], st->ids[rng() % kEntries],
                                             st->ids[rng() % kEntries]})},
                         {"at", now}});
    }
    if (!base::atomic_write(st->jp, log) || !base::atomic_write(ev::uses_path(st->jp), uses) ||
        !base::atomic_write(rw::graph_path(st->dir), graph) || !base::atomic_write(ev::assoc_path(st->dir), assoc)) {
      throw std::runtime_error("cannot write the store");
    }
    ec::IdVecs vecs;
    for (const std::string& id : st->ids) {
      std::vector<double> v(kDim);
      for (double& x : v) x = static_cast<double>(rng() % 1000) / 1000.0;
      vecs.emplace_back(id, std::move(v));
    }
    ec::_append_embed_vectors(st->dir, vecs);
    // Shuffled only after the files and vectors are written in creation order, so consecutive
    // removals hit entries scattered through the files instead of the oldest ones.
    std::shuffle(st->ids.begin(), st->ids.end(), rng);

    // The daemon in this process.
    st->sock = data_root + "/bench-erase.sock";
    st->engine = std::make_unique<rd::MemoryEngine>();
    // Listening starts before the thread does, so the warming call below does not depend on how
    // soon the thread reaches accept. The lambda's shared_ptr copy keeps the server alive after
    // this function returns.
    auto srv = std::make_shared<ss::TransportServer>(ss::listen(st->sock));
    rd::MemoryEngine* engine = st->engine.get();
    std::thread([srv, engine, sock = st->sock] {
      rd::accept_loop([&] { return ss::accept(*srv, sock); }, *engine);
    }).detach();
    // A warm daemon has the entries loaded.
    ss::call(st->sock, Json{{"op", "stats"}, {"root", st->project.path()}}, 60.0);
    return st;
  }();
  return *s;
}

struct Times {
  std::vector<double> ms;
  // Sorts the samples in place, so their original order is lost. With no samples it sets no
  // counters.
  void report(benchmark::State& state, const std::string& name) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    // Takes the sample at index q * n, rounded down and capped at the last one. With 20 samples
    // p50 is ms[10] and p95 is ms[19], which is also the maximum.
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    state.counters[name + "p50_ms"] = at(0.50);
    state.counters[name + "p95_ms"] = at(0.95);
    state.counters[name + "max_ms"] = ms.back();
  }
};

// Appends to one file in a loop until stopped, keeping the longest wait.
class Prober {
 public:
  Prober(std::string name, std::function<void(int)> append) : name_(std::move(name)), append_(std::move(append)) {}
  // Can be called again after stop(). The flag and n start over, but worst_ carries on, so it
  // covers all runs of this prober.
  void start() {
    stop_ = false;
    thread_ = std::thread([this] {
      for (int n = 0; !stop_.load(); ++n) {
        const Clock::time_point t = Clock::now();
        append_(n);
        // The measured time is the whole append, the wait for the lock plus the write itself. The
        // pause below is left out.
        worst_ = std::max(worst_, ms_since(t));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  // Lets an append in progress finish, then joins. The join must come before the next start(),
  // because assigning to a thread that is still joinable ends the process.
  void stop() {
    stop_ = true;
    thread_.join();
  }
  const std::string& name() const { return name_; }
  double worst() const { return worst_; }

 private:
  std::string name_;
  std::function<void(int)> append_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // A plain double, written by the probing thread, so read it only after stop() has joined that
  // thread.
  double worst_ = 0.0;
};

void BM_EraseSocket(benchmark::State& state) {
  Store& s = store();
  const std::string uses = ev::uses_path(s.jp);
  const std::string assoc = ev::assoc_path(s.dir);
  const std::string graph = rw::graph_path(s.dir);
  std::vector<std::unique_ptr<Prober>> probers;
  // The lambdas capture by reference, so the paths are declared before the probers and outlive
  // them. What they append stays in the shared store for later benchmarks.
  probers.push_back(std::make_unique<Prober>("entries", [&](int n) {
    ev::append_pin(s.jp, "probe-" + std::to_string(n));
  }));
  probers.push_back(std::make_unique<Prober>("uses", [&](int n) { ev::append_use(s.jp, "probe-" + std::to_string(n)); }));
  probers.push_back(std::make_unique<Prober>("assoc", [&](int n) {
    ev::append_assoc(assoc, {"probe-a" + std::to_string(n), "probe-b"});
  }));
  probers.push_back(std::make_unique<Prober>("graph", [&](int n) {
    rw::append_edge(graph, rw::new_edge("probe" + std::to_string(n), "r", "p"));
  }));
  Times t;
  for (auto _ : state) {
    const std::string id = s.ids.at(s.next_erase++);
    for (auto& p : probers) p->start();
    // The clock starts after the probers and is read before they stop, so the samples hold the
    // erase call alone. The benchmark's own iteration time also includes starting and joining the
    // threads.
    const Clock::time_point start = Clock::now();
    Json reply = ss::call(s.sock, Json{{"op", "erase"}, {"root", s.project.path()}, {"id", id}}, 60.0);
    t.ms.push_back(ms_since(start));
    for (auto& p : probers) p->stop();
    // Compares the whole reply, so an extra field counts as a failure too.
    if (reply != Json{{"ok", true}}) state.SkipWithError(("erase failed: " + reply.dump()).c_str());
  }
  t.report(state, "");
  for (auto& p : probers) state.counters["lock_" + p->name() + "_ms"] = p->worst();
}
// The count is fixed because each iteration uses up one entry. Real time is used since the work
// happens on the daemon's threads while this one waits.
BENCHMARK(BM_EraseSocket)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_RemoveVector(benchmark::State& state) {
  Store& s = store();
  Times t;
  for (auto _ : state) {
    const std::string id = s.ids.at(s.next_erase++);
    const Clock::time_point start = Clock::now();
    // Called directly, without the socket or any probers, so the sample is the cost of the removal
    // alone.
    ec::_remove_embed_vector(s.dir, id);
    t.ms.push_back(ms_since(start));
  }
  t.report(state, "");
}
BENCHMARK(BM_RemoveVector)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_StatsSocket(benchmark::State& state) {
  Store& s = store();
  Times t;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    Json reply = ss::call(s.sock, Json{{"op", "stats"}, {"root", s.project.path()}}, 60.0);
    t.ms.push_back(ms_since(start));
    // Checked after the sample is taken, so the check adds nothing to the reported times.
    if (!reply.contains("stats")) state.SkipWithError(("stats failed: " + reply.dump()).c_str());
  }
  t.report(state, "");
}
BENCHMARK(BM_StatsSocket)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
