// Latency of the read tools "timeline", "file_brief", "recap", "history" and
// of "revise", in process against the engine.
//
// A project memory of 10,000 current entries and 20,000 side records (a
// fifth of the entries anchored to a source file, 200 subjects of 10
// versions each, the versions a subject replaced retired), a 100,000-event
// ledger in the same directory, the stand-in's hashing embedder in process,
// caches warm. Cases (targets in brackets):
//   LoadEntries          one load_entries of the project log: the yardstick
//   TimelineNoQuery      timeline with the defaults [p95 <= 10 ms]
//   TimelineQueryFile    timeline with a query and a file [p95 <= 20 ms]
//   FileBrief            file_brief of a file the ledger names [p95 <= 8 ms]
//   Recap, History       recap of 7 days, the history of one subject
//                        [<= 1.3 x LoadEntries]
//   Revise               a revision of a different entry each time
//                        [<= 1.5 x LoadEntries]
// Each case reports p50 and p95 in milliseconds.
#include "bench/memory_project.h"
#include "bench/synthetic_ledger.h"
#include "engine/hooks/_scoring/scoring.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace tamberlow::bench::memory;
namespace sc = tamberlow::scoring;
namespace lg = tamberlow::bench::ledger;

constexpr int kEntries = 10000;
constexpr int kSideRecords = 20000;
constexpr int kEvents = 100000;
constexpr int kSubjects = 200;

struct ToolsProject {
  tamberlow::testing::TempDir dir;
  std::string root;
  std::string jp;
  std::vector<std::string> revisable;  // current entries without a subject
  std::vector<std::string> files;      // files entries are anchored to
  std::unique_ptr<rd::MemoryEngine> engine;
};

ToolsProject& tools_project() {
  static ToolsProject* p = [] {
    (void)data_root();
    auto* out = new ToolsProject;
    out->root = out->dir.path();
    const std::string mem = ev::project_memory_dir(out->root);
    out->jp = ev::jsonl_path(mem);
    std::mt19937 rng(11);
    const std::vector<std::string> words = vocabulary();
    const std::string recent = sc::_iso_days_ago(sc::_now_dt(), 3).substr(0, 19) + "+00:00";
    const std::string old = sc::_iso_days_ago(sc::_now_dt(), 60).substr(0, 19) + "+00:00";
    tamberlow::base::SyncBatch one_sync;
    std::vector<std::string> latest(kSubjects);  // the current version of each subject
    std::vector<std::string> ids;
    for (int i = 0; i < kEntries; ++i) {
      ev::NewEntryOptions o;
      o.salience = (rng() % 100) / 100.0;
      const bool versioned = i < kSubjects * 10;
      if (versioned && !latest[i % kSubjects].empty()) o.supersedes = latest[i % kSubjects];
      Json e = ev::new_entry(sentence(rng, words, 12 + static_cast<int>(rng() % 10)), "semantic", o);
      if (versioned) e["subject"] = "subject-" + std::to_string(i % kSubjects);
      if (i % 5 == 0) {
        std::mt19937 prng(rng());
        e["files"] = Json::array({lg::path(prng).substr(2)});
        if (i % 20 == 0) e["polarity"] = "avoid";
        if (i % 25 == 0) e["code_changed"] = true;
      }
      e["created_at"] = i % 10 == 3 ? recent : old;
      e["valid_from"] = e["created_at"];
      if (!ev::append_entry(out->jp, e)) throw std::runtime_error("cannot write the entries log");
      const std::string id = e["id"].get<std::string>();
      ids.push_back(id);
      if (versioned) latest[i % kSubjects] = id;
      if (!versioned) out->revisable.push_back(id);
      if (e.contains("files")) out->files.push_back(e["files"][0].get<std::string>());
    }
    for (int k = 0; k < kSideRecords; ++k) {
      const std::string& id = ids[rng() % ids.size()];
      if (k % 2 == 0) {
        ev::append_salience(out->jp, id, (rng() % 100) / 100.0);
      } else {
        ev::append_flag(out->jp, id, "helpful_count", static_cast<int>(rng() % 5));
      }
    }
    lg::write_ledger(mem, kEvents);
    out->engine = std::make_unique<rd::MemoryEngine>();
    out->engine->for_tests().models._embedder.with([](rd::Embedder& e) { e = sm::hashing_embedder(); });
    out->engine->retrieve("bench", out->root, "warm up");
    return out;
  }();
  return *p;
}

void BM_LoadEntries(benchmark::State& state) {
  ToolsProject& p = tools_project();
  Times t;
  for (auto _ : state) timed(t, [&] { benchmark::DoNotOptimize(ev::load_entries(p.jp)); });
  t.report(state);
}
BENCHMARK(BM_LoadEntries)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_TimelineNoQuery(benchmark::State& state) {
  ToolsProject& p = tools_project();
  p.engine->timeline("bench", p.root);
  Times t;
  for (auto _ : state) {
    timed(t, [&] {
      if (p.engine->timeline("bench", p.root)["n"] != 40) throw std::runtime_error("short timeline");
    });
  }
  t.report(state);
}
BENCHMARK(BM_TimelineNoQuery)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_TimelineQueryFile(benchmark::State& state) {
  ToolsProject& p = tools_project();
  Times t;
  std::size_t i = 0;
  std::mt19937 rng(3);
  const std::vector<std::string> words = vocabulary();
  for (auto _ : state) {
    tamberlow::recall_ops::TimelineOptions opts;
    opts.query = sentence(rng, words, 4);
    opts.file = p.files[(i++ * 7919) % p.files.size()];
    timed(t, [&] { benchmark::DoNotOptimize(p.engine->timeline("bench", p.root, opts)); });
  }
  t.report(state);
}
BENCHMARK(BM_TimelineQueryFile)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_FileBrief(benchmark::State& state) {
  ToolsProject& p = tools_project();
  Times t;
  std::size_t i = 0;
  std::size_t edits = 0;
  for (auto _ : state) {
    const std::string& file = p.files[(i++ * 7919) % p.files.size()];
    timed(t, [&] { edits += p.engine->file_brief("bench", p.root, file)["edits"].get<std::size_t>(); });
  }
  state.counters["edits_per_call"] = static_cast<double>(edits) / static_cast<double>(std::max<std::size_t>(i, 1));
  t.report(state);
}
BENCHMARK(BM_FileBrief)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_Recap(benchmark::State& state) {
  ToolsProject& p = tools_project();
  Times t;
  for (auto _ : state) {
    timed(t, [&] {
      if (p.engine->recap("bench", p.root)["new"] == 0) throw std::runtime_error("empty recap");
    });
  }
  t.report(state);
}
BENCHMARK(BM_Recap)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_History(benchmark::State& state) {
  ToolsProject& p = tools_project();
  Times t;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string subject = "SUBJECT-" + std::to_string(i++ % kSubjects);
    timed(t, [&] {
      if (p.engine->subject_history("bench", p.root, subject)["n"] != 10) throw std::runtime_error("short history");
    });
  }
  t.report(state);
}
BENCHMARK(BM_History)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Last: every call adds a version and a retirement to the log.
void BM_Revise(benchmark::State& state) {
  ToolsProject& p = tools_project();
  Times t;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& id = p.revisable[i++ % p.revisable.size()];
    timed(t, [&] {
      const Json reply = p.engine->revise("bench", p.root, id, "revised fact number " + std::to_string(i));
      if (!reply.contains("ok")) throw std::runtime_error("revise refused: " + reply.dump());
    });
  }
  t.report(state);
}
BENCHMARK(BM_Revise)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
