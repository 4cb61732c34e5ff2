// The tool server's own costs. The initialize round trip is measured from
// process start to the reply line (what a host waits for when it starts its
// MCP servers); tools/list and a "recall" call are measured both inside this
// process (handle_line: parse, dispatch, render, serialise) and through one
// long-running program (write a line to its stdin, read the reply line).
// The daemon stand-in lives in this process and answers at once with a
// ~2 KB block, so a recall measures everything but the daemon's own work;
// a bare socket exchange of the same size shows what the transport alone
// costs.
#include "bench/daemon_stand_in.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/_socket_shim/socket_shim.h"
#include "engine/tool_server/protocol.h"
#include "engine/testing/testing.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ss = tamberlow::socket_shim;
namespace fs = std::filesystem;
using tamberlow::base::Json;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A private folder with a data root and a daemon stand-in; the variables
// are set in this process too, for the in-process measurements.
struct Scene {
  std::string dir;
  std::string sock;
  std::unique_ptr<tamberlow::bench::StandIn> daemon;
  std::vector<std::string> env;

  Scene() {
    char tmpl[] = "/tmp/tbtoolXXXXXX";
    dir = ::mkdtemp(tmpl);
    sock = dir + "/d.sock";
    fs::create_directories(dir + "/data");
    fs::create_directories(dir + "/project");
    const std::string block = tamberlow::bench::sample_block();
    daemon = std::make_unique<tamberlow::bench::StandIn>(
        sock, tamberlow::base::dump_spaced(Json{{"block", block}}, tamberlow::base::NonAscii::kKeep) + "\n");
    env = {"HOME=" + dir, "TAMBERLOW_DATA_DIR=" + dir + "/data", "TAMBERLOW_MEMORY_SOCK=" + sock,
           "CLAUDE_PROJECT_DIR=" + dir + "/project", "PATH=/usr/bin:/bin"};
    for (const auto& e : env) {
      const auto eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
  }
  ~Scene() {
    daemon.reset();
    fs::remove_all(dir);
  }
};

// The tool server as a child with pipes on its standard input and output.
struct Server {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buf;

  explicit Server(const std::vector<std::string>& env) {
    ::signal(SIGPIPE, SIG_IGN);
    int inp[2], outp[2];
    if (::pipe2(inp, O_CLOEXEC) != 0 || ::pipe2(outp, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(TOOL_SERVER_BIN), nullptr};
    if (posix_spawn(&pid, TOOL_SERVER_BIN, &fa, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(inp[0]);
    ::close(outp[1]);
    in = inp[1];
    out = outp[0];
  }
  ~Server() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }

  // Sends one line and returns the reply line; "" when the server went away.
  std::string ask(const std::string& line) {
    if (::write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    char chunk[65536];
    std::size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      const ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    std::string reply = buf.substr(0, nl + 1);
    buf.erase(0, nl + 1);
    return reply;
  }
};

const std::string kInitialize =
    R"({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": "2024-11-05", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})"
    "\n";
const std::string kToolsList = R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})" "\n";
const std::string kRecall =
    R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "recall", "arguments": {"context": "how do we run the integration tests"}}})"
    "\n";

void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

// Process start to the initialize reply, then end of input.
void BM_InitializeFromStart(benchmark::State& state) {
  Scene scene;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Server server(scene.env);
    const std::string reply = server.ask(kInitialize);
    ms.push_back(ms_since(t0));
    if (reply.find("\"protocolVersion\": \"2024-11-05\"") == std::string::npos) {
      state.SkipWithError("no initialize reply");
      break;
    }
  }
  report(state, ms);
}
BENCHMARK(BM_InitializeFromStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// One request line to one running program and its reply line back.
void BM_ProgramRequest(benchmark::State& state) {
  Scene scene;
  Server server(scene.env);
  server.ask(kInitialize);
  const std::string& line = state.range(0) == 0 ? kToolsList : kRecall;
  const std::string expect = state.range(0) == 0 ? "\"inputSchema\"" : "[m:ab0]";
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string reply = server.ask(line);
    ms.push_back(ms_since(t0));
    if (reply.find(expect) == std::string::npos) {
      state.SkipWithError("unexpected reply");
      break;
    }
  }
  report(state, ms);
}
BENCHMARK(BM_ProgramRequest)->ArgName("recall")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same inside this process: no pipes, no process.
void BM_HandleLine(benchmark::State& state) {
  Scene scene;
  const std::string& line = state.range(0) == 0 ? kToolsList : kRecall;
  for (auto _ : state) {
    auto reply = tamberlow::tool_server::handle_line(line);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_HandleLine)->ArgName("recall")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The transport alone: one exchange of a recall's size with the stand-in.
void BM_BareSocketExchange(benchmark::State& state) {
  Scene scene;
  const Json req = {{"query", "how do we run the integration tests"}, {"ws", ""}, {"root", scene.dir}, {"op", "retrieve"}};
  for (auto _ : state) {
    auto reply = ss::call(scene.sock, req, 60.0);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_BareSocketExchange)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
