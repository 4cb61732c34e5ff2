// Session history and backfill.
//
//   BM_LiveCoverage/<records>  the live-coverage step of one "extract" turn:
//                              the transcript's size, the session's latest
//                              sessions-ledger record, one appended record,
//                              against a ledger of 100 .. 100,000 records
//                              over 500 sessions
//   BM_SessionsRoundTrip       a "sessions" request through a real daemon's
//                              socket, for a project with 1,000 sessions
//                              captured live (one size query each)
//   BM_BackfillWalk            backfill_session over a 50 MB Claude Code
//                              transcript, extraction stubbed: the events
//                              copy, the message walk, chunking and one
//                              ledger record per chunk (MB/s of transcript)
//   BM_BackfillNoop            the second run over the same transcript, with
//                              nothing left to extract
//
// Run: bash scripts/bench --benchmark_filter='LiveCoverage|Sessions|Backfill'
#include "bench/daemon_child.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/recall_daemon/daemon/router.h"
#include "engine/hooks/recall_daemon/memory_engine.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"
#include "engine/testing/testing.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace {

namespace ev = tamberlow::entry_vault;
namespace hs = tamberlow::history_sweep;
namespace rd = tamberlow::recall_daemon;
namespace ss = tamberlow::socket_shim;
using tamberlow::base::Json;

std::string jl(const Json& v) { return tamberlow::base::dump_compact(v) + "\n"; }

Json live_record(const std::string& sid, const std::string& path, std::int64_t n) {
  const std::string now = tamberlow::scoring::_now_iso();
  return {{"session", sid}, {"path", path},        {"covered_bytes", 0},   {"live_from", n},   {"live_end", n + 100},
          {"live_at", now}, {"total_bytes", n + 100}, {"at", now},        {"src", "live"}};
}

void BM_LiveCoverage(benchmark::State& state) {
  tamberlow::testing::TempDir dir;
  const std::string mem = dir.file("mem");
  const std::string transcript = dir.write("t.jsonl", std::string(4096, 'x'));
  const int records = static_cast<int>(state.range(0));
  std::string text;
  for (int i = 0; i < records; ++i) text += jl(live_record("s" + std::to_string(i % 500), transcript, i));
  tamberlow::base::make_dirs(mem);
  tamberlow::base::atomic_write(hs::_sessions_ledger_path(mem), text);
  (void)hs::_latest_session_record(mem, "s0");  // the daemon has read it before
  std::int64_t n = 0;
  for (auto _ : state) {
    struct stat st {};
    ::stat(transcript.c_str(), &st);
    Json prev = hs::_latest_session_record(mem, "s7");
    benchmark::DoNotOptimize(prev);
    hs::_ledger_append(mem, live_record("s7", transcript, st.st_size + ++n));
  }
  state.counters["records"] = records;
}
BENCHMARK(BM_LiveCoverage)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A project with one memory and 1,000 sessions captured live, each with its
// transcript on disk.
void write_sessions_project(const tamberlow::testing::TempDir& project) {
  const std::string mem = ev::scope_dir(project.path(), "", "channel");
  ev::append_entry(ev::jsonl_path(mem), ev::new_entry("a memory keeps the sessions listed", "semantic"));
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    const std::string t = project.write("t/s" + std::to_string(i) + ".jsonl", std::string(200, 'x'));
    text += jl(live_record(fmt::format("s{}", i), t, 100));
  }
  tamberlow::base::atomic_write(hs::_sessions_ledger_path(mem), text);
}

void BM_SessionsRoundTrip(benchmark::State& state) {
  tamberlow::testing::TempDir project;
  write_sessions_project(project);
  tamberlow::bench::DaemonProcess d;
  const Json req = {{"op", "sessions"}, {"ws", ""}, {"root", project.path()}};
  for (auto _ : state) {
    Json reply = ss::call(d.sock(), req, 10.0);
    if (reply["sessions"].size() != 1000) state.SkipWithError("sessions missing");
  }
}
BENCHMARK(BM_SessionsRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same op in process: the daemon's share of the round trip.
void BM_SessionsOp(benchmark::State& state) {
  tamberlow::testing::TempDir project;
  write_sessions_project(project);
  rd::MemoryEngine engine;
  const Json req = {{"op", "sessions"}, {"ws", ""}, {"root", project.path()}};
  for (auto _ : state) {
    Json reply = rd::route(engine, req);
    if (reply["sessions"].size() != 1000) state.SkipWithError("sessions missing");
    benchmark::DoNotOptimize(tamberlow::base::dump_spaced(reply, tamberlow::base::NonAscii::kKeep));
  }
}
BENCHMARK(BM_SessionsOp)->Unit(benchmark::kMillisecond);

// A transcript of about `bytes` bytes in the proportions of a working
// session: the user's words, the assistant's text, a tool call and its
// (large) result per turn.
std::string working_session(std::size_t bytes) {
  std::string out;
  const std::string user(200, 'u');
  const std::string said(800, 'a');
  const std::string output(6000, 'o');
  for (int turn = 0; out.size() < bytes; ++turn) {
    const std::string ts = "2025-06-01T10:00:00.000Z";
    const std::string tid = "toolu_" + std::to_string(turn);
    out += jl({{"type", "user"}, {"timestamp", ts}, {"message", {{"role", "user"}, {"content", user}}}});
    out += jl({{"type", "assistant"}, {"timestamp", ts},
               {"message", {{"role", "assistant"}, {"model", "claude-bench"},
                            {"content", Json::array({{{"type", "text"}, {"text", said}},
                                                     {{"type", "tool_use"}, {"id", tid}, {"name", "Bash"},
                                                      {"input", {{"command", "make test-" + std::to_string(turn)}}}}})}}}});
    out += jl({{"type", "user"}, {"timestamp", ts},
               {"message", {{"role", "user"}, {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", tid},
                                                                        {"content", output}}})}}}});
  }
  return out;
}

struct WalkSetup {
  tamberlow::testing::TempDir project;
  std::string transcript;
  std::unique_ptr<rd::MemoryEngine> engine;
  std::size_t size = 0;

  WalkSetup() {
    const std::string text = working_session(50u << 20);
    size = text.size();
    transcript = project.write("t/bench-session.jsonl", text);
    engine = std::make_unique<rd::MemoryEngine>();
    engine->for_tests().ingest._anchor_files = nullptr;
    engine->for_tests().backfill._extract_chunk = [](const std::string&, const rd::OptNow&) {
      rd::TranscriptExtraction none;
      none.failed = 0;
      return none;
    };
  }
  Json run() { return engine->for_tests().backfill.backfill_session("", project.path(), transcript, "bench-session"); }
  void forget() {
    std::error_code ec;
    std::filesystem::remove_all(ev::scope_dir(project.path(), "", "channel"), ec);
  }
};

void BM_BackfillWalk(benchmark::State& state) {
  WalkSetup s;
  for (auto _ : state) {
    state.PauseTiming();
    s.forget();
    state.ResumeTiming();
    Json r = s.run();
    if (r["covered_bytes"] != static_cast<std::int64_t>(s.size)) state.SkipWithError("walk did not finish");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.size));
}
BENCHMARK(BM_BackfillWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BackfillNoop(benchmark::State& state) {
  WalkSetup s;
  s.run();
  for (auto _ : state) {
    Json r = s.run();
    if (r["added"] != 0) state.SkipWithError("second run extracted");
  }
}
BENCHMARK(BM_BackfillNoop)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
