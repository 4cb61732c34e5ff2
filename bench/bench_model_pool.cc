// The embed and rerank look-up, _model_url, on its hot path: it runs before
// every embedding and reranking, so its common cases must cost no system
// call but the clock read (target: under 1 µs).
//
//   StartedServer: a server the pool started, running, inside its 30 s
//                  health window (liveness comes from the exit watcher).
//   EnvironmentUrl: TAMBERLOW_EMBED_URL inside its 30 s window.
//   Observe:       the status' observe-mode look-up of a running server.
//   RerankStarted: the rerank role, whose look-up also reads the embed record
//                  only when it must start; here it is running.
//
// The stand-in model server runs as a real child process. The first look-up
// of each case does the health check; the measured ones do none, as long as
// a case runs for less than 30 s.
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"

#include "engine/testing/testing.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

namespace mr = tamberlow::model_runtime;
namespace rd = tamberlow::recall_daemon;

const std::vector<std::string> kEmbedArgs{"--embeddings", "--pooling", "last", "-c", "2048"};
const std::vector<std::string> kRerankArgs{"--reranking", "-c", "512"};

// One pool with both roles started, for the whole run.
struct Fixture {
  tamberlow::testing::TempDir dir;
  rd::ModelPool pool;
  std::string outside_url;

  Fixture() {
    ::setenv("TAMBERLOW_LLM_BIN", tamberlow::testing::model_server_bin().c_str(), 1);
    ::setenv("TAMBERLOW_EMBED_GGUF", dir.write("embed.gguf", "dim=8\n").c_str(), 1);
    ::setenv("TAMBERLOW_RERANK_GGUF", dir.write("rerank.gguf", "weights\n").c_str(), 1);
    ::unsetenv("TAMBERLOW_EMBED_URL");
    ::unsetenv("TAMBERLOW_RERANK_URL");
    std::atexit(mr::kill_spawned_llms);
    start(rd::ModelRole::kEmbed, "TAMBERLOW_EMBED_GGUF", kEmbedArgs);
    start(rd::ModelRole::kRerank, "TAMBERLOW_RERANK_GGUF", kRerankArgs);
    auto h = mr::_spawn_llm_server(tamberlow::testing::model_server_bin(), dir.write("outside.gguf", "w\n"), {});
    if (!h) throw std::runtime_error("the stand-in model server did not start");
    outside_url = h->url;
  }

  void start(rd::ModelRole role, const char* gguf_env, const std::vector<std::string>& args) {
    const char* url_env = role == rd::ModelRole::kEmbed ? "TAMBERLOW_EMBED_URL" : "TAMBERLOW_RERANK_URL";
    for (int i = 0; i < 200; ++i) {
      if (pool._model_url(role, url_env, gguf_env, args)) return;
      pool.wait_for_starts();
    }
    throw std::runtime_error("the pool did not start its server");
  }
};

Fixture& fixture() {
  static auto* f = new Fixture;  // never destroyed: the servers outlive main
  return *f;
}

// Look-ups of a role whose server runs inside its health window.
void run_lookups(benchmark::State& state, rd::ModelRole role, bool observe) {
  const bool embed = role == rd::ModelRole::kEmbed;
  const char* url_env = embed ? "TAMBERLOW_EMBED_URL" : "TAMBERLOW_RERANK_URL";
  const char* gguf_env = embed ? "TAMBERLOW_EMBED_GGUF" : "TAMBERLOW_RERANK_GGUF";
  const std::vector<std::string>& args = embed ? kEmbedArgs : kRerankArgs;
  rd::ModelPool& pool = fixture().pool;
  for (auto _ : state) {
    auto url = pool._model_url(role, url_env, gguf_env, args, observe);
    benchmark::DoNotOptimize(url);
  }
}

void BM_ModelUrl_StartedServer(benchmark::State& state) { run_lookups(state, rd::ModelRole::kEmbed, false); }
BENCHMARK(BM_ModelUrl_StartedServer);

void BM_ModelUrl_RerankStarted(benchmark::State& state) { run_lookups(state, rd::ModelRole::kRerank, false); }
BENCHMARK(BM_ModelUrl_RerankStarted);

void BM_ModelUrl_Observe(benchmark::State& state) { run_lookups(state, rd::ModelRole::kEmbed, true); }
BENCHMARK(BM_ModelUrl_Observe);

void BM_ModelUrl_EnvironmentUrl(benchmark::State& state) {
  Fixture& f = fixture();
  ::setenv("TAMBERLOW_EMBED_URL", f.outside_url.c_str(), 1);
  // The first look-up checks the URL's health; the measured ones do not.
  if (!f.pool._model_url(rd::ModelRole::kEmbed, "TAMBERLOW_EMBED_URL", "TAMBERLOW_EMBED_GGUF", kEmbedArgs)) {
    state.SkipWithError("the outside server is not healthy");
  }
  run_lookups(state, rd::ModelRole::kEmbed, false);
  ::unsetenv("TAMBERLOW_EMBED_URL");
}
BENCHMARK(BM_ModelUrl_EnvironmentUrl);

}  // namespace
