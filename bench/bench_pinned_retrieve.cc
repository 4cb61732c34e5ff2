// Retrieval with many pinned memories, the way real use leaves a project
// that pins them: every block shows every pinned memory, and each block
// shown appended one co-use row of all its ids, so before the timed prompts
// a few retrievals ran and the co-use log holds rows of every pin.
//
// Projects: 300, 1,000 and 4,000 pinned memories of 150 characters, and
// 1,400 of 1,000 characters (1.4 MB of pinned lines) and 4,300 of them
// (more than one reply carries: the block holds those that fit and counts
// the rest), each beside twenty unpinned memories. Prompts follow each
// other at once, so each also pays for the work the last one left after its
// reply (its uses and co-use row written, the caches brought up to date).
// Forms:
//   InProcess  the engine with the stand-in's hashing embedder and lexical
//              reranker, no HTTP: one prompt's whole work (p50_ms, p95_ms),
//              and apart the part before the block can be sent
//              (block_p50_ms). Target: 4,000 pins of 150 characters well
//              under 200 ms.
//   Socket     the round trip of a retrieve to a recall_daemon child over
//              the stand-in model server, the reply read back whole.
//   PromptHook the prompt hook program's whole run (spawn to exit) against
//              that daemon, with its own deadline of 2 s: it fails when the
//              hook prints no block.
// Doubling the pins should no more than double any figure.
//
// OtherProjectWhileOneIsBusy: two clients ask the retrieve of a project of
// 1,500 pinned memories of 150 characters in a loop while a third times a
// ping and a small project's retrieve and list on the same daemon
// (ping_*, retrieve_*, list_*). They should take what they take alone.
#include "bench/memory_project.h"
#include "bench/run_program.h"
#include "engine/hooks/recall_daemon/common/pending_traces.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace tamberlow::bench::memory;

// Retrievals before the timed ones: their co-use rows hold every pin.
constexpr int kWarmRetrievals = 4;

struct PinnedProject {
  tamberlow::testing::TempDir dir;
  std::string root;
  std::vector<std::string> queries;
};

// `pins` pinned memories of `chars` characters, twenty unpinned ones.
PinnedProject& pinned_project(int pins, int chars) {
  static std::map<std::pair<int, int>, std::unique_ptr<PinnedProject>> made;
  auto& slot = made[{pins, chars}];
  if (slot) return *slot;
  (void)data_root();
  slot = std::make_unique<PinnedProject>();
  slot->root = slot->dir.path();
  std::mt19937 rng(7 + pins + chars);
  const std::vector<std::string> words = vocabulary();
  std::vector<Json> records;
  ev::NewEntryOptions pinned;
  pinned.pinned = true;
  for (int i = 0; i < pins; ++i) {
    std::string text = fmt::format("Rule {:04}:", i);
    while (static_cast<int>(text.size()) < chars) text += " " + words[rng() % words.size()];
    text.resize(static_cast<std::size_t>(chars - 1));
    records.push_back(ev::new_entry(text + ".", "semantic", pinned));
  }
  for (int i = 0; i < 20; ++i) records.push_back(ev::new_entry(sentence(rng, words, 20), "semantic"));
  const std::string mem = ev::project_memory_dir(slot->root);
  if (!tamberlow::base::make_dirs(mem) || !ev::rewrite_log(ev::jsonl_path(mem), records, std::nullopt)) {
    throw std::runtime_error("cannot write the entries log");
  }
  for (int q = 0; q < 16; ++q) slot->queries.push_back("where is the " + sentence(rng, words, 5) + " set up");
  return *slot;
}

// The cases: (pinned memories, characters each).
void pinned_sizes(benchmark::internal::Benchmark* b) {
  b->Args({300, 150})->Args({1000, 150})->Args({4000, 150})->Args({1400, 1000})->Args({4300, 1000});
  b->Unit(benchmark::kMillisecond)->MinTime(2.0);
}

rd::MemoryEngine* new_engine() {
  auto* e = new rd::MemoryEngine;
  e->for_tests().models._embedder.with([](rd::Embedder& f) { f = sm::hashing_embedder(); });
  e->for_tests().models._reranker.with([](rd::Reranker& f) { f = sm::lexical_reranker(); });
  return e;
}

void BM_PinnedRetrieveInProcess(benchmark::State& state) {
  PinnedProject& p = pinned_project(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::unique_ptr<rd::MemoryEngine> engine(new_engine());
  rd::RetrieveOptions opts;
  opts.traces_after_reply = true;
  std::size_t i = 0;
  // As a daemon connection does: the block first, the traces after it.
  auto prompt = [&](Times* block_t) {
    const std::string& q = p.queries[i++ % p.queries.size()];
    rd::PendingTraces traces;
    std::string block;
    auto retrieve = [&] { block = engine->retrieve("bench", p.root, q, opts); };
    if (block_t != nullptr) {
      timed(*block_t, retrieve);
    } else {
      retrieve();
    }
    if (block.find("Rule 0000:") == std::string::npos) throw std::runtime_error("a pinned memory is missing");
    traces.run();
    traces.finish();
  };
  for (int k = 0; k < kWarmRetrievals; ++k) prompt(nullptr);
  Times whole, block;
  for (auto _ : state) timed(whole, [&] { prompt(&block); });
  whole.report(state);
  std::sort(block.ms.begin(), block.ms.end());
  if (!block.ms.empty()) state.counters["block_p50_ms"] = block.ms[block.ms.size() / 2];
}
BENCHMARK(BM_PinnedRetrieveInProcess)->Apply(pinned_sizes);

// A recall_daemon child that has answered the project's first prompts.
struct WarmDaemon {
  explicit WarmDaemon(const PinnedProject& project) : p(project), d(RECALL_DAEMON_BIN, project.root, false) {
    for (int k = 0; k < kWarmRetrievals; ++k) retrieve(p.queries[static_cast<std::size_t>(k)]);
  }
  // Patient: a slow retrieval is what is measured, not a failure.
  Json retrieve(const std::string& q) const {
    return d.call(Json{{"op", "retrieve"}, {"ws", "bench"}, {"root", p.root}, {"query", q}},
                  tamberlow::socket_shim::REPLY_CAP, 600.0);
  }

  const PinnedProject& p;
  Daemon d;
};

void BM_PinnedRetrieveSocket(benchmark::State& state) {
  const WarmDaemon w(pinned_project(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  Times t;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& q = w.p.queries[i++ % w.p.queries.size()];
    Json reply;
    timed(t, [&] { reply = w.retrieve(q); });
    if (reply.value("block", "").find("Rule 0000:") == std::string::npos) {
      state.SkipWithError("a pinned memory is missing");
      break;
    }
  }
  t.report(state);
}
BENCHMARK(BM_PinnedRetrieveSocket)->Apply(pinned_sizes);

void BM_PinnedPromptHook(benchmark::State& state) {
  const WarmDaemon w(pinned_project(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  const PinnedProject& p = w.p;
  tamberlow::testing::TempDir home;
  const std::vector<std::string> env = w.d.hook_env(home.path(), p.root);
  Times t;
  std::size_t i = 0;
  std::string out;
  for (auto _ : state) {
    const std::string payload = hook_payload(p.root, p.queries[i++ % p.queries.size()]);
    int code = -1;
    timed(t, [&] { code = tamberlow::bench::run_once(PROMPT_HOOK_BIN, env, payload, &out); });
    if (code != 0 || out.find("Rule 0000:") == std::string::npos) {
      state.SkipWithError("the hook printed no block within its deadline");
      break;
    }
  }
  t.report(state);
  state.counters["printed_kb"] = static_cast<double>(out.size()) / 1024.0;
  // 1 when the block counted pinned memories it had no room for.
  const bool counted = out.find("not shown: this block holds what one reply can carry") != std::string::npos;
  state.counters["counted_out"] = counted ? 1 : 0;
}
BENCHMARK(BM_PinnedPromptHook)->Apply(pinned_sizes);

void BM_OtherProjectWhileOneIsBusy(benchmark::State& state) {
  const WarmDaemon busy(pinned_project(1500, 150));
  const PinnedProject& small = pinned_project(0, 150);  // twenty memories, no pins
  const Daemon& d = busy.d;
  std::atomic<bool> stop{false};
  std::atomic<int> busy_done{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&, c] {
      for (std::size_t i = static_cast<std::size_t>(c); !stop; i += 2) {
        try {
          (void)busy.retrieve(busy.p.queries[i % busy.p.queries.size()]);
          ++busy_done;
        } catch (const std::exception&) {
        }
      }
    });
  }
  // Timed once the busy project's prompts follow each other, each paying
  // for the work the last one left.
  const auto since = std::chrono::steady_clock::now();
  while (busy_done < 2 && std::chrono::steady_clock::now() - since < std::chrono::minutes(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (busy_done < 2) state.SkipWithError("the busy project's retrieves did not come back");
  const Json ping = {{"op", "ping"}};
  const Json list = {{"op", "list"}, {"ws", "bench"}, {"root", small.root}};
  Times ping_t, retrieve_t, list_t;
  std::size_t i = 0;
  for (auto _ : state) {
    Json reply;
    timed(ping_t, [&] { reply = d.call(ping, tamberlow::socket_shim::REPLY_CAP, 600.0); });
    const std::string& q = small.queries[i++ % small.queries.size()];
    timed(retrieve_t, [&] {
      reply = d.call(Json{{"op", "retrieve"}, {"ws", "bench"}, {"root", small.root}, {"query", q}},
                     tamberlow::socket_shim::REPLY_CAP, 600.0);
    });
    if (!reply.contains("block")) {
      state.SkipWithError("the small project's retrieve gave no block");
      break;
    }
    timed(list_t, [&] { reply = d.call(list, tamberlow::socket_shim::REPLY_CAP, 600.0); });
  }
  stop = true;
  for (auto& t : clients) t.join();
  ping_t.report(state, "ping_");
  retrieve_t.report(state, "retrieve_");
  list_t.report(state, "list_");
  state.counters["busy_retrieves"] = busy_done.load();
}
BENCHMARK(BM_OtherProjectWhileOneIsBusy)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
