// Latency of the curation ops agents call through the tool server.
//
// Project memories of 1,000, 5,000 or 10,000 entries with 384-dimension
// vectors, caches warm. Cases (targets in brackets):
//   SearchInProcess  search through the engine with the stand-in's hashing
//                    embedder bound, no HTTP [p95 <= 5 ms at 10k; <= 50 ms
//                    at 100k]
//   SearchManyPins   the same over 100,000 entries of which 1,000 are
//                    pinned, at the default limit and at 200: pins holding
//                    fewer of the query's words than others are moved
//                    behind them [p95 <= 50 ms]
//   SearchSocket     the "search" op through a recall_daemon child that
//                    reaches the stand-in over HTTP [p95 <= 15 ms at 10k]
//   FeedbackPrefix   a "helpful" verdict naming its entry by an 8-character
//                    prefix: resolve, find and the current check share one
//                    read of each log [<= 50 ms at 10k]
//   RememberPinned   a new pinned fact ingested into 5,000 entries [<= 60 ms]
//   ListSocket       the "list" op of 10,000 entries over the socket [<= 100 ms]
//   OpSocket/op      one of get, pin, forget, feedback, revise, history, recap
//                    and rebuild over the socket, on 30,000 entries, each
//                    call naming another entry; the writes change the log
//                    between calls, as an agent's do [p95 <= 30 ms each]
//   RememberDuringPass/n  remembers sent one after another while a forced
//                    consolidation pass runs over n entries 20 to 110 days
//                    old (so the pass decays nearly every one): the longest
//                    and the p95 wait of a remember during the pass, a
//                    remember's wait with no pass, and the pass's length
//                    [longest wait <= 500 ms at 20,000 and at 60,000]
//   RememberBesidePass/n/distinct/started  one remember sent 1 s into a
//                    forced first pass (nothing compared yet) over n
//                    entries 55 to 65 days old, each of which decays: the
//                    project's entries, of one vocabulary, and a fact of
//                    its words, alike by its vector to most of them
//                    (distinct 0), or facts of random words with the use
//                    and co-use lines of the blocks that showed them, for
//                    the pass to fold, and a fact of random words
//                    (distinct 1); by the daemon that made the vectors,
//                    or by one started anew over them for each pass
//                    (started 1); the remember's wait, one with no pass
//                    (started 0) and the pass's length [wait <= 500 ms at
//                    20,000; the pass no longer than before]
// Each case reports p50 and p95 in milliseconds.
#include "bench/memory_project.h"

#include "engine/base/json_text.h"
#include "engine/base/time.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tamberlow::bench::memory;

rd::MemoryEngine& hashing_engine() {
  static rd::MemoryEngine* engine = [] {
    auto* e = new rd::MemoryEngine;
    e->for_tests().models._embedder.with([](rd::Embedder& f) { f = sm::hashing_embedder(); });
    return e;
  }();
  return *engine;
}

void BM_SearchInProcess(benchmark::State& state) {
  Project& p = project(static_cast<int>(state.range(0)));
  rd::MemoryEngine& engine = hashing_engine();
  engine.search("bench", p.root, p.queries[0]);
  time_queries(state, p, [&](const std::string& q) { benchmark::DoNotOptimize(engine.search("bench", p.root, q)); });
}
BENCHMARK(BM_SearchInProcess)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_SearchManyPins(benchmark::State& state) {
  Project& p = project(100000, 100);
  rd::MemoryEngine& engine = hashing_engine();
  rd::SearchOptions opts;
  opts.limit = state.range(0);
  engine.search("bench", p.root, p.queries[0], opts);
  time_queries(state, p, [&](const std::string& q) { benchmark::DoNotOptimize(engine.search("bench", p.root, q, opts)); });
}
BENCHMARK(BM_SearchManyPins)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_SearchSocket(benchmark::State& state) {
  Project& p = project(static_cast<int>(state.range(0)));
  Daemon d(RECALL_DAEMON_BIN, p.root);
  auto search = [&](const std::string& q) {
    const Json reply = d.call(Json{{"op", "search"}, {"ws", "bench"}, {"root", p.root}, {"query", q}});
    if (!reply.contains("entries") || reply.contains("error")) throw std::runtime_error("search failed: " + reply.dump());
  };
  for (std::size_t k = 0; k < 8; ++k) search(p.queries[k]);
  time_queries(state, p, search);
}
BENCHMARK(BM_SearchSocket)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_FeedbackPrefix(benchmark::State& state) {
  Project& p = project(static_cast<int>(state.range(0)));
  std::vector<std::string> prefixes;
  for (const ev::Record& r : ev::load_entries(ev::jsonl_path(ev::project_memory_dir(p.root)))) {
    prefixes.push_back((*r)["id"].get<std::string>().substr(0, 8));
  }
  rd::MemoryEngine engine;
  Times t;
  std::size_t i = 0;
  for (auto _ : state) {
    // Spread over the log, so the entry named is seldom the first one read.
    const std::string& prefix = prefixes[(i++ * 7919) % prefixes.size()];
    timed(t, [&] {
      const Json reply = engine.feedback("bench", p.root, prefix, "helpful");
      if (reply.value("ok", false) != true) throw std::runtime_error("feedback failed: " + reply.dump());
    });
  }
  t.report(state);
}
BENCHMARK(BM_FeedbackPrefix)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_RememberPinned(benchmark::State& state) {
  Project& p = project(static_cast<int>(state.range(0)));
  rd::MemoryEngine& engine = hashing_engine();
  // Words of random letters: a new fact must not pass for a duplicate of
  // one of the project's entries, which share one vocabulary. One sequence
  // for every run of the case: the project keeps the facts of the runs
  // before, and a fact made again would be a duplicate of its first.
  static std::mt19937 rng(7);
  auto word = [] {
    std::string w(7, 'a');
    for (char& c : w) c = static_cast<char>('a' + rng() % 26);
    return w;
  };
  Times t;
  for (auto _ : state) {
    rd::RememberFact fact;
    std::string text = "Remembered:";
    for (int k = 0; k < 14; ++k) text.append(" ").append(word());
    fact.text = text;
    fact.pinned = true;
    timed(t, [&] {
      const Json stats = engine.remember("bench", p.root, fact);
      if (stats.value("added", 0) != 1) throw std::runtime_error("remember added nothing: " + stats.dump());
    });
  }
  t.report(state);
}
BENCHMARK(BM_RememberPinned)->Arg(5000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ListSocket(benchmark::State& state) {
  Project& p = project(static_cast<int>(state.range(0)));
  Daemon d(RECALL_DAEMON_BIN, p.root);
  const Json req = {{"op", "list"}, {"ws", "bench"}, {"root", p.root}};
  // Ten thousand entries are more than a tool client's 4 MB reply cap.
  constexpr std::size_t kReplyCap = std::size_t{1} << 28;
  Times t;
  for (auto _ : state) {
    timed(t, [&] {
      if (d.call(req, kReplyCap)["entries"].size() < static_cast<std::size_t>(state.range(0))) {
        throw std::runtime_error("list came back short");
      }
    });
  }
  t.report(state);
}
BENCHMARK(BM_ListSocket)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Words of random letters: a new fact must not pass for a duplicate of one
// of the project's entries, which share one vocabulary.
std::string fresh_fact(std::mt19937& rng) {
  std::string text = "Remembered:";
  for (int k = 0; k < 14; ++k) {
    std::string w(7, 'a');
    for (char& c : w) c = static_cast<char>('a' + rng() % 26);
    text += " " + w;
  }
  return text;
}

// The ops of OpSocket, in the order of their argument.
const char* const kScaleOps[] = {"get", "pin", "forget", "feedback", "revise", "history", "recap", "rebuild"};

void BM_OpSocket(benchmark::State& state) {
  const std::string op = kScaleOps[state.range(0)];
  state.SetLabel(op);
  Project& p = project(30000);
  Daemon d(RECALL_DAEMON_BIN, p.root);
  // Another entry on every call, spread over the log; forget and revise
  // retire the entry they name, so each takes its own stretch of ids, and
  // goes on where it stopped when the case is run again.
  static std::size_t next_of[std::size(kScaleOps)] = {};
  std::size_t& next = next_of[state.range(0)];
  if (next == 0) next = static_cast<std::size_t>(state.range(0)) * 1000;
  auto call = [&] {
    const std::string& id = p.ids[(next++ * 7919) % p.ids.size()];
    Json req = {{"op", op}, {"ws", "bench"}, {"root", p.root}};
    if (op == "pin") req["value"] = next % 2 == 0;
    if (op == "feedback") req["verdict"] = "helpful";
    if (op == "revise") req["text"] = "Revised: " + id;
    if (op == "history") req["subject"] = "deploy";
    if (op != "history" && op != "recap" && op != "rebuild") req["id"] = id;
    const Json reply = d.call(req, std::size_t{1} << 26, 60.0);
    if (reply.contains("error") || reply.value("ok", true) != true) {
      throw std::runtime_error(op + " failed: " + reply.dump());
    }
  };
  for (int k = 0; k < 3; ++k) call();
  Times t;
  for (auto _ : state) timed(t, call);
  t.report(state);
}
BENCHMARK(BM_OpSocket)->DenseRange(0, 7)->Unit(benchmark::kMillisecond)->Iterations(200);

// A project of n entries dated `from` to `from` + `span` days back (20 to
// 110 by default): a pass decays nearly every one of them and prunes none
// (too young). The log's text, to put back before each pass.
std::string aged_log(Project& p, int from = 20, int span = 90) {
  const std::string jp = ev::jsonl_path(ev::project_memory_dir(p.root));
  const double now = tamberlow::base::now_unix();
  std::string log;
  std::size_t i = 0;
  for (const ev::Record& r : ev::load_entries(jp)) {
    Json e = *r;
    const std::string at =
        tamberlow::base::iso_from_unix(now - static_cast<double>(from + static_cast<int>(i++ % span)) * 86400.0);
    e["created_at"] = at;
    e["valid_from"] = at;
    e.erase("use_count");
    e.erase("last_used");
    for (auto it = e.begin(); it != e.end();) it = it.key().starts_with('_') ? e.erase(it) : std::next(it);
    log += tamberlow::base::dump_spaced(e, tamberlow::base::NonAscii::kKeep) + "\n";
  }
  return log;
}

void BM_RememberDuringPass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Project& p = project(n);
  const std::string dir = ev::project_memory_dir(p.root);
  const std::string jp = ev::jsonl_path(dir);
  const std::string original = aged_log(p);
  Daemon d(RECALL_DAEMON_BIN, p.root);
  std::mt19937 rng(11);
  auto remember = [&] {
    const Json reply = d.call(Json{{"op", "remember"}, {"ws", "bench"}, {"root", p.root}, {"text", fresh_fact(rng)}},
                              ss::REPLY_CAP, 120.0);
    if (reply.value("ok", false) != true) throw std::runtime_error("remember failed: " + reply.dump());
  };
  Times alone, during;
  std::vector<double> passes;
  for (auto _ : state) {
    state.PauseTiming();
    tamberlow::base::atomic_write(jp, original);
    std::filesystem::remove(dir + "/.merged-at");
    // Warm again after the log was put back, as a working daemon is.
    d.call(Json{{"op", "retrieve"}, {"ws", "bench"}, {"root", p.root}, {"query", "warm up"}}, ss::REPLY_CAP, 600.0);
    for (int k = 0; k < 3; ++k) timed(alone, remember);
    state.ResumeTiming();
    std::atomic<bool> done{false};
    double pass_ms = 0;
    std::thread pass([&] {
      const auto start = std::chrono::steady_clock::now();
      const Json reply =
          d.call(Json{{"op", "consolidate"}, {"ws", "bench"}, {"root", p.root}}, ss::REPLY_CAP, 600.0);
      pass_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (reply.value("ok", false) != true) std::fprintf(stderr, "consolidate failed: %s\n", reply.dump().c_str());
      done = true;
    });
    while (!done) timed(during, remember);
    pass.join();
    passes.push_back(pass_ms);
  }
  during.report(state);
  state.counters["max_ms"] = *std::max_element(during.ms.begin(), during.ms.end());
  state.counters["remembers"] = static_cast<double>(during.ms.size());
  std::sort(alone.ms.begin(), alone.ms.end());
  state.counters["alone_p50_ms"] = alone.ms[alone.ms.size() / 2];
  state.counters["pass_ms"] = *std::max_element(passes.begin(), passes.end());
  tamberlow::base::atomic_write(jp, original);
}
BENCHMARK(BM_RememberDuringPass)->Arg(20000)->Arg(60000)->Unit(benchmark::kMillisecond)->Iterations(2);

// The files of a memory folder, as a pass starts from them.
struct FolderFiles {
  std::string log, uses, assoc;
};

// n facts of random words, each another fact, dated 55 to 65 days back,
// and the traces the blocks that showed them left: a use of each of two
// in three, and a co-use row of each ten, dated 40 days back.
FolderFiles distinct_aged_folder(int n) {
  std::mt19937 rng(29);
  const double now = tamberlow::base::now_unix();
  const std::string used_at = tamberlow::base::iso_from_unix(now - 40.0 * 86400.0);
  FolderFiles out;
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    Json e = ev::new_entry(fresh_fact(rng), "semantic");
    const std::string at = tamberlow::base::iso_from_unix(now - static_cast<double>(55 + i % 11) * 86400.0);
    e["created_at"] = at;
    e["valid_from"] = at;
    ids.push_back(e["id"]);
    out.log += tamberlow::base::dump_spaced(e, tamberlow::base::NonAscii::kKeep) + "\n";
    if (i % 3 != 0) out.uses += Json{{"use", ids.back()}, {"at", used_at}}.dump() + "\n";
    if (i % 10 == 9) {
      out.assoc += Json{{"co", Json(std::vector<std::string>(ids.end() - 4, ids.end()))}, {"at", used_at}}.dump() + "\n";
    }
  }
  return out;
}

void BM_RememberBesidePass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool distinct = state.range(1) != 0;
  const bool started = state.range(2) != 0;
  Project& p = project(n);
  tamberlow::testing::TempDir own, data;
  const std::string root = distinct ? own.path() : p.root;
  const std::string dir = ev::project_memory_dir(root);
  const std::string jp = ev::jsonl_path(dir);
  const FolderFiles original = distinct ? distinct_aged_folder(n) : FolderFiles{aged_log(p, 55, 11), "", ""};
  tamberlow::base::make_dirs(dir);
  std::optional<Daemon> d(std::in_place, RECALL_DAEMON_BIN, p.root, true, data.path());
  auto restore = [&] {
    tamberlow::base::atomic_write(jp, original.log);
    if (distinct) {
      tamberlow::base::atomic_write(ev::uses_path(jp), original.uses);
      tamberlow::base::atomic_write(ev::assoc_path(dir), original.assoc);
    }
    std::filesystem::remove(dir + "/.merged-at");
    std::filesystem::remove(dir + "/.merge-compared");
    d->call(Json{{"op", "retrieve"}, {"ws", "bench"}, {"root", root}, {"query", "warm up"}}, ss::REPLY_CAP, 600.0);
  };
  auto consolidate = [&] {
    const Json reply = d->call(Json{{"op", "consolidate"}, {"ws", "bench"}, {"root", root}}, ss::REPLY_CAP, 600.0);
    if (reply.value("ok", false) != true) std::fprintf(stderr, "consolidate failed: %s\n", reply.dump().c_str());
  };
  // A fact of the project's own words, alike by its vector to most of its
  // entries, or one of random words.
  std::mt19937 rng(13);
  const std::vector<std::string> words = vocabulary();
  auto remember = [&] {
    const std::string text = distinct ? fresh_fact(rng) : sentence(rng, words, 24);
    const Json reply =
        d->call(Json{{"op", "remember"}, {"ws", "bench"}, {"root", root}, {"text", text}}, ss::REPLY_CAP, 120.0);
    if (reply.value("ok", false) != true) throw std::runtime_error("remember failed: " + reply.dump());
  };
  // Every entry's vector made, as a working daemon has them.
  restore();
  consolidate();
  Times alone, waits, passes;
  for (auto _ : state) {
    state.PauseTiming();
    if (started) {
      d.reset();
      d.emplace(RECALL_DAEMON_BIN, p.root, true, data.path());
    } else {
      // The log put back is read whole by its first writer: the one
      // timed is the next.
      restore();
      remember();
      timed(alone, remember);
    }
    restore();
    state.ResumeTiming();
    std::thread pass([&] { timed(passes, consolidate); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    timed(waits, remember);
    pass.join();
  }
  alone.report(state, "alone_");
  waits.report(state, "remember_");
  passes.report(state, "pass_");
  restore();
}
BENCHMARK(BM_RememberBesidePass)
    ->ArgsProduct({{20000}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace
