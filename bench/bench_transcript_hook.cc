// The capture hook runs after every agent turn while the host waits, so its
// cost must not grow with the session: on a 50 MB transcript whose cursor is
// near the end, a run reads the new bytes (and the goal's bounded look-back),
// never the whole file. Target: 5 ms per run, the daemon excluded.
//
// Each benchmark reports `bytes_read`: what the process read from files and
// pipes per run (rchar of /proc/self/io), to show the bound directly.
#include "bench/proc_io.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/base/time.h"
#include "engine/hooks/transcript_hook/capture_cursors.h"
#include "engine/hooks/transcript_hook/transcript_hook.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

using tamberlow::base::Json;
namespace th = tamberlow::transcript_hook;

constexpr std::size_t kTranscriptBytes = 50u << 20;
constexpr std::size_t kNewBytes = 8000;  // one turn's worth after the cursor

// One folder for the whole run; the data root must be known before anything
// looks at it (it is fixed at first use).
struct Workspace {
  std::string dir;
  std::string data;
  std::string transcript;
  std::string payload_file;
  std::string payload;
  long long size = 0;

  Workspace() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-transcript-hook-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    data = dir + "/data";
    std::filesystem::create_directories(data);
    ::setenv("TAMBERLOW_DATA_DIR", data.c_str(), 1);
    ::setenv("TAMBERLOW_MEMORY_SOCK", (dir + "/absent.sock").c_str(), 1);
    transcript = dir + "/session.jsonl";
    write_transcript();
    payload = tamberlow::base::dump_spaced(Json{{"transcript_path", transcript}, {"cwd", dir}});
    payload_file = dir + "/payload.json";
    std::ofstream(payload_file) << payload;
  }
  ~Workspace() { std::filesystem::remove_all(dir); }

  // Assistant replies and tool results as a host writes them, with the
  // user's last words some way before the new turn.
  void write_transcript() {
    std::mt19937 rng(7);
    auto prose = [&](std::size_t n) {
      static const char* words[] = {"parse", "index", "render", "cache", "query", "store", "value"};
      std::string out;
      while (out.size() < n) out += std::string(words[rng() % 7]) + " ";
      return out;
    };
    auto line = [](const Json& rec) { return tamberlow::base::dump_compact(rec) + "\n"; };
    auto assistant = [&](std::size_t n) {
      return line({{"type", "assistant"},
                   {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", prose(n)}}})}}}});
    };
    auto tool_result = [&](std::size_t n) {
      Json block = {{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", prose(n)}};
      return line({{"type", "user"}, {"message", {{"role", "user"}, {"content", Json::array({block})}}}});
    };
    std::ofstream out(transcript, std::ios::binary);
    std::size_t written = 0;
    while (written + 400000 < kTranscriptBytes) {
      std::string turn = assistant(400) + tool_result(3000);
      out << turn;
      written += turn.size();
    }
    std::string goal = line({{"type", "user"},
                             {"message", {{"role", "user"}, {"content", "make the cache survive restarts"}}}});
    out << goal;
    written += goal.size();
    while (written < kTranscriptBytes) {
      std::string turn = assistant(400) + tool_result(3000);
      out << turn;
      written += turn.size();
    }
    out.close();
    size = static_cast<long long>(std::filesystem::file_size(transcript));
  }

  // A cursor kNewBytes before the end, committed long enough ago.
  void set_cursor() const {
    Json rec = {{"size", size - static_cast<long long>(kNewBytes)},
                {"at", static_cast<long long>(std::floor(tamberlow::base::now_unix())) - 600}};
    tamberlow::base::atomic_write(data + "/" + th::CURSOR_FILE_NAME, tamberlow::base::dump_spaced(Json{{transcript, rec}}));
  }
};

Workspace& ws() {
  static Workspace w;
  return w;
}

// The program's whole run in this process, from reading the payload to
// finding no daemon socket: switches, payload, tail, goal.
void BM_HookRunInProcess(benchmark::State& state) {
  Workspace& w = ws();
  w.set_cursor();
  int fd = ::open(w.payload_file.c_str(), O_RDONLY | O_CLOEXEC);
  long long before = tamberlow::bench::proc_io("rchar:");
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    benchmark::DoNotOptimize(th::main_program(fd));
  }
  state.counters["bytes_read"] = benchmark::Counter(static_cast<double>(tamberlow::bench::proc_io("rchar:") - before) / state.iterations());
  ::close(fd);
}
BENCHMARK(BM_HookRunInProcess)->Unit(benchmark::kMillisecond);

// The tail alone: the bytes after the cursor, its overlap and the decode.
void BM_TailNearEnd(benchmark::State& state) {
  Workspace& w = ws();
  w.set_cursor();
  for (auto _ : state) {
    th::Tail t = th::_tail(w.transcript);
    if (t.text.empty()) state.SkipWithError("nothing due");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_TailNearEnd)->Unit(benchmark::kMillisecond);

// The built program as the host starts it (process start included), the
// daemon absent; found beside this benchmark in the build tree. With
// range(0) == 1 the program is told to skip at once: what starting the
// process alone costs.
void BM_HookProgram(benchmark::State& state) {
  Workspace& w = ws();
  w.set_cursor();
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string() +
                    "/engine/hooks/transcript_hook/transcript_hook";
  if (!std::filesystem::exists(exe)) {
    state.SkipWithError("transcript_hook program not built");
    return;
  }
  tamberlow::base::SpawnOptions opts;
  if (state.range(0) == 1) opts.env_set["TAMBERLOW_SKIP_MEMORY"] = "1";
  for (auto _ : state) {
    auto r = tamberlow::base::run_capture({exe}, std::chrono::seconds(10), opts, w.payload);
    if (r.exit_code != 0) state.SkipWithError("hook failed");
  }
}
BENCHMARK(BM_HookProgram)->ArgName("skip")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
