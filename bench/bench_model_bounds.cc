// Model servers, named by URL, whose answers are far larger than what was
// asked or come a byte a second: what the daemon holds, how long a
// remember and a prompt's retrieval take, and what is stored.
//
// Cases (the argument): 0, a /props of 300 MB; 1, embedding answers of
// 300 MB; 2, embeddings a byte a second; 3, reranks a byte a second (the
// embeddings then come at once).
//
// Counters: peak_rss_mib, the daemon's peak resident memory; remember_s,
// the slowest of kFacts remembers, each given the tool server's 60 s;
// stored, the facts in the store after them; retrieve_s, the slowest of
// kPrompts retrievals, each given the prompt hook's 2 s (2 when one got no
// answer in it); blocks, the retrievals answered with a block within it.
//
// Set TAMBERLOW_BENCH_DAEMON_BIN to measure another build's daemon program
// against the same servers.
//
// Run: bash scripts/bench --benchmark_filter=ModelBounds
#include "bench/daemon_child.h"
#include "engine/base/files.h"
#include "engine/hooks/_model_runtime/standin_process.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/testing/testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace ss = tamberlow::socket_shim;
using tamberlow::base::Json;
using StandIn = tamberlow::model_runtime::testing::StandInProcess;
using Clock = std::chrono::steady_clock;

constexpr int kFacts = 3;
constexpr int kPrompts = 3;
constexpr double kToolSec = 60.0;
constexpr double kHookSec = 2.0;
constexpr const char* kHuge = "300000000";

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double peak_rss_mib(pid_t pid) {
  const std::string status = tamberlow::base::read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
  const std::size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0.0 : static_cast<double>(std::atoll(status.c_str() + at + 6)) / 1024.0;
}

// A request's reply, or {} when none came within `timeout`.
Json call(const std::string& sock, const Json& req, double timeout) {
  try {
    return ss::call(sock, req, timeout);
  } catch (const std::exception&) {
    return Json::object();
  }
}

void BM_ModelBounds(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  for (auto _ : state) {
    tamberlow::testing::TempDir tmp;
    std::map<std::string, std::string> embed_env;
    if (kind == 0) embed_env = {{"STANDIN_PAD_BYTES", kHuge}, {"STANDIN_PAD_PATHS", "/props"}};
    if (kind == 1) embed_env = {{"STANDIN_PAD_BYTES", kHuge}, {"STANDIN_PAD_PATHS", "/v1/embeddings"}};
    if (kind == 2) embed_env = {{"STANDIN_TRICKLE_MS", "1000"}, {"STANDIN_TRICKLE_PATHS", "/v1/embeddings"}};
    // The servers go first at the end: a daemon's call to them then ends,
    // whatever bounds the daemon keeps, and the daemon can stop.
    std::optional<StandIn> embedder, reranker;
    embedder.emplace(std::vector<std::string>{"-c", "4096"}, embed_env);
    reranker.emplace(std::vector<std::string>{"--reranking"},
                     std::map<std::string, std::string>{{"STANDIN_TRICKLE_MS", "1000"},
                                                        {"STANDIN_TRICKLE_PATHS", "/v1/rerank"}});
    if (embedder->url().empty() || reranker->url().empty()) {
      state.SkipWithError("the stand-in model server did not start");
      return;
    }
    std::map<std::string, std::string> env = {{"TAMBERLOW_EMBED_URL", embedder->url()}};
    if (kind == 3) env["TAMBERLOW_RERANK_URL"] = reranker->url();
    tamberlow::bench::DaemonProcess d(env);
    const std::string root = tmp.file("proj");
    tamberlow::base::make_dirs(root);

    double remember_s = 0.0;
    for (int i = 0; i < kFacts; ++i) {
      const std::string n = std::to_string(i);
      const auto t = Clock::now();
      call(d.sock(),
           {{"op", "remember"},
            {"root", root},
            {"text", "The kettle number " + n + " lives in room " + n + " and is broken since Monday."}},
           kToolSec);
      remember_s = std::max(remember_s, since(t));
    }
    const Json listed = call(d.sock(), {{"op", "list"}, {"root", root}}, kToolSec);
    double retrieve_s = 0.0;
    int blocks = 0;
    for (int i = 0; i < kPrompts; ++i) {
      const auto t = Clock::now();
      const Json prompt = {
          {"op", "retrieve"}, {"root", root}, {"query", "which kettle is broken"}, {"context", "standard"}};
      const Json r = call(d.sock(), prompt, kHookSec);
      retrieve_s = std::max(retrieve_s, std::min(kHookSec, since(t)));
      if (!r.value("block", "").empty()) ++blocks;
    }
    state.counters["peak_rss_mib"] = peak_rss_mib(d.child().pid);
    state.counters["remember_s"] = remember_s;
    state.counters["stored"] = static_cast<double>(listed.value("entries", Json::array()).size());
    state.counters["retrieve_s"] = retrieve_s;
    state.counters["blocks"] = blocks;
    embedder.reset();
    reranker.reset();
  }
}
BENCHMARK(BM_ModelBounds)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
