// Retrieve latency, the figure that decides whether memory can sit on the
// road of every prompt (the prompt hook waits 2.0 s, and the user waits for
// the hook).
//
// A project memory of 1,000 or 10,000 entries with 384-dimension vectors,
// all caches warm unless the case says cold. Forms:
//   InProcess   the engine with its embedder and reranker bound to the
//               stand-in's own hashing and lexical scoring, no HTTP: the
//               engine's overhead alone (target p95 <= 5 ms at 10k).
//   Loopback    the same over HTTP to the stand-in model server on loopback.
//   Socket      the full round trip to a recall_daemon child (target p95
//               <= 15 ms at 10k), which reaches the stand-in over HTTP; also
//               the daemon's resident memory after warm-up (rss_mb, target
//               <= 100 MB at 10k) and after the run (rss_end_mb).
//   ColdFirst   a freshly built engine answering its first query (entries
//               log parsed, vectors read from disk, matrix built); also at
//               100,000 entries (target <= 1.5 s).
//   AfterTurn   the first retrieval after a turn appended a graph edge and a
//               co-use row (target p95 <= 15 ms in process at 10k).
//   LongPrompt  a prompt of 50 to 400 KB of random words (a pasted log) over
//               a daemon's socket, in projects of 2, 1,000 and 10,000
//               memories (target: 400 KB within the hook's 2.0 s).
// Every project carries a relation graph of 20,000 fact edges over 5,000
// names, whose words the queries share, and a co-use log of 10,000 rows, so
// the graph and co-use boosts run in every case.
// Each case reports p50 and p95 over its iterations in milliseconds;
// queries rotate so no two consecutive iterations ask the same thing.
#include "bench/memory_project.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tamberlow::bench::memory;

// Retrieves the project's queries in turn through `engine`.
void run_retrievals(benchmark::State& state, rd::MemoryEngine& engine) {
  Project& p = project(static_cast<int>(state.range(0)));
  engine.retrieve("bench", p.root, p.queries[0]);
  time_queries(state, p, [&](const std::string& q) { benchmark::DoNotOptimize(engine.retrieve("bench", p.root, q)); });
}

rd::MemoryEngine* engine_with(rd::Embedder embedder, rd::Reranker reranker) {
  auto* e = new rd::MemoryEngine;
  e->for_tests().models._embedder.with([&](rd::Embedder& f) { f = std::move(embedder); });
  e->for_tests().models._reranker.with([&](rd::Reranker& f) { f = std::move(reranker); });
  return e;
}

void BM_RetrieveInProcess(benchmark::State& state) {
  static rd::MemoryEngine* engine = engine_with(sm::hashing_embedder(), sm::lexical_reranker());
  run_retrievals(state, *engine);
}
BENCHMARK(BM_RetrieveInProcess)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_RetrieveLoopback(benchmark::State& state) {
  static rd::MemoryEngine* engine =
      engine_with(sm::http_embedder(sm::server_url()), sm::http_reranker(sm::server_url()));
  run_retrievals(state, *engine);
}
BENCHMARK(BM_RetrieveLoopback)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The whole road of a prompt after the hook: connect, send, the daemon's
// retrieval over HTTP to the models, the reply read back.
void BM_RetrieveSocket(benchmark::State& state) {
  Project& p = project(static_cast<int>(state.range(0)));
  Daemon d(RECALL_DAEMON_BIN, p.root);
  for (std::size_t k = 0; k < 8; ++k) d.call(p.root, p.queries[k]);
  state.counters["rss_mb"] = d.rss_mb();
  time_queries(state, p, [&](const std::string& q) {
    if (!d.call(p.root, q).contains("block")) throw std::runtime_error("retrieve failed");
  });
  state.counters["rss_end_mb"] = d.rss_mb();
}
BENCHMARK(BM_RetrieveSocket)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The writes on the road of a prompt, apart from the retrieval: the
// injected-memory ring, one use line per injected memory and their co-use
// line.
void BM_PromptWrites(benchmark::State& state) {
  Project& p = project(1000);
  static rd::MemoryEngine* engine = new rd::MemoryEngine;
  const std::string jp = ev::jsonl_path(ev::project_memory_dir(p.root));
  std::vector<Json> ids;
  std::vector<std::string> id_texts;
  for (const ev::Record& e : ev::load_entries(jp)) {
    if (ids.size() == 12) break;
    ids.push_back((*e)["id"]);
    id_texts.push_back((*e)["id"]);
  }
  Times t;
  for (auto _ : state) {
    timed(t, [&] {
      engine->for_tests().corpus._record_injected(p.root, "bench", ids);
      for (const std::string& id : id_texts) ev::append_use(jp, id);
      ev::append_assoc(ev::assoc_path(ev::project_memory_dir(p.root)), id_texts);
    });
  }
  t.report(state);
}
BENCHMARK(BM_PromptWrites)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// A daemon that just started: no entry, matrix or vector cache in memory.
void BM_RetrieveColdFirst(benchmark::State& state) {
  Project& p = project(static_cast<int>(state.range(0)));
  Times t;
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<rd::MemoryEngine>();
    engine->for_tests().models._embedder.with([](rd::Embedder& f) { f = sm::hashing_embedder(); });
    engine->for_tests().models._reranker.with([](rd::Reranker& f) { f = sm::lexical_reranker(); });
    tamberlow::embedding_cache::kEmbedMemo.clear();
    const std::string& q = p.queries[i++ % p.queries.size()];
    state.ResumeTiming();
    timed(t, [&] { benchmark::DoNotOptimize(engine->retrieve("bench", p.root, q)); });
  }
  t.report(state);
}
BENCHMARK(BM_RetrieveColdFirst)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(10);

// A turn between two prompts: the event-edge refresh or ingestion added an
// edge, the last retrieval a co-use row; the next retrieval sees both.
void BM_RetrieveAfterTurn(benchmark::State& state) {
  static rd::MemoryEngine* engine = engine_with(sm::hashing_embedder(), sm::lexical_reranker());
  Project& p = project(static_cast<int>(state.range(0)));
  const std::string mem = ev::project_memory_dir(p.root);
  engine->retrieve("bench", p.root, p.queries[0]);
  Times t;
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string& q = p.queries[i++ % p.queries.size()];
    tamberlow::relation_web::append_edge(tamberlow::relation_web::graph_path(mem),
                                         tamberlow::relation_web::new_edge("turn-" + std::to_string(i), "uses", "x",
                                                                           {.fact_id = p.ids[i % p.ids.size()]}));
    ev::append_assoc(ev::assoc_path(mem), {p.ids[i % p.ids.size()], p.ids[(i * 7) % p.ids.size()]});
    state.ResumeTiming();
    timed(t, [&] { benchmark::DoNotOptimize(engine->retrieve("bench", p.root, q)); });
  }
  t.report(state);
}
BENCHMARK(BM_RetrieveAfterTurn)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// About `bytes` bytes of words of four to ten random letters: nearly every
// word is new, as in a pasted log of ids and hashes.
std::string random_words(std::size_t bytes, std::mt19937& rng) {
  std::string s;
  s.reserve(bytes + 16);
  while (s.size() < bytes) {
    if (!s.empty()) s += ' ';
    for (std::size_t k = 0, n = 4 + rng() % 7; k < n; ++k) s += static_cast<char>('a' + rng() % 26);
  }
  return s;
}

// A long prompt through the daemon's socket, a different one each time.
void BM_RetrieveLongPrompt(benchmark::State& state) {
  const std::size_t kb = static_cast<std::size_t>(state.range(0));
  Project& p = project(static_cast<int>(state.range(1)));
  Daemon d(RECALL_DAEMON_BIN, p.root);
  std::mt19937 rng(7 + static_cast<unsigned>(kb));
  Times t;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string prompt = random_words(kb * 1000, rng);
    state.ResumeTiming();
    timed(t, [&] {
      const Json reply = d.call(Json{{"op", "retrieve"}, {"ws", "bench"}, {"root", p.root}, {"query", prompt}},
                                ss::REPLY_CAP, 300.0);
      if (!reply.contains("block") || reply.contains("error")) throw std::runtime_error("retrieve failed");
    });
  }
  t.report(state);
}
BENCHMARK(BM_RetrieveLongPrompt)
    ->ArgNames({"kb", "memories"})
    ->ArgsProduct({{50, 100, 200, 400}, {2, 1000, 10000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
