// The prompt hook's own cost on the path of every prompt: one whole program
// run (process start, payload parse, switch reads, one socket exchange with a
// daemon stand-in living in this process, printing) measured from spawn to
// exit. The daemon stand-in answers at once with a ~2 KB block, so what is
// measured is the hook, not retrieval. Per-run times give p50 and p95. A run
// of a program that does nothing, through the same harness, shows what
// process start alone costs on the machine at the moment.
#include "bench/daemon_stand_in.h"
#include "bench/run_program.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/_socket_shim/socket_shim.h"
#include "engine/hooks/prompt_hook/transcript_tail.h"
#include "engine/hooks/prompt_hook/voice.h"
#include "engine/testing/testing.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace ss = tamberlow::socket_shim;
namespace fs = std::filesystem;
using tamberlow::base::Json;
using tamberlow::bench::run_once;

namespace {

std::string assistant_line(const std::string& text) {
  Json rec = {{"type", "assistant"},
              {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}};
  return tamberlow::base::dump_compact(rec) + "\n";
}

// A session transcript of about `bytes` bytes: tool output lines with an
// assistant reply now and then, the last reply near the end.
std::string transcript_of(std::size_t bytes) {
  std::string t;
  int i = 0;
  while (t.size() < bytes) {
    t += R"({"type": "user", "toolUseResult": {"stdout": ")" + std::string(1500, 'o') + "\"}}\n";
    if (++i % 5 == 0) t += assistant_line("Reply number " + std::to_string(i) + ": the build passes now.");
  }
  return t;
}

void report_percentiles(benchmark::State& state, std::vector<double>& ms, std::vector<double>& cpu) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["cpu_p50_ms"] = cpu[cpu.size() / 2];
  state.counters["cpu_p95_ms"] = cpu[std::min(cpu.size() - 1, cpu.size() * 95 / 100)];
}

enum Scenario { kNoTranscript = 0, kLongPrompt = 1, kShortPrompt = 2 };

// No transcript: nothing but the exchange. Long prompt with a transcript:
// the voice-line check reads the last 1 MB of a 2 MB transcript (voice is
// not set up). Short prompt: the 64 KiB snippet window is read as well.
void BM_PromptHookRun(benchmark::State& state) {
  char tmpl[] = "/tmp/tbhookXXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string data = dir + "/data", sock = dir + "/d.sock", transcript = dir + "/t.jsonl";
  fs::create_directories(data);
  std::ofstream(transcript) << transcript_of(2 * 1000 * 1000);

  const std::string block = tamberlow::bench::sample_block();
  tamberlow::bench::StandIn daemon(
      sock, tamberlow::base::dump_spaced(Json{{"block", block}}, tamberlow::base::NonAscii::kKeep) + "\n");

  const std::vector<std::string> env = {"HOME=" + dir, "TAMBERLOW_DATA_DIR=" + data, "TAMBERLOW_MEMORY_SOCK=" + sock,
                                        "CLAUDE_PROJECT_DIR=" + dir + "/project", "PATH=/usr/bin:/bin"};
  const std::string prompt =
      state.range(0) == kShortPrompt ? "and now?" : "How do we run the integration tests in this repository again?";
  Json payload = {{"session_id", "s1"},
                  {"transcript_path", transcript},
                  {"cwd", dir},
                  {"hook_event_name", "UserPromptSubmit"},
                  {"prompt", prompt}};
  if (state.range(0) == kNoTranscript) payload.erase("transcript_path");
  const std::string input = tamberlow::base::dump_spaced(payload);

  std::vector<double> ms, cpu;
  std::string out;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double cpu_ms = 0;
    int code = run_once(PROMPT_HOOK_BIN, env, input, &out, &cpu_ms);
    cpu.push_back(cpu_ms);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (code != 0 || out.find("[m:ab0]") == std::string::npos) {
      state.SkipWithError("the hook did not print the block");
      break;
    }
  }
  report_percentiles(state, ms, cpu);
  fs::remove_all(dir);
}
BENCHMARK(BM_PromptHookRun)
    ->Arg(kNoTranscript)
    ->Arg(kLongPrompt)
    ->Arg(kShortPrompt)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(300);

// The transcript readers alone, in this process, on a 2 MB transcript.
void BM_TranscriptReaders(benchmark::State& state) {
  char tmpl[] = "/tmp/tbhookXXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string transcript = dir + "/t.jsonl";
  std::ofstream(transcript) << transcript_of(2 * 1000 * 1000);
  const Json payload = {{"transcript_path", transcript}};
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(tamberlow::prompt_hook::_last_reply_has_voice_line(payload));
    } else {
      benchmark::DoNotOptimize(tamberlow::prompt_hook::_last_assistant_snippet(transcript));
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_TranscriptReaders)->ArgName("snippet")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SpawnBaseline(benchmark::State& state) {
  const char* program = "/bin/true";
  std::vector<double> ms, cpu;
  std::string out;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double cpu_ms = 0;
    run_once(program, {"PATH=/usr/bin:/bin"}, "{}", &out, &cpu_ms);
    cpu.push_back(cpu_ms);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report_percentiles(state, ms, cpu);
}
BENCHMARK(BM_SpawnBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

}  // namespace
