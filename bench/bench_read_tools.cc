// Latency of the read tools "briefing", "get" and "related".
//
// Project memories of 1,000 or 10,000 current entries (2 % pinned, 5 %
// "avoid" warnings, a tenth created in the last 14 days), caches warm.
// Cases (targets in brackets):
//   BriefingInProcess  the engine's briefing, its use, co-use and ring
//                      appends included [p95 <= 3 ms at 10k]
//   BriefingSocket     the "briefing" op through a recall_daemon child
//                      [p95 <= 8 ms at 10k]
//   GetExact, GetPrefix  get_entry by full id and by 8-character prefix on a
//                      log of 10,000 entries and 20,000 side records
//                      [<= 1.3 x LoadEntries, one read of that log]
//   RelatedWarm        related at 10k entries and a 40,000-edge graph
//                      [p95 <= 5 ms]
// Each case reports p50 and p95 in milliseconds.
#include "bench/memory_project.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace tamberlow::bench::memory;
namespace rw = tamberlow::relation_web;
namespace sc = tamberlow::scoring;

struct ReadProject {
  tamberlow::testing::TempDir dir;
  std::string root;
  std::vector<std::string> ids;
  std::vector<std::string> queries;  // each names two graph entities
};

// `n` entries, `side` side records (salience, pin and use records spread
// over the entries) and `edges` relation edges between 2,000 entities.
ReadProject& read_project(int n, int side, int edges) {
  static std::map<std::tuple<int, int, int>, std::unique_ptr<ReadProject>> made;
  auto& slot = made[{n, side, edges}];
  if (slot) return *slot;
  (void)data_root();
  slot = std::make_unique<ReadProject>();
  slot->root = slot->dir.path();
  std::mt19937 rng(7 + n);
  const std::vector<std::string> words = vocabulary();
  const std::string mem_dir = ev::project_memory_dir(slot->root);
  const std::string jp = ev::jsonl_path(mem_dir);
  const std::string recent = sc::_iso_days_ago(sc::_now_dt(), 3).substr(0, 19) + "+00:00";
  const std::string old = sc::_iso_days_ago(sc::_now_dt(), 60).substr(0, 19) + "+00:00";
  for (int i = 0; i < n; ++i) {
    ev::NewEntryOptions o;
    o.salience = (rng() % 100) / 100.0;
    o.pinned = i % 50 == 0;
    Json e = ev::new_entry(sentence(rng, words, 12 + static_cast<int>(rng() % 10)), "semantic", o);
    if (i % 20 == 1) e["polarity"] = "avoid";
    e["created_at"] = i % 10 == 3 ? recent : old;
    e["valid_from"] = e["created_at"];
    if (!ev::append_entry(jp, e)) throw std::runtime_error("cannot write the entries log");
    slot->ids.push_back(e["id"].get<std::string>());
  }
  for (int k = 0; k < side; ++k) {
    const std::string& id = slot->ids[rng() % slot->ids.size()];
    if (k % 2 == 0) {
      ev::append_salience(jp, id, (rng() % 100) / 100.0);
    } else {
      ev::append_flag(jp, id, "helpful_count", static_cast<int>(rng() % 5));
    }
  }
  std::string graph;
  for (int k = 0; k < edges; ++k) {
    rw::EdgeOptions eo;
    eo.fact_id = slot->ids[rng() % slot->ids.size()];
    graph += tamberlow::base::dump_spaced(rw::new_edge("entity" + std::to_string(rng() % 2000), "uses",
                                                      "entity" + std::to_string(rng() % 2000), eo),
                                         tamberlow::base::NonAscii::kKeep) +
             "\n";
  }
  if (edges > 0 && !tamberlow::base::atomic_write(rw::graph_path(mem_dir), graph)) {
    throw std::runtime_error("cannot write the graph");
  }
  for (int q = 0; q < 64; ++q) {
    slot->queries.push_back("how does entity" + std::to_string(rng() % 2000) + " talk to entity" +
                            std::to_string(rng() % 2000));
  }
  return *slot;
}

void BM_BriefingInProcess(benchmark::State& state) {
  ReadProject& p = read_project(static_cast<int>(state.range(0)), 0, 0);
  rd::MemoryEngine engine;
  engine.briefing("bench", p.root);
  Times t;
  for (auto _ : state) {
    timed(t, [&] {
      const Json reply = engine.briefing("bench", p.root);
      if (reply.value("n", 0) == 0) throw std::runtime_error("empty briefing");
    });
  }
  t.report(state);
}
BENCHMARK(BM_BriefingInProcess)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BriefingSocket(benchmark::State& state) {
  ReadProject& p = read_project(static_cast<int>(state.range(0)), 0, 0);
  Daemon d(RECALL_DAEMON_BIN, p.root);
  auto brief = [&] {
    const Json reply = d.call(Json{{"op", "briefing"}, {"ws", "bench"}, {"root", p.root}});
    if (reply.value("n", 0) == 0) throw std::runtime_error("briefing failed: " + reply.dump());
  };
  brief();
  Times t;
  for (auto _ : state) timed(t, brief);
  t.report(state);
}
BENCHMARK(BM_BriefingSocket)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_LoadEntries(benchmark::State& state) {
  ReadProject& p = read_project(10000, 20000, 0);
  const std::string jp = ev::jsonl_path(ev::project_memory_dir(p.root));
  Times t;
  for (auto _ : state) timed(t, [&] { benchmark::DoNotOptimize(ev::load_entries(jp)); });
  t.report(state);
}
BENCHMARK(BM_LoadEntries)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void get_case(benchmark::State& state, std::size_t chars) {
  ReadProject& p = read_project(10000, 20000, 0);
  rd::MemoryEngine engine;
  Times t;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string id = p.ids[(i++ * 7919) % p.ids.size()].substr(0, chars);
    timed(t, [&] {
      const Json reply = engine.get_entry("bench", p.root, id);
      if (reply.contains("error")) throw std::runtime_error("get failed: " + reply.dump());
    });
  }
  t.report(state);
}
void BM_GetExact(benchmark::State& state) { get_case(state, std::string::npos); }
void BM_GetPrefix(benchmark::State& state) { get_case(state, 8); }
BENCHMARK(BM_GetExact)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_GetPrefix)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_RelatedWarm(benchmark::State& state) {
  ReadProject& p = read_project(10000, 0, 40000);
  rd::MemoryEngine engine;
  engine.related("bench", p.root, p.queries[0]);
  Times t;
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const std::string& q = p.queries[i++ % p.queries.size()];
    timed(t, [&] { found += engine.related("bench", p.root, q)["n"].get<std::size_t>(); });
  }
  state.counters["entries_per_call"] = static_cast<double>(found) / static_cast<double>(std::max<std::size_t>(i, 1));
  t.report(state);
}
BENCHMARK(BM_RelatedWarm)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
