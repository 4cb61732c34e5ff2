// The consolidation pass of one memory directory.
//
// Cases (targets in brackets):
//   FirstPass/n/vector  a forced first pass (no entry compared yet: the 400
//                       newest entries are the first side) over n entries,
//                       by token overlap (vector 0) or by cosine over
//                       384-dimension vectors from a warm cache (vector 1)
//                       [<= 500 ms at 5,000, <= 1.2 s at 10,000]
//   NextPass/n/vector   a forced pass over n entries that passes compared
//                       (each at most 400), after 10 new ones came: the
//                       first side is only those [<= the first pass]
//   CompactionLock      rewrite_log of 10,000 entries while another thread
//                       appends side records one after another: the
//                       longest an append waits during one rewrite (what
//                       the log's lock costs a writer) [<= 50 ms], and the
//                       whole rewrite's length (rewrite_ms)
//   SkipUnchanged       unforced passes over 1,000 unchanged directories
//                       [<= 10 ms for all]
//   InsightLinking      one insight attempt over 1,000 entries with warm
//                       vectors; reports embedder calls and texts embedded
//   DecaySimulation     30 forced passes at one fixed now over entries 200
//                       and 45 days old, of each type and none, salience
//                       0.7, with and without 3 recent uses: prints the
//                       salience after each pass, the pass that pruned the
//                       entry, and what one pass alone gives
#include "bench/memory_project.h"

#include "engine/base/files.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_scoring/scoring.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

namespace {

using namespace tamberlow::bench::memory;
namespace scoring = tamberlow::scoring;
namespace base = tamberlow::base;

rd::MemoryEngine& engine_with(bool vectors) {
  static rd::MemoryEngine* lexical = new rd::MemoryEngine;
  static rd::MemoryEngine* semantic = [] {
    auto* e = new rd::MemoryEngine;
    e->for_tests().models._embedder.with([](rd::Embedder& f) { f = sm::hashing_embedder(); });
    return e;
  }();
  return vectors ? *semantic : *lexical;
}

// Puts back the entries log as it was and removes marker files.
void restore(const std::string& jp, const std::string& original, const std::vector<std::string>& markers) {
  base::atomic_write(jp, original);
  for (const std::string& marker : markers) std::filesystem::remove(marker);
}

// The files of what the merge step compared in `dir`.
std::vector<std::string> merge_marks(const std::string& dir) { return {dir + "/.merged-at", dir + "/.merge-compared"}; }

void no_extractor() {
  ::unsetenv("TAMBERLOW_LLM_URL");
  ::unsetenv("TAMBERLOW_EMBED_URL");
}

// Forced passes over the project of state.range(0) entries, by token
// overlap (range(1) 0) or by cosine, each timed after `prepare` ran untimed
// on the folder as no pass left it.
void time_passes(benchmark::State& state, const std::function<void(rd::MemoryEngine&, const std::string&)>& prepare) {
  no_extractor();
  Project& p = project(static_cast<int>(state.range(0)));
  rd::MemoryEngine& engine = engine_with(state.range(1) != 0);
  const std::string dir = ev::project_memory_dir(p.root);
  const std::string jp = ev::jsonl_path(dir);
  const std::string original = *base::read_file(jp);
  Times t;
  long long merged = 0;
  for (auto _ : state) {
    state.PauseTiming();
    restore(jp, original, merge_marks(dir));
    prepare(engine, dir);
    state.ResumeTiming();
    timed(t, [&] {
      merged = engine.for_tests().consolidation._consolidate_dir(dir, std::nullopt, true)["merged"].get<long long>();
    });
  }
  restore(jp, original, merge_marks(dir));
  state.counters["merged"] = static_cast<double>(merged);
  t.report(state);
}

void BM_FirstPass(benchmark::State& state) {
  time_passes(state, [](rd::MemoryEngine&, const std::string&) {});
}
BENCHMARK(BM_FirstPass)
    ->ArgsProduct({{1000, 5000, 10000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_NextPass(benchmark::State& state) {
  // The folder as forced passes leave it once they compared every entry
  // (400 at most each), kept for every iteration: the log and the files of
  // what the merge step compared.
  std::optional<std::map<std::string, std::string>> settled;
  time_passes(state, [&](rd::MemoryEngine& engine, const std::string& dir) {
    if (!settled) {
      for (std::int64_t done = 0; done <= state.range(0); done += 400) {
        engine.for_tests().consolidation._consolidate_dir(dir, std::nullopt, true);
      }
      settled.emplace();
      std::vector<std::string> files = merge_marks(dir);
      files.push_back(ev::jsonl_path(dir));
      for (const std::string& path : files) {
        if (std::optional<std::string> text = base::read_file(path)) (*settled)[path] = *text;
      }
    }
    for (const auto& [path, text] : *settled) base::atomic_write(path, text);
    for (int i = 0; i < 10; ++i) {
      ev::append_entry(ev::jsonl_path(dir),
                       ev::new_entry(fmt::format("fresh note {0} on w{0}a w{0}b w{0}c", i), "semantic"));
    }
  });
}
BENCHMARK(BM_NextPass)->ArgsProduct({{1000, 10000}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CompactionLock(benchmark::State& state) {
  Project& p = project(10000);
  const std::string jp = ev::jsonl_path(ev::project_memory_dir(p.root));
  const std::string original = *base::read_file(jp);
  std::vector<Json> keep;
  for (const ev::Record& r : ev::current_entries(ev::load_entries(jp))) keep.push_back(scoring::_clean_entry(*r));
  Times waits, rewrites;
  for (auto _ : state) {
    const ev::FileIdent ident = ev::_file_ident(jp);
    std::atomic<bool> done{false};
    double longest = 0;
    std::thread writer([&] {
      for (std::size_t k = 0; !done; ++k) {
        const auto start = std::chrono::steady_clock::now();
        ev::append_pin(jp, p.ids[k % p.ids.size()], true);
        longest = std::max(longest,
                           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
    });
    timed(rewrites, [&] { ev::rewrite_log(jp, keep, ident); });
    done = true;
    writer.join();
    waits.ms.push_back(longest);
  }
  base::atomic_write(jp, original);
  waits.report(state);
  std::sort(rewrites.ms.begin(), rewrites.ms.end());
  state.counters["rewrite_ms"] = rewrites.ms[rewrites.ms.size() / 2];
}
BENCHMARK(BM_CompactionLock)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SkipUnchanged(benchmark::State& state) {
  no_extractor();
  tamberlow::testing::TempDir root;
  rd::MemoryEngine engine;
  std::vector<std::string> dirs;
  for (int i = 0; i < 1000; ++i) {
    // The project folder is the user's: the store makes only its own
    // folders inside it.
    const std::string project = root.path() + "/p" + std::to_string(i);
    base::make_dirs(project);
    dirs.push_back(project + "/.tamberlow/memory");
    ev::append_entry(ev::jsonl_path(dirs.back()), ev::new_entry("fact " + std::to_string(i), "semantic"));
    engine.for_tests().consolidation._consolidate_dir(dirs.back());
  }
  Times t;
  long long skipped = 0;
  for (auto _ : state) {
    skipped = 0;
    timed(t, [&] {
      for (const std::string& d : dirs)
        skipped += engine.for_tests().consolidation._consolidate_dir(d).contains("skipped") ? 1 : 0;
    });
  }
  state.counters["skipped"] = static_cast<double>(skipped);
  t.report(state);
}
BENCHMARK(BM_SkipUnchanged)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_InsightLinking(benchmark::State& state) {
  tamberlow::testing::TempDir models;
  const std::string url = sm::scripted_server(
      models, Json::array({{{"match", "RECENT MEMORIES:"},
                            {"reply", R"([{"text": "build test deploy cache parser config server"},)"
                                      R"( {"text": "queue worker schema index module script"}])"}}}));
  ::setenv("TAMBERLOW_LLM_URL", url.c_str(), 1);
  Project& p = project(1000);
  const std::string dir = ev::project_memory_dir(p.root);
  const std::string jp = ev::jsonl_path(dir);
  const std::string original = *base::read_file(jp);
  rd::MemoryEngine engine;
  auto calls = std::make_shared<std::pair<long long, long long>>(0, 0);
  engine.for_tests().models._embedder.with([calls](rd::Embedder& f) {
    f = [calls, inner = sm::hashing_embedder()](const std::vector<std::string>& texts) {
      calls->first += 1;
      calls->second += static_cast<long long>(texts.size());
      return inner(texts);
    };
  });
  Times t;
  long long added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    restore(jp, original, {dir + "/.reflected"});
    const ev::Records cur = ev::current_entries(ev::load_entries(jp));
    *calls = {0, 0};
    state.ResumeTiming();
    timed(t, [&] { added = engine.for_tests().consolidation._synthesize_insights(dir, cur); });
  }
  restore(jp, original, {dir + "/.reflected"});
  ::unsetenv("TAMBERLOW_LLM_URL");
  tamberlow::model_runtime::kill_spawned_llms();
  state.counters["added"] = static_cast<double>(added);
  state.counters["embed_calls"] = static_cast<double>(calls->first);
  state.counters["texts_embedded"] = static_cast<double>(calls->second);
  t.report(state);
}
BENCHMARK(BM_InsightLinking)->Unit(benchmark::kMillisecond)->Iterations(3);

// What one pass alone would give an entry: decay over its whole age plus
// reinforcement, clamped, as the pass computes it.
double one_pass(double sal, double age, double half_life, int uses, double last_used_days) {
  const double reinforce = std::min(0.05 * uses, 0.35) * (0.5 + 0.5 * (uses > 0 ? std::pow(0.5, last_used_days / 30.0) : 0.0));
  return std::clamp(sal * std::pow(0.5, age / half_life) + reinforce, 0.0, 1.0);
}

void BM_DecaySimulation(benchmark::State& state) {
  no_extractor();
  const double age = static_cast<double>(state.range(0));
  const char* types[] = {"episodic", "semantic", "procedural", "entity", ""};
  const double half_lives[] = {10.0, 45.0, 60.0, 45.0, 30.0};
  for (auto _ : state) {
    tamberlow::testing::TempDir root;
    const std::string dir = root.path() + "/.tamberlow/memory";
    const std::string jp = ev::jsonl_path(dir);
    const base::DateTime now = scoring::_now_dt();
    struct Row {
      std::string label;
      std::string id;
      double single;
      std::vector<double> sal;
      int pruned_at = 0;
    };
    std::vector<Row> rows;
    for (int t = 0; t < 5; ++t) {
      for (int uses : {0, 3}) {
        ev::NewEntryOptions o;
        o.salience = 0.7;
        // Texts that share no word, so no two are merged.
        static const char* kTopics[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                                        "hotel", "india", "juliet"};
        Json e = ev::new_entry(std::string(kTopics[rows.size()]) + " " + std::to_string(rows.size() * 1111),
                               types[t][0] ? Json(types[t]) : Json(nullptr), o);
        e["valid_from"] = e["created_at"] = scoring::_iso_days_ago(now, age);
        ev::append_entry(jp, e);
        const std::string id = e["id"];
        for (int u = 0; u < uses; ++u) {
          std::ofstream(ev::uses_path(jp), std::ios::app)
              << Json{{"use", id}, {"at", scoring::_iso_days_ago(now, 2)}}.dump() << "\n";
        }
        rows.push_back({std::string(types[t][0] ? types[t] : "(none)") + (uses ? " +3 uses" : ""), id,
                        one_pass(0.7, age, half_lives[t], uses, 2.0), {}, 0});
      }
    }
    rd::MemoryEngine engine;
    for (int pass = 1; pass <= 30; ++pass) {
      engine.for_tests().consolidation._consolidate_dir(dir, now, true);
      std::map<std::string, Json> all;
      for (const ev::Record& r : ev::load_entries(jp)) all[(*r)["id"]] = *r;
      for (Row& row : rows) {
        const Json& e = all.at(row.id);
        row.sal.push_back(e["salience"].get<double>());
        if (row.pruned_at == 0 && e.contains("valid_to") && !e["valid_to"].is_null()) row.pruned_at = pass;
      }
    }
    std::printf("\nDecay simulation, entries %.0f days old, salience 0.7, 30 forced passes at one now\n", age);
    std::printf("%-22s %8s %8s %8s %8s %8s %8s %8s %7s\n", "type", "single", "pass 1", "pass 2", "pass 3", "pass 5",
                "pass 10", "pass 30", "pruned");
    for (const Row& row : rows) {
      std::printf("%-22s %8.5f %8.5f %8.5f %8.5f %8.5f %8.5f %8.5f %7s\n", row.label.c_str(), row.single, row.sal[0],
                  row.sal[1], row.sal[2], row.sal[4], row.sal[9], row.sal[29],
                  row.pruned_at ? std::to_string(row.pruned_at).c_str() : "-");
    }
  }
}
BENCHMARK(BM_DecaySimulation)->Arg(200)->Arg(45)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
