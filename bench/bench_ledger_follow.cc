// The daemon's follow of a live session with many sub-agents: the first
// capture reads each sub-agent's transcript once and writes the follow state
// once, so its cost per sub-agent stays flat as their number grows; a pass
// that finds nothing new writes nothing. A session of 1,100 sub-agents once
// cost a rewrite of the follow state per sub-agent (quadratic in their
// number) and 55 MB written per idle minute.
//
// Each benchmark reports `bytes_written`, what the process wrote to files per
// run (wchar of /proc/self/io); the first capture also `s_per_agent`.
#include "bench/proc_io.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/recall_daemon/daemon/ledger_follow.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using tamberlow::base::Json;
namespace rd = tamberlow::recall_daemon;

// One folder for the whole run; the data root must be known before anything
// looks at it (it is fixed at first use).
struct Workspace {
  std::string dir;
  std::string folder;  // the host's folder of the project's transcripts
  int projects = 0;

  Workspace() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-ledger-follow-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    ::setenv("TAMBERLOW_DATA_DIR", (dir + "/data").c_str(), 1);
    ::setenv("HOME", (dir + "/home").c_str(), 1);
    folder = dir + "/home/.claude/projects/-p";
    tamberlow::base::make_dirs(dir + "/data");
  }
  ~Workspace() { std::filesystem::remove_all(dir); }

  static std::string line(const Json& rec) { return tamberlow::base::dump_compact(rec) + "\n"; }

  // A session "s<n>" whose `n` sub-agents made one call each, in the
  // "<session>/subagents" layout; its transcript's path.
  std::string session(int n) const {
    const std::string id = "s" + std::to_string(n);
    const std::string agents = folder + "/" + id + "/subagents";
    tamberlow::base::make_dirs(agents);
    for (int i = 0; i < n; ++i) {
      const std::string tid = "toolu_" + std::to_string(i);
      std::ofstream(agents + "/agent-a" + std::to_string(i) + ".jsonl")
          << line({{"type", "assistant"}, {"timestamp", "2025-06-01T10:20:30.000Z"},
                   {"message", {{"role", "assistant"},
                                {"content", Json::array({{{"type", "tool_use"}, {"id", tid}, {"name", "Read"},
                                                          {"input", {{"file_path", "/p/src/" + tid + ".py"}}}}})}}}})
          << line({{"type", "user"},
                   {"message", {{"role", "user"},
                                {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", tid}, {"content", "x"}}})}}}});
    }
    const std::string path = folder + "/" + id + ".jsonl";
    std::ofstream(path) << line({{"type", "user"}, {"message", {{"role", "user"}, {"content", "fan out"}}}});
    return path;
  }

  // A project folder not used before: its ledger is empty.
  std::string fresh_memory_dir() {
    const std::string root = dir + "/proj-" + std::to_string(projects++);
    tamberlow::base::make_dirs(root);
    return tamberlow::entry_vault::scope_dir(root, "", "channel");
  }
};

Workspace& ws() {
  static Workspace w;
  return w;
}

// A capture request naming a session the daemon has not followed yet, whose
// `range(0)` sub-agents' calls all go into the ledger.
void BM_FirstCaptureWithSubAgents(benchmark::State& state) {
  Workspace& w = ws();
  const int n = static_cast<int>(state.range(0));
  const std::string session = w.session(n);
  long long written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rd::_forget_followed_transcripts();
    std::filesystem::remove(w.dir + "/data/ledger-follow.json");
    const std::string mem_dir = w.fresh_memory_dir();
    const long long before = tamberlow::bench::proc_io("wchar:");
    state.ResumeTiming();
    if (!rd::follow_captured(mem_dir, session)) state.SkipWithError("not followed");
    state.PauseTiming();
    written += tamberlow::bench::proc_io("wchar:") - before;
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["bytes_written"] = benchmark::Counter(static_cast<double>(written) / runs);
  state.counters["s_per_agent"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FirstCaptureWithSubAgents)->Arg(128)->Arg(1100)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// The background pass over that session once it is followed, with nothing
// new in any of its transcripts.
void BM_IdlePassWithSubAgents(benchmark::State& state) {
  Workspace& w = ws();
  const int n = static_cast<int>(state.range(0));
  const std::string session = w.session(n);
  rd::_forget_followed_transcripts();
  std::filesystem::remove(w.dir + "/data/ledger-follow.json");
  if (!rd::follow_captured(w.fresh_memory_dir(), session)) state.SkipWithError("not followed");
  const long long before = tamberlow::bench::proc_io("wchar:");
  for (auto _ : state) benchmark::DoNotOptimize(rd::ledger_follow_pass());
  const long long written = tamberlow::bench::proc_io("wchar:") - before;
  state.counters["bytes_written"] = benchmark::Counter(static_cast<double>(written) / state.iterations());
}
BENCHMARK(BM_IdlePassWithSubAgents)->Arg(128)->Arg(1100)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
