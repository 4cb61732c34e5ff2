// Code state of memories. The staleness pass runs on every consolidation of
// a memory directory; anchoring runs for every new memory. Figures: one pass
// over 200 anchored entries in a 1,000-file repository (nothing changed,
// and every entry stale), and anchoring 200 entries, where git is asked for
// HEAD once per project folder while nothing HEAD rests on changes
// (counted through a logging `git` on PATH).
#include "engine/hooks/_code_stamps/code_stamps.h"
#include "engine/hooks/_code_stamps/test_support.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace cs = tamberlow::code_stamps;
using tamberlow::base::Json;

constexpr int kFiles = 1000;
constexpr int kEntries = 200;

std::string file_name(int i) {
  return "src/pkg_" + std::to_string(i % 40) + "/module_" + std::to_string(i) + ".py";
}

struct Project {
  cs::test::GitOnPath git;  // logs every run, then hands it to the real git
  tamberlow::testing::GitRepo repo;
  std::string mem_dir;
  std::string jp;
  std::vector<Json> templates;  // the entries before anchoring
  long first_pass_head_runs = 0;

  Project() {
    for (int i = 0; i < kFiles; ++i) {
      std::string body;
      for (int line = 0; line < 40; ++line) body += "value_" + std::to_string(line) + " = compute(" + std::to_string(i) + ")\n";
      repo.write(file_name(i), body);
    }
    repo.write("scripts/run.sh", "echo run\n");
    repo.write(".gitignore", ".tamberlow/\n");
    repo.commit("project");
    mem_dir = repo.root() + "/.tamberlow/memory";
    jp = cs::store::jsonl_path(mem_dir);
    for (int i = 0; i < kEntries; ++i) {
      const int a = (i * 7) % kFiles, b = (i * 13 + 1) % kFiles, c = (i * 31 + 2) % kFiles;
      templates.push_back(Json{{"id", "entry-" + std::to_string(i)},
                               {"text", "Edit " + file_name(a) + " together with " + file_name(b)},
                               {"detail", "the helper lives in " + file_name(c)},
                               {"command", i % 2 ? "bash scripts/run.sh" : "python3 -m pytest -q"},
                               {"salience", 0.6}});
    }
    const long before = head_runs();
    for (Json e : templates) cs::anchor_files(e, mem_dir);
    first_pass_head_runs = head_runs() - before;
  }

  long head_runs() const {
    long n = 0;
    for (const std::string& r : git.runs()) n += r.find("rev-parse --short HEAD") != std::string::npos;
    return n;
  }
};

Project& project() {
  static Project* p = new Project();
  return *p;
}

// Anchored copies of the entries.
cs::store::Records anchored() {
  Project& p = project();
  cs::store::Records out;
  for (const Json& t : p.templates) {
    auto e = std::make_shared<Json>(t);
    cs::anchor_files(*e, p.mem_dir);
    out.push_back(std::move(e));
  }
  return out;
}

void BM_StalenessPassUnchanged(benchmark::State& state) {
  Project& p = project();
  const cs::store::Records cur = anchored();
  const long long cap = state.range(0);
  cs::StalenessCounts counts;
  for (auto _ : state) {
    counts = cs::staleness_pass(p.jp, cur, p.repo.root(), cap);
    benchmark::DoNotOptimize(counts);
  }
  state.counters["code_stale"] = static_cast<double>(counts.code_stale);
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_StalenessPassUnchanged)->Arg(cs::STALENESS_CAP)->Arg(kEntries)->Unit(benchmark::kMillisecond);

// Every entry's first file no longer matches: each entry gets its flag and
// its salience record appended to the entries log.
void BM_StalenessPassAllStale(benchmark::State& state) {
  Project& p = project();
  const cs::store::Records base = anchored();
  for (const cs::store::Record& e : base) (*e)["file_state"].begin().value() = "000000000000";
  cs::StalenessCounts counts;
  for (auto _ : state) {
    state.PauseTiming();
    cs::store::Records cur;
    for (const cs::store::Record& e : base) cur.push_back(std::make_shared<Json>(*e));
    state.ResumeTiming();
    counts = cs::staleness_pass(p.jp, cur, p.repo.root());
  }
  state.counters["code_stale"] = static_cast<double>(counts.code_stale);
}
BENCHMARK(BM_StalenessPassAllStale)->Unit(benchmark::kMillisecond);

// Anchoring 200 new entries: fingerprints of their files plus the commit.
// Git runs once for the project folder while its HEAD stays where it is,
// so every pass after the first asks git nothing.
void BM_AnchorEntries(benchmark::State& state) {
  Project& p = project();
  const long before = p.head_runs();
  for (auto _ : state) {
    cs::store::Records cur = anchored();
    benchmark::DoNotOptimize(cur);
  }
  state.counters["git_head_runs_first_pass"] = static_cast<double>(p.first_pass_head_runs);
  state.counters["git_head_runs_later"] = static_cast<double>(p.head_runs() - before);
}
BENCHMARK(BM_AnchorEntries)->Unit(benchmark::kMillisecond);

}  // namespace
