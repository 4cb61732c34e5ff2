// Extract throughput: one captured turn through the engine's extract, against
// the stand-in model server with no delay (so the figures are the daemon's
// own work plus loopback HTTP), into a project that holds 5,000 entries, a
// 20,000-event ledger and a 40,000-edge relation graph.
//
//   BM_Extract/<bytes>     the whole request: turns/s and transcript MB/s
//   BM_Windowing/<bytes>   goal line, windows with heads, transcript line keys
//   BM_IngestRaw/<bytes>   the turn's tool calls into the ledger
//   BM_EventEdges          the derived-edge refresh after a 10-call turn
//   BM_Reconcile           reconciling one window's candidates
//   BM_Ingestion           ingesting them
//
// Every turn carries fresh tool-call ids, so each one appends to the ledger
// like a new turn would. The scripted extractor proposes the same five facts
// every time, so after the first turn they are found as duplicates of what
// is stored (the duplicate test against 5,000 entries is the work measured). Run: bash scripts/bench --benchmark_filter=Extract
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/extract/windowing.h"
#include "engine/hooks/recall_daemon/memory_engine.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_relation_web/relation_web.h"
#include "engine/testing/testing.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace ev = tamberlow::entry_vault;
namespace ej = tamberlow::event_journal;
namespace rd = tamberlow::recall_daemon;
namespace rw = tamberlow::relation_web;
using tamberlow::base::Json;

constexpr int kStored = 5000;
constexpr int kLedgerEvents = 20000;
constexpr int kGraphEdges = 40000;

std::string word(std::mt19937& rng) {
  static const char* syll[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "ze", "qu", "bar", "dex", "fin", "gor"};
  std::string w;
  for (int k = 0, n = 2 + static_cast<int>(rng() % 3); k < n; ++k) w += syll[rng() % 14];
  return w;
}

std::string sentence(std::mt19937& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) s.append(i ? " " : "").append(word(rng));
  return s;
}

// One tool call with its result, as the host writes them: a shell command,
// an edit or a read, with some assistant prose in between.
std::string tool_turn(std::mt19937& rng, const std::string& tid) {
  Json input;
  std::string name;
  switch (rng() % 3) {
    case 0:
      name = "Bash";
      input = {{"command", "pytest -q tests/test_" + word(rng) + ".py"}};
      break;
    case 1:
      name = "Edit";
      input = {{"file_path", "src/" + word(rng) + ".py"}, {"old_string", sentence(rng, 6)},
               {"new_string", sentence(rng, 8)}};
      break;
    default:
      name = "Read";
      input = {{"file_path", "src/" + word(rng) + ".py"}};
  }
  Json call = {{"type", "assistant"},
               {"timestamp", "2026-12-01T10:00:00.000Z"},
               {"message",
                {{"role", "assistant"},
                 {"model", "bench-model"},
                 {"content", Json::array({{{"type", "text"}, {"text", sentence(rng, 30)}},
                                          {{"type", "tool_use"}, {"id", tid}, {"name", name}, {"input", input}}})}}}};
  Json result = {{"type", "user"},
                 {"timestamp", "2026-12-01T10:00:01.000Z"},
                 {"message",
                  {{"role", "user"},
                   {"content", Json::array({{{"tool_use_id", tid},
                                             {"type", "tool_result"},
                                             {"is_error", rng() % 4 == 0},
                                             {"content", sentence(rng, 20)}}})}}}};
  return tamberlow::base::dump_compact(call) + "\n" + tamberlow::base::dump_compact(result) + "\n";
}

// A transcript of about `bytes` bytes whose tool-call ids start with `tag`.
std::string transcript(std::size_t bytes, const std::string& tag, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += tool_turn(rng, tag + "_" + std::to_string(i));
  return out;
}

// Five facts per window, as the extractor would propose them.
std::string extractor_reply() {
  std::mt19937 rng(99);
  Json facts = Json::array();
  for (int i = 0; i < 5; ++i) {
    const std::string name = word(rng);
    const std::string file = word(rng);
    facts.push_back({{"text", fmt::format("The {} module in src/{}.py {}", name, file, sentence(rng, 10))},
                     {"type", i == 0 ? "entity" : "semantic"},
                     {"subject", word(rng)}});
  }
  return facts.dump();
}

struct World {
  tamberlow::testing::TempDir dir;
  std::string root;
  std::string mem_dir;
  std::string url;
  std::unique_ptr<rd::MemoryEngine> eng;
  int turn = 0;

  World() {
    root = dir.file("proj");
    mem_dir = ev::scope_dir(root, "", "channel");
    url = rd::standin_models::scripted_server(
        dir, Json::array({{{"match", "TRANSCRIPT:"}, {"reply", extractor_reply()}}}));
    if (url.empty()) std::abort();
    ::setenv("TAMBERLOW_LLM_URL", url.c_str(), 1);

    std::mt19937 rng(11);
    std::string log;
    for (int i = 0; i < kStored; ++i) {
      Json e = ev::new_entry(sentence(rng, 16), "semantic", {.salience = 0.6, .provenance = Json{{"source", "auto-local"}}});
      log += tamberlow::base::dump_spaced(e) + "\n";
    }
    tamberlow::base::make_dirs(mem_dir);
    tamberlow::base::atomic_write(ev::jsonl_path(mem_dir), log);

    // The ledger, then the graph: memory relations plus the event edges the
    // first refresh derives from the ledger.
    std::string ledger_text;
    for (int i = 0; i < kLedgerEvents; ++i) ledger_text += tool_turn(rng, "seed_" + std::to_string(i));
    ej::ingest_raw(mem_dir, ledger_text, true);
    const std::string gp = rw::graph_path(mem_dir);
    std::string graph;
    for (int i = 0; i < kGraphEdges / 2; ++i) {
      graph += tamberlow::base::dump_spaced(rw::new_edge(word(rng), "uses", word(rng), {.fact_id = fmt::format("f{}", i)})) + "\n";
    }
    tamberlow::base::atomic_write(gp, graph);

    eng = std::make_unique<rd::MemoryEngine>();
    eng->for_tests().models._embedder.with([](rd::Embedder& e) { e = rd::standin_models::hashing_embedder(); });
    eng->for_tests().ingest._derive_event_edges(mem_dir);
    // Embeds the stored entries once, as a running daemon has.
    rd::ExtractOptions warm;
    warm.candidates = std::vector<rd::Record>{std::make_shared<Json>(Json{{"text", "warm-up fact"}})};
    eng->for_tests().extraction.extract("", root, std::move(warm));
  }

  std::string tag() { return fmt::format("t{}", turn++); }
};

World& world() {
  static World* w = new World;
  return *w;
}

const std::vector<std::size_t> kSizes = {10 * 1024, 63 * 1024, 1024 * 1024};

void BM_Extract(benchmark::State& state) {
  World& w = world();
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  long long added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string t = transcript(bytes, w.tag(), static_cast<unsigned>(w.turn));
    rd::ExtractOptions opts;
    opts.transcript = t;
    opts.goal = "make the readers stream";
    state.ResumeTiming();
    rd::ExtractOutcome out = w.eng->for_tests().extraction.extract("", w.root, std::move(opts));
    added += out.stats.value("added", 0);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["added/turn"] = static_cast<double>(added) / static_cast<double>(state.iterations());
}

void BM_Windowing(benchmark::State& state) {
  const std::string t = rd::with_goal_line(transcript(static_cast<std::size_t>(state.range(0)), "w", 1), "a goal");
  for (auto _ : state) {
    benchmark::DoNotOptimize(rd::add_heads(rd::cut_windows(t)));
    benchmark::DoNotOptimize(rd::transcript_line_keys(t));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_IngestRaw(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string t = transcript(static_cast<std::size_t>(state.range(0)), w.tag(), 5);
    state.ResumeTiming();
    benchmark::DoNotOptimize(ej::ingest_raw(w.mem_dir, t));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EventEdges(benchmark::State& state) {
  World& w = world();
  std::mt19937 rng(3);
  for (auto _ : state) {
    state.PauseTiming();
    std::string t;
    const std::string tag = w.tag();
    for (int i = 0; i < 10; ++i) t += tool_turn(rng, tag + "_" + std::to_string(i));
    ej::ingest_raw(w.mem_dir, t);
    state.ResumeTiming();
    benchmark::DoNotOptimize(w.eng->for_tests().ingest._derive_event_edges(w.mem_dir));
  }
}

std::vector<rd::Record> window_candidates() {
  std::vector<rd::Record> out;
  for (const Json& c : Json::parse(extractor_reply())) out.push_back(std::make_shared<Json>(c));
  return out;
}

void BM_Reconcile(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.eng->for_tests().ingest._reconcile_candidates("", w.root, window_candidates()));
  }
}

void BM_Ingestion(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.eng->for_tests().ingest.ingest_candidates("", w.root, window_candidates()));
  }
}

BENCHMARK(BM_Extract)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Windowing)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IngestRaw)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_EventEdges)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_Reconcile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ingestion)->Unit(benchmark::kMillisecond);

}  // namespace
