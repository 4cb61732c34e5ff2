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
//               log parsed, vectors read from disk, matrix built).
// Each case reports p50 and p95 over its iterations in milliseconds;
// queries rotate so no two consecutive iterations ask the same thing.
#include "engine/base/files.h"
#include "engine/base/process.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/memory_engine.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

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

namespace rd = tamberlow::recall_daemon;
namespace ev = tamberlow::entry_vault;
namespace sm = tamberlow::recall_daemon::standin_models;
namespace ss = tamberlow::socket_shim;
using tamberlow::base::Json;

// Words memories are made of: a few hundred common ones and the project's
// own names, so queries share words with some entries and not with others.
std::vector<std::string> vocabulary() {
  static const char* common[] = {
      "build", "test",   "deploy", "cache",  "parser", "config", "server", "client", "token",  "retry",
      "queue", "worker", "schema", "index",  "module", "script", "docker", "branch", "commit", "release",
      "error", "timeout", "memory", "socket", "thread", "lock",  "mutex",  "vector", "matrix", "ranking",
      "query", "prompt", "agent",  "model",  "embed",  "rerank", "ledger", "event",  "window", "budget",
      "path",  "file",   "folder", "store",  "entry",  "record", "line",   "block",  "core",   "digest"};
  std::vector<std::string> out(std::begin(common), std::end(common));
  for (int i = 0; i < 400; ++i) out.push_back("name" + std::to_string(i * 7919 % 1000));
  return out;
}

std::string sentence(std::mt19937& rng, const std::vector<std::string>& words, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += words[rng() % words.size()];
  }
  return s;
}

// One project memory per size, built once per process.
struct Project {
  tamberlow::testing::TempDir dir;
  std::string root;
  std::vector<std::string> queries;
};

const std::string& data_root() {
  static tamberlow::testing::TempDir* d = [] {
    auto* dir = new tamberlow::testing::TempDir;
    ::setenv("TAMBERLOW_DATA_DIR", dir->path().c_str(), 1);
    return dir;
  }();
  return d->path();
}

Project& project(int n) {
  static std::map<int, std::unique_ptr<Project>> made;
  auto& slot = made[n];
  if (slot) return *slot;
  (void)data_root();
  slot = std::make_unique<Project>();
  slot->root = slot->dir.path();
  std::mt19937 rng(42 + n);
  const std::vector<std::string> words = vocabulary();
  const std::string jp = ev::jsonl_path(ev::project_memory_dir(slot->root));
  std::string log;
  for (int i = 0; i < n; ++i) {
    ev::NewEntryOptions o;
    o.salience = (rng() % 100) / 100.0;
    o.pinned = i % 500 == 0;
    Json e = ev::new_entry(sentence(rng, words, 18 + static_cast<int>(rng() % 12)), "semantic", o);
    if (i % 5 == 0) e["files"] = Json::array({"src/" + words[rng() % words.size()] + ".py"});
    if (!ev::append_entry(jp, e)) throw std::runtime_error("cannot write the entries log");
  }
  for (int q = 0; q < 64; ++q) slot->queries.push_back("how does the " + sentence(rng, words, 6) + " work");
  // Vectors for every entry, as a warm daemon has them.
  rd::MemoryEngine warm;
  warm.models._embedder.with([](rd::Embedder& e) { e = sm::hashing_embedder(); });
  warm.retrieve("bench", slot->root, "warm up");
  return *slot;
}

struct Times {
  std::vector<double> ms;
  void report(benchmark::State& state) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p95_ms"] = at(0.95);
  }
};

template <typename Fn>
void timed(Times& t, Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  t.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

// Retrieves the project's queries in turn through `engine`.
void run_retrievals(benchmark::State& state, rd::MemoryEngine& engine) {
  Project& p = project(static_cast<int>(state.range(0)));
  engine.retrieve("bench", p.root, p.queries[0]);
  Times t;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& q = p.queries[i++ % p.queries.size()];
    timed(t, [&] { benchmark::DoNotOptimize(engine.retrieve("bench", p.root, q)); });
  }
  t.report(state);
}

rd::MemoryEngine* engine_with(rd::Embedder embedder, rd::Reranker reranker) {
  auto* e = new rd::MemoryEngine;
  e->models._embedder.with([&](rd::Embedder& f) { f = std::move(embedder); });
  e->models._reranker.with([&](rd::Reranker& f) { f = std::move(reranker); });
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

// A recall_daemon child on its own socket and data root, reaching the
// stand-in model server over loopback, warmed up on one project.
class Daemon {
 public:
  explicit Daemon(const std::string& root) {
    sock_ = dir_.file("memory.sock");
    tamberlow::base::SpawnOptions so;
    so.env_set = {{"TAMBERLOW_DATA_DIR", dir_.path()},
                  {"TAMBERLOW_MEMORY_SOCK", sock_},
                  {"TAMBERLOW_EMBED_URL", sm::server_url()},
                  {"TAMBERLOW_RERANK_URL", sm::server_url()}};
    so.err = tamberlow::base::Stdio::kNull;
    child_ = *tamberlow::base::spawn({RECALL_DAEMON_BIN}, so);
    for (int i = 0; i < 2000; ++i) {
      try {
        if (call(root, "warm up").contains("block")) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the daemon did not answer");
  }
  ~Daemon() {
    child_.signal(SIGTERM);
    child_.wait();
  }
  Json call(const std::string& root, const std::string& query) const {
    return ss::call(sock_, Json{{"op", "retrieve"}, {"ws", "bench"}, {"root", root}, {"query", query}}, 10.0);
  }
  // The daemon's resident memory in MB.
  double rss_mb() const {
    std::ifstream in("/proc/" + std::to_string(child_.pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
  }

 private:
  tamberlow::testing::TempDir dir_;
  std::string sock_;
  tamberlow::base::Child child_;
};

// The whole road of a prompt after the hook: connect, send, the daemon's
// retrieval over HTTP to the models, the reply read back.
void BM_RetrieveSocket(benchmark::State& state) {
  Project& p = project(static_cast<int>(state.range(0)));
  Daemon d(p.root);
  for (std::size_t k = 0; k < 8; ++k) d.call(p.root, p.queries[k]);
  state.counters["rss_mb"] = d.rss_mb();
  Times t;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& q = p.queries[i++ % p.queries.size()];
    timed(t, [&] {
      if (!d.call(p.root, q).contains("block")) throw std::runtime_error("retrieve failed");
    });
  }
  t.report(state);
  state.counters["rss_end_mb"] = d.rss_mb();
}
BENCHMARK(BM_RetrieveSocket)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A daemon that just started: no entry, matrix or vector cache in memory.
void BM_RetrieveColdFirst(benchmark::State& state) {
  Project& p = project(static_cast<int>(state.range(0)));
  Times t;
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<rd::MemoryEngine>();
    engine->models._embedder.with([](rd::Embedder& f) { f = sm::hashing_embedder(); });
    engine->models._reranker.with([](rd::Reranker& f) { f = sm::lexical_reranker(); });
    tamberlow::embedding_cache::_EMBED_MEMO.clear();
    const std::string& q = p.queries[i++ % p.queries.size()];
    state.ResumeTiming();
    timed(t, [&] { benchmark::DoNotOptimize(engine->retrieve("bench", p.root, q)); });
  }
  t.report(state);
}
BENCHMARK(BM_RetrieveColdFirst)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
