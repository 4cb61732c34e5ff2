// `sync` runs after every Codex turn, so the session-log capture must stay
// cheap as the host's logs pile up. Targets: over 5,000 session logs whose 40
// most recent hold nothing new, 25 ms per run; 40 logs with 64 KB of new
// talk each, sent to a listening socket, 60 ms per run.
#include "bench/daemon_stand_in.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_host_wiring/host_wiring.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using tamberlow::base::Json;
namespace hw = tamberlow::host_wiring;

constexpr int kLogs = 5000;
constexpr int kRecent = 40;
constexpr std::size_t kDeltaBytes = 64 * 1024;

std::string line(const Json& j) { return tamberlow::base::dump_compact(j) + "\n"; }

// One folder for the whole run; the data root must be known before anything
// looks at it (it is fixed at first use).
struct Workspace {
  std::string dir, home, project, sessions, sock;

  Workspace() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-host-wiring-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    home = dir + "/home";
    project = dir + "/project";
    sessions = home + "/.codex/sessions";
    sock = dir + "/memory.sock";
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(dir + "/data");
    ::setenv("TAMBERLOW_DATA_DIR", (dir + "/data").c_str(), 1);
    ::setenv("TAMBERLOW_MEMORY_SOCK", sock.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
  }
  ~Workspace() { std::filesystem::remove_all(dir); }

  // Log i in sessions/2026/MM/DD, modified in the order of i.
  std::string log(int i, const std::string& content) const {
    const std::string folder = sessions + "/2026/" + std::to_string(1 + i / 500) + "/" + std::to_string(1 + (i / 20) % 25);
    const std::string path = folder + "/rollout-" + std::to_string(i) + ".jsonl";
    tamberlow::base::atomic_write(path, content);
    const struct timespec t[2] = {{1700000000 + i, 0}, {1700000000 + i, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), t, 0);
    return path;
  }

  std::string session(std::size_t talk_bytes) const {
    std::string s = line({{"type", "session_meta"}, {"payload", {{"id", "s"}, {"cwd", project}}}});
    while (s.size() < talk_bytes) {
      s += line({{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", std::string(300, 'u')}}}});
      s += line({{"type", "response_item"},
                 {"payload", {{"type", "function_call"}, {"name", "shell"}, {"arguments", std::string(600, 'x')}}}});
      s += line({{"type", "response_item"},
                 {"payload",
                  {{"type", "message"},
                   {"role", "assistant"},
                   {"content", Json::array({{{"type", "output_text"}, {"text", std::string(900, 'a')}}})}}}});
    }
    return s;
  }
};

Workspace& ws() {
  static Workspace w;
  return w;
}

void BM_IngestNothingNew(benchmark::State& state) {
  Workspace& w = ws();
  std::filesystem::remove_all(w.sessions);
  const std::string small = w.session(2000);
  for (int i = 0; i < kLogs; ++i) w.log(i, small);
  ::unlink(hw::_codex_cursors_path().c_str());
  {
    tamberlow::bench::StandIn daemon(w.sock, "{\"ok\": true}\n");
    if (hw::codex_delta_ingest(w.project) != kRecent) state.SkipWithError("the first run did not send 40 logs");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(hw::codex_delta_ingest(w.project));
  }
}
BENCHMARK(BM_IngestNothingNew)->Unit(benchmark::kMillisecond);

void BM_Send40Deltas(benchmark::State& state) {
  Workspace& w = ws();
  std::filesystem::remove_all(w.sessions);
  const std::string big = w.session(kDeltaBytes);
  for (int i = 0; i < kRecent; ++i) w.log(i, big);
  tamberlow::bench::StandIn daemon(w.sock, "{\"ok\": true}\n");
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(hw::_codex_cursors_path().c_str());
    state.ResumeTiming();
    if (hw::codex_delta_ingest(w.project) != kRecent) state.SkipWithError("not every log was sent");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecent * static_cast<int64_t>(big.size()));
}
BENCHMARK(BM_Send40Deltas)->Unit(benchmark::kMillisecond);

}  // namespace
