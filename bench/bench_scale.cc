// The prompt road and the read ops at 10,000 and 100,000 memories.
//
// Cases (targets in brackets):
//   PromptHook  the prompt hook program's whole run (spawn to exit) against a
//               warm recall_daemon child over the stand-in model server, the
//               way a host runs it on every prompt [p95 <= 10 ms at 10k,
//               <= 20 ms at 100k]
//   Recall      the "retrieve" request the tool server's recall sends, over a
//               warm recall_daemon child's socket
//   Retrieve    the same retrieval in process, the stand-in's hashing and
//               lexical scoring bound without HTTP: the engine's own work
//               for a prompt, with its processor time (cpu_p50_ms)
//   List, All   the "list" and "all" ops in process: the reply line the
//               daemon writes, request to text, caches warm [each <= 50 ms
//               at 100k]
//   DaemonRss   a recall_daemon child's resident memory after warm
//               retrievals over the stand-in model server [<= 70 MB at 10k,
//               <= 350 MB at 100k]; also per entry beyond the vectors
//   ColdHerd    8 retrievals sent at once to a daemon that has loaded
//               nothing yet: the daemon's peak resident memory and the time
//               until the last answer (the directory is loaded once, and the
//               other requests wait for that load)
//   RestartFirstPrompt  the prompt hook's run at once and 10 s after a
//               daemon started again over what an earlier daemon served
//               [the block within the hook's 2 s once the project is
//               loaded; at once, the hooks' log says it is being loaded]
//   ...FirstEmbedding  PromptHook and DaemonRss over a project whose
//               memories have no vectors yet: the daemon makes every one
//               over HTTP, beside its first retrieval, before the measure
//               [as theirs]
// A warm daemon child has made every vector it was missing before it is
// measured. BENCH_DAEMON_BIN names another build's daemon for every case
// of a daemon child to measure.
// Each timed case reports p50 and p95 in milliseconds. The first retrieve
// after a restart and "search" at 100,000 are cases of bench_retrieve
// (RetrieveColdFirst) and bench_curation (SearchInProcess).
#include "bench/memory_project.h"
#include "bench/run_program.h"
#include "engine/hooks/recall_daemon/daemon/connection.h"
#include "engine/hooks/recall_daemon/daemon/router.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tamberlow::bench::memory;

rd::MemoryEngine& warm_engine() {
  static rd::MemoryEngine* engine = [] {
    auto* e = new rd::MemoryEngine;
    e->for_tests().models._embedder.with([](rd::Embedder& f) { f = sm::hashing_embedder(); });
    e->for_tests().models._reranker.with([](rd::Reranker& f) { f = sm::lexical_reranker(); });
    return e;
  }();
  return *engine;
}

// The reply line of one request as the daemon writes it.
std::string reply_of(rd::MemoryEngine& engine, const Json& req) {
  std::string line;
  const Json reply = rd::route(engine, req, nullptr, &line);
  return line.empty() ? rd::reply_line(reply) : line;
}

// Times an op's reply line; the reply must hold at least one id per entry.
void time_op(benchmark::State& state, const Json& req) {
  Project& p = project(static_cast<int>(state.range(0)));
  rd::MemoryEngine& engine = warm_engine();
  Json full = req;
  full["ws"] = "bench";
  full["root"] = p.root;
  Times t;
  for (auto _ : state) {
    std::string line;
    timed(t, [&] { line = reply_of(engine, full); });
    std::size_t ids = 0;
    for (std::size_t at = line.find("\"id\": "); at != std::string::npos; at = line.find("\"id\": ", at + 1)) ++ids;
    if (ids < static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("the reply came back short");
      break;
    }
  }
  t.report(state);
}

void BM_ScaleList(benchmark::State& state) { time_op(state, Json{{"op", "list"}}); }
BENCHMARK(BM_ScaleList)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ScaleAll(benchmark::State& state) { time_op(state, Json{{"op", "all"}}); }
BENCHMARK(BM_ScaleAll)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A project without vectors, for a daemon that makes them all at its first
// retrieval: none of an earlier case's.
Project& bare_project(int n) {
  Project& p = project(n, 500, /*vectors=*/false);
  forget_vectors(p);
  return p;
}

// What the daemon holds after its first retrieval and the queries that
// follow, once it has made every vector it was missing.
void daemon_rss(benchmark::State& state, const Project& p) {
  const int n = static_cast<int>(state.range(0));
  Daemon d(daemon_bin(RECALL_DAEMON_BIN), p.root, /*warm=*/false);
  // The first retrieval loads the store: at 100,000 on a busy machine it
  // may take longer than a hook would wait.
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.call(p.root, "warm up", 300.0));
    for (std::size_t k = 0; k < 16; ++k) benchmark::DoNotOptimize(d.call(p.root, p.queries[k], 300.0));
  }
  if (!d.vectors_made()) state.SkipWithError("the daemon did not make the vectors");
  const double rss = d.settled_rss_mb();
  const double vectors_mb = n * 384.0 * 4 / 1e6;
  state.counters["rss_mb"] = rss;
  state.counters["kb_per_entry_beyond_vectors"] = (rss - vectors_mb) * 1e3 / n;
}

void BM_ScaleDaemonRss(benchmark::State& state) { daemon_rss(state, project(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_ScaleDaemonRss)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ScaleDaemonRssFirstEmbedding(benchmark::State& state) {
  daemon_rss(state, bare_project(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ScaleDaemonRssFirstEmbedding)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ScaleColdHerd(benchmark::State& state) {
  constexpr std::size_t kClients = 8;
  const int n = static_cast<int>(state.range(0));
  Project& p = project(n);
  for (auto _ : state) {
    Daemon d(daemon_bin(RECALL_DAEMON_BIN), p.root, /*warm=*/false);
    const double idle_mb = d.rss_mb();
    std::atomic<int> answered{0};
    Times t;
    timed(t, [&] {
      std::vector<std::thread> clients;
      for (std::size_t k = 0; k < kClients; ++k) {
        clients.emplace_back([&, k] {
          const Json req = {{"op", "retrieve"}, {"ws", "bench"}, {"root", p.root}, {"query", p.queries[k]}};
          if (d.call(req, ss::REPLY_CAP, 300.0).contains("block")) ++answered;
        });
      }
      for (std::thread& c : clients) c.join();
    });
    if (answered != static_cast<int>(kClients)) state.SkipWithError("a cold retrieval was not answered");
    state.counters["herd_ms"] = t.ms.front();
    state.counters["idle_rss_mb"] = idle_mb;
    state.counters["peak_rss_mb"] = d.peak_rss_mb();
    state.counters["rss_after_mb"] = d.rss_mb();
  }
}
BENCHMARK(BM_ScaleColdHerd)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void prompt_hook(benchmark::State& state, const Project& p) {
  Daemon d(daemon_bin(RECALL_DAEMON_BIN), p.root);
  tamberlow::testing::TempDir home;
  const std::vector<std::string> env = d.hook_env(home.path(), p.root);
  Times t;
  std::vector<double> cpu;
  std::size_t i = 0;
  std::string out;
  const double daemon_cpu_before = d.cpu_ms();
  for (auto _ : state) {
    const std::string payload = hook_payload(p.root, p.queries[i++ % p.queries.size()]);
    int code = -1;
    double cpu_ms = 0;
    timed(t, [&] { code = tamberlow::bench::run_once(PROMPT_HOOK_BIN, env, payload, &out, &cpu_ms); });
    cpu.push_back(cpu_ms);
    if (code != 0 || out.find("[m:") == std::string::npos) {
      state.SkipWithError("the hook did not print memories");
      break;
    }
  }
  t.report(state);
  std::sort(cpu.begin(), cpu.end());
  if (!cpu.empty()) {
    state.counters["hook_cpu_p50_ms"] = cpu[cpu.size() / 2];
    // Whatever the daemon does for a prompt, before its reply or after it.
    state.counters["daemon_cpu_ms"] = (d.cpu_ms() - daemon_cpu_before) / static_cast<double>(cpu.size());
  }
}

void BM_ScalePromptHook(benchmark::State& state) { prompt_hook(state, project(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_ScalePromptHook)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_ScalePromptHookFirstEmbedding(benchmark::State& state) {
  prompt_hook(state, bare_project(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ScalePromptHookFirstEmbedding)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_ScaleRecall(benchmark::State& state) {
  Project& p = project(static_cast<int>(state.range(0)));
  Daemon d(daemon_bin(RECALL_DAEMON_BIN), p.root);
  for (std::size_t k = 0; k < 8; ++k) d.call(p.root, p.queries[k]);
  time_queries(state, p, [&](const std::string& q) {
    if (!d.call(p.root, q).contains("block")) throw std::runtime_error("retrieve failed");
  });
}
BENCHMARK(BM_ScaleRecall)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(200);

// The processor time this thread has used so far, in ms.
double thread_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void BM_ScaleRetrieve(benchmark::State& state) {
  Project& p = project(static_cast<int>(state.range(0)));
  rd::MemoryEngine& engine = warm_engine();
  for (std::size_t k = 0; k < 8; ++k) engine.retrieve("bench", p.root, p.queries[k]);
  Times cpu;
  time_queries(state, p, [&](const std::string& q) {
    const double before = thread_cpu_ms();
    benchmark::DoNotOptimize(engine.retrieve("bench", p.root, q));
    cpu.ms.push_back(thread_cpu_ms() - before);
  });
  cpu.report(state, "cpu_");
}
BENCHMARK(BM_ScaleRetrieve)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(200);

// A daemon started again over the data root an earlier daemon served the
// project from (the list of what it served is kept there): the prompt
// hook's whole run for the project right at the start (now_*, now_blocks,
// and now_loading: 1 when the hooks' log then says the project is being
// loaded rather than that the daemon is stuck), and on another start 10 s
// after it (later_*, later_blocks), with a ping and a small project's
// retrieve asked right at the start (ping_*, other_*: a load of another
// project holds neither) and what the daemon holds once ready (rss_mb).
void BM_ScaleRestartFirstPrompt(benchmark::State& state) {
  Project& p = project(static_cast<int>(state.range(0)));
  Project& small = project(1000);
  tamberlow::testing::TempDir data, home;
  const std::string bin = daemon_bin(RECALL_DAEMON_BIN);
  { const Daemon served(bin, p.root, true, data.path()); }
  const std::string log = data.file("hooks.log");
  const auto hook = [&](const Daemon& d, Times& t) {
    std::string out;
    int code = -1;
    timed(t, [&] {
      code = tamberlow::bench::run_once(PROMPT_HOOK_BIN, d.hook_env(home.path(), p.root),
                                        hook_payload(p.root, p.queries[0]), &out);
    });
    return code == 0 && out.find("[m:") != std::string::npos;
  };
  Times now_t, later_t, ping_t, other_t;
  int now_blocks = 0, later_blocks = 0, loading = 0;
  double rss = 0;
  for (auto _ : state) {
    std::filesystem::remove(log);
    {
      const Daemon d(bin, p.root, false, data.path());
      std::thread others([&] {
        timed(ping_t, [&] { (void)d.call(Json{{"op", "ping"}}); });
        timed(other_t, [&] { (void)d.call(small.root, small.queries[0]); });
      });
      if (hook(d, now_t)) ++now_blocks;
      others.join();
      std::ifstream in(log);
      const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (said.find("being loaded") != std::string::npos) ++loading;
    }
    const Daemon d(bin, p.root, false, data.path());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    if (hook(d, later_t)) ++later_blocks;
    rss = d.rss_mb();
  }
  now_t.report(state, "now_");
  later_t.report(state, "later_");
  ping_t.report(state, "ping_");
  other_t.report(state, "other_");
  state.counters["now_blocks"] = now_blocks;
  state.counters["later_blocks"] = later_blocks;
  state.counters["now_loading"] = loading;
  state.counters["rss_mb"] = rss;
}
BENCHMARK(BM_ScaleRestartFirstPrompt)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
