/*
 * Makes repeatable log texts for prompts and runs a model server as a child process that tests can
 * question, stop and restart. The child and its owner share one folder: the server gets two file
 * paths there through its environment, and the request queries read those files back afresh on
 * each call. The URL is set once at construction and kept over a restart, so an empty one marks a
 * server that never started.
 */
#include "engine/hooks/_model_runtime/standin_process.h"

#include "engine/base/files.h"
#include "engine/base/http_call.h"
#include "engine/base/json_text.h"
#include "engine/base/http_call.h"
#include "engine/base/process.h"
#include "engine/base/text.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace tamberlow::model_runtime::testing {

std::string service_log(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "2026-12-16T10:22:" + std::to_string(10 + i % 50) + ".123Z ERROR [billing-worker-" + std::to_string(i % 7) +
           "] java.lang.IllegalStateException: retry 0x" + std::to_string(4096 + i) + " at com.acme.Ship(Ship.java:" +
           std::to_string(40 + i) + ")\n";
  }
  // The loop stops at or past `bytes`, so the last line is usually cut short, without its line
  // feed.
  out.resize(bytes);
  return out;
}

std::string sentence_log(std::size_t bytes, unsigned seed) {
  static const char* const kOpenings[] = {"Resolving", "Downloaded", "Compiling", "Running", "Connected",
                                          "Skipping",  "Finished",   "Waiting",   "Uploading", "Checking"};
  static const char* const kWhat[] = {
      "the gradle wrapper and its lock file",      "the kotlin module in optimised mode",
      "the layout check against the replica",      "to the primary broker after two attempts",
      "the asset warmup because the switch is off", "the optimised bundle of the web client",
      "for the lock on the shared volume",         "the nightly snapshot to the archive",
      "the health of each pod in the pool",        "the stale sessions of the old node",
      "the scheduler with eight threads",          "the fonts for the web client",
  };
  static const char* const kAfter[] = {"", " in four seconds", " before the deadline", " as planned", " once more",
                                       " without errors"};
  std::string out;
  std::uint32_t state = seed * 2654435761u + 1;
  auto next = [&](std::size_t n) {
    // Unsigned arithmetic wraps, so a seed gives the same sequence on each run. The pick uses the
    // high 16 bits because the low bits of such a generator repeat after short cycles.
    state = state * 1103515245u + 12345u;
    return static_cast<std::size_t>((state >> 16) % n);
  };
  for (;;) {
    const std::string line = std::string(kOpenings[next(std::size(kOpenings))]) + " " + kWhat[next(std::size(kWhat))] +
                             kAfter[next(std::size(kAfter))] + "\n";
    // Ends at the first line that does not fit, even if a shorter one would, so the result holds
    // whole lines only and is empty when `bytes` is below the first line's length.
    if (out.size() + line.size() > bytes) break;
    out += line;
  }
  return out;
}

StandInProcess::StandInProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                               const std::string& model_text) {
  tamberlow::testing::EnvGuard guard;
  guard.set("STANDIN_REQUEST_LOG", dir_.file("requests.jsonl"));
  guard.set("STANDIN_LAST_REQUEST_FILE", dir_.file("last.json"));
  for (const auto& [name, value] : env) guard.set(name, value);
  // The spawn call takes no environment, so the variables must be set before it. When it fails,
  // `url_` stays empty and `proc_` null, which the other methods test for.
  auto h = _spawn_llm_server(tamberlow::testing::model_server_bin(), dir_.write("model.gguf", model_text), args);
  if (h) {
    url_ = h->url;
    proc_ = h->proc;
  }
}

StandInProcess::~StandInProcess() {
  if (proc_) proc_->kill();
}

std::vector<base::Json> StandInProcess::requests() const {
  std::vector<base::Json> out;
  const std::string log = base::read_file(dir_.file("requests.jsonl")).value_or("");
  for (const std::string& line : base::split_lf(log)) {
    // Lines that do not parse are skipped, and a log not yet written gives an empty list.
    if (std::optional<base::Json> j = base::parse_json(line)) out.push_back(std::move(*j));
  }
  return out;
}

int StandInProcess::refused_for_size() const {
  int n = 0;
  for (const base::Json& r : requests()) {
    if (r.value("refused", "") == "size") ++n;
  }
  return n;
}

bool StandInProcess::stop() {
  if (!proc_) return true;
  proc_->kill();
  // Waits for the exit and also for the URL to fall silent, since start_again() binds the same
  // port next.
  return tamberlow::testing::wait_until([&] { return proc_->poll().has_value() && !_llm_health(url_); }, 60.0);
}

bool StandInProcess::start_again(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                 const std::string& model_text, const std::string& model_file) {
  // The URL is tested first because stop() reports true for a server that never started.
  if (url_.empty() || !stop()) return false;
  const std::string port = url_.substr(url_.rfind(':') + 1);
  std::vector<std::string> argv{tamberlow::testing::model_server_bin(),
                                "-m",
                                dir_.write(model_file, model_text),
                                "--host",
                                "127.0.0.1",
                                "--port",
                                port,
                                "-np",
                                "1"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::SpawnOptions opts;
  opts.out = base::Stdio::kNull;
  opts.err = base::Stdio::kNull;
  opts.env_set = env;
  // Assigned after `env` is copied, so an entry of the same name there cannot move the files that
  // requests() and last_request() read.
  opts.env_set["STANDIN_REQUEST_LOG"] = dir_.file("requests.jsonl");
  opts.env_set["STANDIN_LAST_REQUEST_FILE"] = dir_.file("last.json");
  std::optional<base::Child> child = base::spawn_lasting(argv, opts);
  if (!child) return false;
  // Replaced only once the spawn worked; from here stop() and the destructor act on the new child,
  // even if the wait below times out.
  proc_ = std::make_shared<ServerProcess>(std::move(*child));
  // Listening, whether or not it still loads its model.
  base::HttpCallOptions probe;
  probe.timeout = 1.0;
  return tamberlow::testing::wait_until(
      [&] { return base::http_call("GET", url_ + "/health", "", "", probe).status != 0; }, 60.0);
}

base::Json StandInProcess::last_request() const {
  return base::parse_json(base::read_file(dir_.file("last.json")).value_or("null")).value_or(base::Json());
}

long StandInProcess::metric(const std::string& name) const {
  if (url_.empty()) return -1;
  base::HttpCallOptions opts;
  opts.timeout = 5.0;
  const base::HttpResponse r = base::http_call("GET", url_ + "/metrics", "", "", opts);
  if (!r.ok()) return -1;
  for (const std::string& line : base::split_lf(r.body)) {
    // The added space keeps a name from matching a longer one that begins with it. strtol stops at
    // a decimal point, so "2.7" reads as 2.
    if (line.starts_with(name + " ")) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

}  // namespace tamberlow::model_runtime::testing
