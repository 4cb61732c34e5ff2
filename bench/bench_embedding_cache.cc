// Speed of the embedding cache: warm and cold loads of a 5,000 x 768 cache,
// appends of 10 vectors, and removal from a 5,000-row cache.

#include "engine/hooks/_embedding_cache/embedding_cache.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ec = tamberlow::embedding_cache;

namespace {

constexpr int kRows = 5000;
constexpr int kDim = 768;

// A temporary directory that lives as long as the object. mkdtemp fills in the X's in place, so
// the template has to be a writable array.
struct BenchDir {
  std::string path;
  BenchDir() {
    char tmpl[] = "/tmp/bench_embcache_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~BenchDir() { std::filesystem::remove_all(path); }
};

// Deterministic vectors with ids counting up from `first`, so calls with separate ranges give
// distinct ids. Components lie in [-0.5, 0.5): entry 2, component 3 gives (62 + 21) % 1000 /
// 1000.0 - 0.5 = -0.417.
ec::IdVecs make_vectors(int n, int first, int dim) {
  ec::IdVecs out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    std::vector<double> v(dim);
    for (int c = 0; c < dim; ++c) v[c] = ((first + i) * 31 + c * 7) % 1000 / 1000.0 - 0.5;
    out.emplace_back("entry-" + std::to_string(first + i), std::move(v));
  }
  return out;
}

// A directory holding a full cache, written once per process.
const std::string& full_cache() {
  static BenchDir dir;
  static bool made = [] {
    ec::_append_embed_vectors(dir.path + "/full", make_vectors(kRows, 0, kDim));
    return true;
  }();
  (void)made;
  static std::string path = dir.path + "/full";
  return path;
}

void BM_WarmLoad(benchmark::State& state) {
  const std::string& d = full_cache();
  ec::kEmbedMemo.clear();
  // This untimed load fills the memo just cleared, so the first timed load is already warm.
  ec::_load_embed_cache(d);
  for (auto _ : state) {
    auto m = ec::_load_embed_cache(d);
    benchmark::DoNotOptimize(m.get());
  }
}
BENCHMARK(BM_WarmLoad);

void BM_ColdLoad5000x768(benchmark::State& state) {
  const std::string& d = full_cache();
  for (auto _ : state) {
    // Cold means without the memo only: nothing here flushes the operating system's file cache.
    // The drop itself is timed too.
    ec::kEmbedMemo.drop(d);
    auto m = ec::_load_embed_cache(d);
    if (m->size() != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(m.get());
  }
  // Counts four bytes per component, 15,360,000 bytes an iteration.
  state.SetBytesProcessed(state.iterations() * int64_t{kRows} * kDim * 4);
}
BENCHMARK(BM_ColdLoad5000x768)->Unit(benchmark::kMillisecond);

void BM_Append10(benchmark::State& state) {
  BenchDir dir;
  const std::string d = dir.path + "/app";
  ec::_append_embed_vectors(d, make_vectors(kRows, 0, kDim));
  ec::_load_embed_cache(d);  // memoised, as the engine has it
  // Starts past the existing ids, so every append adds new ones; 300 iterations take the cache
  // from 5,000 to 8,000 rows. Building the ten vectors is part of the measured time.
  int next = kRows;
  for (auto _ : state) {
    ec::_append_embed_vectors(d, make_vectors(10, next, kDim));
    next += 10;
  }
  ec::kEmbedMemo.drop(d);
}
BENCHMARK(BM_Append10)->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_RemoveFrom5000(benchmark::State& state) {
  BenchDir dir;
  const std::string d = dir.path + "/rm";
  // The 100 extra rows keep the cache above 5,000 throughout: the 50 iterations remove entry-0 to
  // entry-49, each present when its turn comes, and leave 5,050.
  ec::_append_embed_vectors(d, make_vectors(kRows + 100, 0, kDim));
  int victim = 0;
  for (auto _ : state) {
    ec::_remove_embed_vector(d, "entry-" + std::to_string(victim++));  // 5,100 rows down to 5,000+
  }
  ec::kEmbedMemo.drop(d);
}
BENCHMARK(BM_RemoveFrom5000)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
