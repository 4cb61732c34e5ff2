// A stand-in daemon program for the standalone-start tests. It records how
// it was started (arguments, the variables the start sets, its open
// descriptors, whether it leads its own session) as "<pid>.json" in the
// folder FAKE_DAEMON_RECORDS, then serves the socket path given as its last
// argument: every request gets {"ok": true}, and "shutdown" ends it (with
// FAKE_DAEMON_EXIT_AT_ONCE=1 it ends at once after the record instead,
// with status 1 and a line on standard error). It
// never outlives FAKE_DAEMON_LIFETIME_S seconds (default 60), so a test that
// fails half-way leaves nothing running for long.
#include "engine/base/json_text.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/_socket_shim/socket_shim.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
namespace ss = tamberlow::socket_shim;
using tamberlow::base::Json;

namespace {

constexpr const char* kRecordedVars[] = {
    "TAMBERLOW_MEMORY_SOCK",  "TAMBERLOW_NO_PARENT_WATCH", "TAMBERLOW_EMBED_GGUF",
    "TAMBERLOW_RERANK_GGUF",  "TAMBERLOW_EXTRACTOR_GGUF",
};

long env_number(const char* name, long dflt) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : dflt;
}

Json open_descriptors() {
  Json fds = Json::object();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(entry.path(), link_ec);
    // The listing's own descriptor shows as its folder under /proc.
    if (link_ec || target.string().rfind("/proc/", 0) == 0) continue;
    fds[entry.path().filename().string()] = target.string();
  }
  return fds;
}

void record(int argc, char** argv) {
  const char* dir = std::getenv("FAKE_DAEMON_RECORDS");
  if (dir == nullptr || *dir == '\0') return;
  Json rec = {{"pid", ::getpid()}, {"argv", Json::array()}, {"env", Json::object()}};
  for (int i = 0; i < argc; ++i) rec["argv"].push_back(argv[i]);
  for (const char* var : kRecordedVars) {
    const char* v = std::getenv(var);
    rec["env"][var] = v != nullptr ? Json(v) : Json();
  }
  rec["fds"] = open_descriptors();
  rec["session_leader"] = ::getsid(0) == ::getpid();
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);  // fails when the folder was removed
  rec["cwd"] = ec ? Json() : Json(cwd.string());
  // Whole or not at all: a test may read it the moment the socket shows.
  const std::string final_path = std::string(dir) + "/" + std::to_string(::getpid()) + ".json";
  {
    std::ofstream out(final_path + ".tmp");
    out << tamberlow::base::dump_spaced(rec);
  }
  fs::rename(final_path + ".tmp", final_path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  record(argc, argv);
  // A daemon program that fails at once, as one with a bad configuration does.
  if (env_number("FAKE_DAEMON_EXIT_AT_ONCE", 0) == 1) {
    std::fputs("fake daemon: exiting at once\n", stderr);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(env_number("FAKE_DAEMON_DELAY_MS", 0)));

  const std::string path = argv[argc - 1];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(env_number("FAKE_DAEMON_LIFETIME_S", 60));
  try {
    ss::TransportServer srv = ss::listen(path);
    while (std::chrono::steady_clock::now() < deadline) {
      auto conn = ss::accept(srv, path, 0.2);
      if (!conn) continue;
      try {
        conn->settimeout(2.0);
        const std::string line = ss::read_until_newline(*conn, ss::REPLY_CAP);
        conn->sendall("{\"ok\": true}\n");
        if (line.find("\"shutdown\"") != std::string::npos) break;
      } catch (const ss::OsError&) {
      }
    }
  } catch (const ss::OsError&) {
    return 1;
  }
  ss::cleanup(path);
  return 0;
}
