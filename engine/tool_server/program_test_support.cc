#include "engine/tool_server/program_test_support.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/tool_server/standalone.h"
#include "engine/testing/testing.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tamberlow::tool_server::test {
namespace {

namespace fs = std::filesystem;

// Above the size the model services take as an installed model; sparse, so
// it costs no disk.
constexpr std::uintmax_t kModelBytes = 1500000;

}  // namespace

// Null `params`, the default, leaves the member out altogether, so a test can send a call with no
// "params" at all.
std::string request(const Json& id, const std::string& method, const Json& params) {
  Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = params;
  return base::dump_compact(msg) + "\n";
}

std::string tool_call(const Json& id, const std::string& name, const Json& arguments) {
  return request(id, "tools/call", Json{{"name", name}, {"arguments", arguments}});
}

// A line that does not parse is left out after failing the test, so later replies move down one
// index.
std::vector<Json> replies(const std::string& out) {
  std::vector<Json> result;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "output does not end with a newline: " << out.substr(start);
    // Without this, `npos + 1` would wrap to 0 and the loop would start over for ever.
    if (nl == std::string::npos) nl = out.size();
    auto parsed = base::parse_json(std::string_view(out).substr(start, nl - start));
    EXPECT_TRUE(parsed.has_value()) << "not JSON: " << out.substr(start, nl - start);
    if (parsed) result.push_back(*parsed);
    start = nl + 1;
  }
  return result;
}

std::string result_text(const Json& reply) {
  return reply.at("result").at("content").at(0).at("text").get<std::string>();
}

bool result_is_error(const Json& reply) { return reply.at("result").at("isError").get<bool>(); }

Install::Install() {
  program_ = dir_.file("tool_server");
  fs::create_directories(dir_.file("hooks"));
  // A hard link keeps the program's own folder here (a symbolic link would
  // resolve to the build folder); a copy where links cannot be made.
  std::error_code ec;
  fs::create_hard_link(TOOL_SERVER_BIN, program_, ec);
  // Hard links cannot cross file systems, so a temp folder on another one takes this path. A
  // failed copy throws.
  if (ec) fs::copy_file(TOOL_SERVER_BIN, program_);
}

// A link is enough here: /proc shows the resolved program, which is what stop_daemon compares.
void Install::add_fake_daemon(const std::string& name) const { fs::create_symlink(FAKE_DAEMON_BIN, hook(name)); }

void ProgramTest::SetUp() {
  StateDirTest::SetUp();
  fs::create_directories(records);
  fs::create_directories(fs::path(sock).parent_path());
  const char* path = std::getenv("PATH");
  vars = {
      {"PATH", path != nullptr ? path : "/usr/bin:/bin"},
      {"HOME", dir.file("home")},
      {"TAMBERLOW_DATA_DIR", dir.file("data")},
      {"TAMBERLOW_MEMORY_MODELS", models},
      {"TAMBERLOW_MEMORY_SOCK", sock},
      {"FAKE_DAEMON_RECORDS", records},
  };
  // The same for what this process starts itself.
  for (const auto& [name, value] : vars) env.set(name, value);
}

// Runs while `dir` still exists, since the records that name the processes lie inside it.
void ProgramTest::TearDown() {
  for (const auto& rec : daemon_records()) stop_daemon(rec);
  // A real daemon a test had the tool server start.
  stop_answering_daemon(sock);
}

base::RunResult ProgramTest::run(const std::string& input, const std::string& program, const std::string& cwd) const {
  base::SpawnOptions opts;
  opts.env = vars;
  opts.cwd = cwd;
  return base::run_capture({program}, std::chrono::milliseconds(30000), opts, input);
}

// A missing folder gives an empty list. A record that does not parse, such as one half written, is
// skipped and can turn up in a later call.
std::vector<Json> ProgramTest::daemon_records() const {
  std::vector<Json> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(records, ec)) {
    if (entry.path().extension() != ".json") continue;
    if (auto text = base::read_file(entry.path().string())) {
      if (auto rec = base::parse_json(*text)) out.push_back(*rec);
    }
  }
  return out;
}

// Looks once before checking the clock, so even a zero timeout reads the folder. On timeout it
// returns fewer than `n`, so callers must check the size.
std::vector<Json> ProgramTest::wait_for_records(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto recs = daemon_records();
  while (recs.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    recs = daemon_records();
  }
  return recs;
}

std::string ProgramTest::put_model(const std::string& role) const {
  const std::string path = models + "/" + role + "/model.gguf";
  fs::create_directories(fs::path(path).parent_path());
  // resize_file needs an existing file, so an empty one is made first.
  std::ofstream(path).close();
  fs::resize_file(path, kModelBytes);
  return path;
}

void make_stale_socket(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed last byte ends the string.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);  // bound, never listened on: connecting is refused
}

void stop_daemon(const Json& record) {
  const pid_t pid = record.at("pid").get<pid_t>();
  // Only the stand-in this test started: the id must still name its program.
  std::error_code ec;
  // Fails once the process is gone, and the function then returns without a signal.
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || !fs::equivalent(exe, FAKE_DAEMON_BIN, ec)) return;
  ::kill(pid, SIGTERM);
}

void stop_answering_daemon(const std::string& sock) {
  if (!_answers(sock)) return;
  try {
    (void)socket_shim::call(sock, Json{{"op", "shutdown"}}, 5.0);
  } catch (const std::exception&) {
  }
  // Up to 100 waits of 50 ms, about 5 seconds plus the probes; then it returns even if the daemon
  // still answers.
  for (int i = 0; i < 100 && _answers(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace tamberlow::tool_server::test
