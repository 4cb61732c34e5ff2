// Shared by the benchmarks of the memory engine and the daemon: a project
// memory of a given size built once per process (entries of common words
// and project names, their vectors cached as a warm daemon has them, a
// relation graph and co-use log, and queries that share words with some
// entries), latency percentiles, and a recall_daemon child reaching the
// stand-in model server over loopback.
#pragma once

#include "engine/base/files.h"
#include "engine/base/process.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/memory_engine.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_relation_web/relation_web.h"
#include "engine/testing/testing.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace tamberlow::bench::memory {

namespace rd = tamberlow::recall_daemon;
namespace ev = tamberlow::entry_vault;
namespace sm = tamberlow::recall_daemon::standin_models;
namespace ss = tamberlow::socket_shim;
using tamberlow::base::Json;

// Words memories are made of: a few hundred common ones and the project's
// own names, so queries share words with some entries and not with others.
inline std::vector<std::string> vocabulary() {
  static const char* common[] = {
      "build", "test",   "deploy", "cache",  "parser", "config", "server", "client", "token",  "retry",
      "queue", "worker", "schema", "index",  "module", "script", "docker", "branch", "commit", "release",
      "error", "timeout", "memory", "socket", "thread", "lock",  "mutex",  "vector", "matrix", "ranking",
      "query", "prompt", "agent",  "model",  "embed",  "rerank", "ledger", "event",  "window", "budget",
      "path",  "file",   "folder", "store",  "entry",  "record", "line",   "block",  "core",   "digest"};
  std::vector<std::string> out(std::begin(common), std::end(common));
  for (int i = 0; i < 400; ++i) out.push_back("name" + std::to_string(i * 7919 % 1000));
  return out;
}

inline std::string sentence(std::mt19937& rng, const std::vector<std::string>& words, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += words[rng() % words.size()];
  }
  return s;
}

// One project memory per size and share of pinned entries, built once per
// process.
struct Project {
  tamberlow::testing::TempDir dir;
  std::string root;
  std::vector<std::string> queries;
  std::vector<std::string> ids;  // the entries' ids, in log order
};

inline const std::string& data_root() {
  static tamberlow::testing::TempDir* d = [] {
    auto* dir = new tamberlow::testing::TempDir;
    ::setenv("TAMBERLOW_DATA_DIR", dir->path().c_str(), 1);
    return dir;
  }();
  return d->path();
}

// `n` entries, every `pin_every`-th pinned; with `vectors`, their vectors
// cached as a warm daemon has them, else none (a store an older build or
// an import left: the daemon that serves it makes them all).
inline Project& project(int n, int pin_every = 500, bool vectors = true) {
  static std::map<std::tuple<int, int, bool>, std::unique_ptr<Project>> made;
  auto& slot = made[{n, pin_every, vectors}];
  if (slot) return *slot;
  (void)data_root();
  slot = std::make_unique<Project>();
  slot->root = slot->dir.path();
  std::mt19937 rng(42 + n);
  const std::vector<std::string> words = vocabulary();
  const std::string jp = ev::jsonl_path(ev::project_memory_dir(slot->root));
  std::string log;
  tamberlow::base::SyncBatch one_sync;  // setup, not measured: one sync at the end
  for (int i = 0; i < n; ++i) {
    ev::NewEntryOptions o;
    o.salience = (rng() % 100) / 100.0;
    o.pinned = i % pin_every == 0;
    Json e = ev::new_entry(sentence(rng, words, 18 + static_cast<int>(rng() % 12)), "semantic", o);
    if (i % 5 == 0) e["files"] = Json::array({"src/" + words[rng() % words.size()] + ".py"});
    if (!ev::append_entry(jp, e)) throw std::runtime_error("cannot write the entries log");
  }
  // The graph and co-use log a working project gathers: 20,000 fact edges
  // over 5,000 names whose words the queries share, and 10,000 co-use rows.
  std::vector<std::string> ids;
  for (const auto& e : ev::load_entries(jp)) ids.push_back(e->value("id", ""));
  const std::string mem = ev::project_memory_dir(slot->root);
  std::string graph, co;
  for (int i = 0; i < 20000; ++i) {
    const std::string src = words[rng() % words.size()] + "-" + std::to_string(rng() % 2500);
    const std::string dst = words[rng() % words.size()] + "-" + std::to_string(2500 + rng() % 2500);
    graph += tamberlow::relation_web::new_edge(src, "uses", dst, {.fact_id = ids[rng() % ids.size()]}).dump() + "\n";
  }
  for (int i = 0; i < 10000; ++i) {
    Json row = Json::array();
    for (int k = 0, m = 2 + static_cast<int>(rng() % 3); k < m; ++k) row.push_back(ids[rng() % ids.size()]);
    co += Json{{"co", row}}.dump() + "\n";
  }
  if (!tamberlow::base::atomic_write(tamberlow::relation_web::graph_path(mem), graph) ||
      !tamberlow::base::atomic_write(ev::assoc_path(mem), co)) {
    throw std::runtime_error("cannot write the graph or co-use log");
  }
  slot->ids = std::move(ids);
  for (int q = 0; q < 64; ++q) slot->queries.push_back("how does the " + sentence(rng, words, 6) + " work");
  if (!vectors) return *slot;
  // Vectors for every entry, as a warm daemon has them.
  rd::MemoryEngine warm;
  warm.for_tests().models._embedder.with([](rd::Embedder& e) { e = sm::hashing_embedder(); });
  warm.retrieve("bench", slot->root, "warm up");
  return *slot;
}

// Removes the project's cached vectors (its memory folder's embedding
// cache), as if none had been made.
inline void forget_vectors(const Project& p) {
  for (const auto& f : std::filesystem::directory_iterator(ev::project_memory_dir(p.root))) {
    if (f.path().filename().string().starts_with("embeddings.")) std::filesystem::remove(f.path());
  }
}

struct Times {
  std::vector<double> ms;
  // Counters `<name>p50_ms` and `<name>p95_ms`.
  void report(benchmark::State& state, const std::string& name = "") {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    state.counters[name + "p50_ms"] = at(0.50);
    state.counters[name + "p95_ms"] = at(0.95);
  }
};

template <typename Fn>
inline void timed(Times& t, Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  t.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

// What the host hands the prompt hook on standard input for `prompt`.
inline std::string hook_payload(const std::string& root, const std::string& prompt) {
  return Json{{"session_id", "s1"}, {"cwd", root}, {"hook_event_name", "UserPromptSubmit"}, {"prompt", prompt}}.dump();
}

// Runs `fn(query)` once per iteration, the project's queries in turn (no two
// consecutive iterations ask the same thing), and reports the percentiles.
template <typename Fn>
void time_queries(benchmark::State& state, const Project& p, Fn&& fn) {
  Times t;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& q = p.queries[i++ % p.queries.size()];
    timed(t, [&] { fn(q); });
  }
  t.report(state);
}

// A figure of a process's /proc status ("VmRSS:", "VmHWM:") in MB; `pid`
// is its number, or "self".
inline double proc_status_mb(const std::string& pid, const std::string& key) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0.0;
}

// Sets the peak (VmHWM) of a process back to what it holds now.
inline void reset_proc_peak(const std::string& pid) { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

// The daemon program a measure starts: `built`, this build's, or the one
// BENCH_DAEMON_BIN names (an earlier build, for figures before a change).
inline std::string daemon_bin(const char* built) {
  const char* other = std::getenv("BENCH_DAEMON_BIN");
  return other != nullptr && *other != '\0' ? std::string(other) : std::string(built);
}

// A recall_daemon child on its own socket and data root, reaching the
// stand-in model server over loopback, warmed up on one project.
class Daemon {
 public:
  // `bin` is the daemon program; warmed up with a retrieval on `root` and
  // every vector the daemon makes beside it made, or only waited for (a
  // ping) when not `warm`. Its data root is a folder of its own, or
  // `data_dir` when given (a daemon started again over what an earlier one
  // left there).
  Daemon(const std::string& bin, const std::string& root, bool warm = true, const std::string& data_dir = "")
      : data_(data_dir.empty() ? dir_.path() : data_dir) {
    sock_ = dir_.file("memory.sock");
    tamberlow::base::SpawnOptions so;
    so.env_set = {{"TAMBERLOW_DATA_DIR", data_},
                  {"TAMBERLOW_MEMORY_SOCK", sock_},
                  {"TAMBERLOW_EMBED_URL", sm::server_url()},
                  {"TAMBERLOW_RERANK_URL", sm::server_url()}};
    so.err = tamberlow::base::Stdio::kNull;
    child_ = *tamberlow::base::spawn({bin}, so);
    bool answered = false;
    for (int i = 0; i < 2000 && !answered; ++i) {
      try {
        answered = warm ? call(root, "warm up").contains("block") : call(Json{{"op", "ping"}})["ok"] == true;
      } catch (const std::exception&) {
      }
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!answered) throw std::runtime_error("the daemon did not answer");
    if (warm && !vectors_made()) throw std::runtime_error("the daemon did not make the vectors");
  }
  ~Daemon() {
    child_.signal(SIGTERM);
    child_.wait();
  }
  Json call(const std::string& root, const std::string& query, double timeout_sec = 10.0) const {
    return call(Json{{"op", "retrieve"}, {"ws", "bench"}, {"root", root}, {"query", query}}, ss::REPLY_CAP, timeout_sec);
  }
  // Any request, as a client sends it; `cap` bounds the reply read.
  Json call(const Json& req, std::size_t cap = ss::REPLY_CAP, double timeout_sec = 10.0) const {
    ss::CallOptions opts;
    opts.cap = cap;
    return ss::call(sock_, req, timeout_sec, opts);
  }
  const std::string& socket_path() const { return sock_; }
  const std::string& data_dir() const { return data_; }
  // The environment of a prompt hook run asking this daemon for `root`.
  std::vector<std::string> hook_env(const std::string& home, const std::string& root) const {
    return {"HOME=" + home,
            "PATH=/usr/bin:/bin",
            "TAMBERLOW_DATA_DIR=" + data_dir(),
            "TAMBERLOW_MEMORY_SOCK=" + socket_path(),
            "TAMBERLOW_WORKSPACE_ID=bench",
            "CLAUDE_PROJECT_DIR=" + root};
  }
  // The daemon's resident memory in MB, now and at its peak.
  double rss_mb() const { return proc_status_mb(pid(), "VmRSS:"); }
  // ... once it has stayed put for a tenth of a second: memory handed back
  // after the last request may still be on its way when that was answered.
  double settled_rss_mb() const {
    double last = rss_mb();
    for (int same = 0, i = 0; same < 5 && i < 250; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const double now = rss_mb();
      same = std::abs(now - last) < 0.1 ? same + 1 : 0;
      last = now;
    }
    return last;
  }
  double peak_rss_mb() const { return proc_status_mb(pid(), "VmHWM:"); }
  // Waits until no making of vectors goes on beside the requests; false
  // when one still does after ten minutes.
  bool vectors_made() const {
    for (int i = 0; i < 60000; ++i) {
      if (!call(Json{{"op", "ping"}})["status"].contains("vectors_under_way")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Sets the peak back to what the daemon holds now.
  void reset_peak() const { reset_proc_peak(pid()); }
  // The processor time the daemon has used so far (user and system), in ms.
  double cpu_ms() const {
    std::ifstream in("/proc/" + std::to_string(child_.pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold blanks: state is the
    // first, utime and stime the 12th and 13th.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int k = 1; k <= 13 && rest >> field; ++k) {
      if (k >= 12) ticks += std::stod(field);
    }
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  std::string pid() const { return std::to_string(child_.pid); }

  tamberlow::testing::TempDir dir_;
  std::string data_;
  std::string sock_;
  tamberlow::base::Child child_;
};

}  // namespace tamberlow::bench::memory
