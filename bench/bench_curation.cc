// Latency of the curation ops agents call through the tool server.
//
// Project memories of 1,000, 5,000 or 10,000 entries with 384-dimension
// vectors, caches warm. Cases (targets in brackets):
//   SearchInProcess  search through the engine with the stand-in's hashing
//                    embedder bound, no HTTP [p95 <= 5 ms at 10k; <= 50 ms
//                    at 100k]
//   SearchSocket     the "search" op through a recall_daemon child that
//                    reaches the stand-in over HTTP [p95 <= 15 ms at 10k]
//   FeedbackPrefix   a "helpful" verdict naming its entry by an 8-character
//                    prefix: resolve, find and the current check share one
//                    read of each log [<= 50 ms at 10k]
//   RememberPinned   a new pinned fact ingested into 5,000 entries [<= 60 ms]
//   ListSocket       the "list" op of 10,000 entries over the socket [<= 100 ms]
// Each case reports p50 and p95 in milliseconds.
#include "bench/memory_project.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace tamberlow::bench::memory;

rd::MemoryEngine& hashing_engine() {
  static rd::MemoryEngine* engine = [] {
    auto* e = new rd::MemoryEngine;
    e->models._embedder.with([](rd::Embedder& f) { f = sm::hashing_embedder(); });
    return e;
  }();
  return *engine;
}

void BM_SearchInProcess(benchmark::State& state) {
  Project& p = project(static_cast<int>(state.range(0)));
  rd::MemoryEngine& engine = hashing_engine();
  engine.search("bench", p.root, p.queries[0]);
  time_queries(state, p, [&](const std::string& q) { benchmark::DoNotOptimize(engine.search("bench", p.root, q)); });
}
BENCHMARK(BM_SearchInProcess)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_SearchSocket(benchmark::State& state) {
  Project& p = project(static_cast<int>(state.range(0)));
  Daemon d(RECALL_DAEMON_BIN, p.root);
  auto search = [&](const std::string& q) {
    const Json reply = d.call(Json{{"op", "search"}, {"ws", "bench"}, {"root", p.root}, {"query", q}});
    if (!reply.contains("entries") || reply.contains("error")) throw std::runtime_error("search failed: " + reply.dump());
  };
  for (std::size_t k = 0; k < 8; ++k) search(p.queries[k]);
  time_queries(state, p, search);
}
BENCHMARK(BM_SearchSocket)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_FeedbackPrefix(benchmark::State& state) {
  Project& p = project(static_cast<int>(state.range(0)));
  std::vector<std::string> prefixes;
  for (const ev::Record& r : ev::load_entries(ev::jsonl_path(ev::project_memory_dir(p.root)))) {
    prefixes.push_back((*r)["id"].get<std::string>().substr(0, 8));
  }
  rd::MemoryEngine engine;
  Times t;
  std::size_t i = 0;
  for (auto _ : state) {
    // Spread over the log, so the entry named is seldom the first one read.
    const std::string& prefix = prefixes[(i++ * 7919) % prefixes.size()];
    timed(t, [&] {
      const Json reply = engine.feedback("bench", p.root, prefix, "helpful");
      if (reply.value("ok", false) != true) throw std::runtime_error("feedback failed: " + reply.dump());
    });
  }
  t.report(state);
}
BENCHMARK(BM_FeedbackPrefix)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_RememberPinned(benchmark::State& state) {
  Project& p = project(static_cast<int>(state.range(0)));
  rd::MemoryEngine& engine = hashing_engine();
  // Words of random letters: a new fact must not pass for a duplicate of
  // one of the project's entries, which share one vocabulary.
  std::mt19937 rng(7);
  auto word = [&rng] {
    std::string w(7, 'a');
    for (char& c : w) c = static_cast<char>('a' + rng() % 26);
    return w;
  };
  Times t;
  for (auto _ : state) {
    rd::RememberFact fact;
    std::string text = "Remembered:";
    for (int k = 0; k < 14; ++k) text += " " + word();
    fact.text = text;
    fact.pinned = true;
    timed(t, [&] {
      const Json stats = engine.remember("bench", p.root, fact);
      if (stats.value("added", 0) != 1) throw std::runtime_error("remember added nothing: " + stats.dump());
    });
  }
  t.report(state);
}
BENCHMARK(BM_RememberPinned)->Arg(5000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ListSocket(benchmark::State& state) {
  Project& p = project(static_cast<int>(state.range(0)));
  Daemon d(RECALL_DAEMON_BIN, p.root);
  const Json req = {{"op", "list"}, {"ws", "bench"}, {"root", p.root}};
  // Ten thousand entries are more than a tool client's 4 MB reply cap.
  constexpr std::size_t kReplyCap = std::size_t{1} << 28;
  Times t;
  for (auto _ : state) {
    timed(t, [&] {
      if (d.call(req, kReplyCap)["entries"].size() < static_cast<std::size_t>(state.range(0))) {
        throw std::runtime_error("list came back short");
      }
    });
  }
  t.report(state);
}
BENCHMARK(BM_ListSocket)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
