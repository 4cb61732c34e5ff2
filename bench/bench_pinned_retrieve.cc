// Retrieval with many pinned memories, the way real use leaves a project
// that pins them: every block shows every pinned memory, and each block
// shown appended one co-use row of all its ids, so before the timed prompts
// a few retrievals ran and the co-use log holds rows of every pin.
//
// Projects: 300, 1,000 and 4,000 pinned memories of 150 characters, and
// 1,400 of 1,000 characters (1.4 MB of pinned lines) and 4,300 of them
// (more than one reply carries: the block holds those that fit and counts
// the rest), each beside twenty unpinned memories. Prompts follow each
// other at once, so each also pays for the work the last one left after its
// reply (its uses and co-use row written, the caches brought up to date).
// Forms:
//   InProcess  the engine with the stand-in's hashing embedder and lexical
//              reranker, no HTTP: one prompt's whole work (p50_ms, p95_ms),
//              and apart the part before the block can be sent
//              (block_p50_ms). Target: 4,000 pins of 150 characters well
//              under 200 ms.
//   Socket     the round trip of a retrieve to a recall_daemon child over
//              the stand-in model server, the reply read back whole.
//   PromptHook the prompt hook program's whole run (spawn to exit) against
//              that daemon, with its own deadline of 2 s: it fails when the
//              hook prints no block.
// Doubling the pins should no more than double any figure.
//
// Weeks of prompts (History*): 1,000 and 4,000 pinned memories of 150
// characters, and 4,300 of 1,000, after 2,000 prompts of 15 to 28 days
// ago, and 300 of 150 after 10,000 prompts of the last 14 days, each prompt
// having recorded the uses of every pin and six unpinned memories and their
// co-use.
//   HistoryFirstPrompt  a daemon's first prompt after its start, through
//              the prompt hook with its own 2 s deadline (hook_*, and
//              hook_blocks: the runs that printed the block), and on another
//              fresh daemon as a retrieve over the socket (retrieve_*).
//              Target: the hook's block within 2 s at 4,000 x 2,000 and at
//              300 x 10,000.
//   HistoryPass  a forced pass (the consolidate op) on a daemon that has
//              answered one prompt (pass_*, and pass_mb: the most memory
//              it held above what it held before), then the same pass again
//              with nothing new (again_*). Target: 4,000 x 2,000 within 10 s
//              and 300 MB.
//   HistoryFold  the fold of the uses and co-use files alone, in a child
//              process (fold_*, fold_mb above what the child held).
//   uses_mb and assoc_mb: the two files before any of it.
//
// OtherProjectWhileOneIsBusy: two clients ask the retrieve of a project of
// 1,500 pinned memories of 150 characters in a loop while a third times a
// ping and a small project's retrieve and list on the same daemon
// (ping_*, retrieve_*, list_*). They should take what they take alone.
//
// A store an older build wrote (OldStore*): 4,000 pinned memories of 150
// characters after 1,000 prompts of an hour ago, each recorded as that
// build did, a use line per memory shown and one co-use row of them all
// (some 460 MB), with the vectors it made of the memories.
//   OldStoreFirstPrompt  on a fresh copy of it each time: a daemon's first
//              prompt through the prompt hook (hook_*, hook_blocks), how
//              long until both files hold no more than a tenth of what they
//              held (compact_s; 0 when they never did within 60 s), what
//              they hold then (files_mb), and a second daemon's first
//              prompt through the hook (again_*, again_blocks). Target: the
//              hook's block within its 2 s.
//   OldStorePass  a forced pass over a fresh copy on a daemon that has not
//              read it (pass_*, pass_mb above what the daemon held).
//
// Crafted declarations (Crafted): a project of 1,000 pinned memories of
// 150 characters after 200 prompts, to whose uses file (file 0) or co-use
// file (file 1) `lines` declarations of 1,000,000 ids that are no entry of
// the folder were appended, each with a record naming it. A fresh daemon's
// first retrieve (retrieve_ms) and what it holds after it (rss_mb, and
// clean_rss_mb for the same project without those lines), a forced pass
// (pass_ms) and a remember of the project asked while it runs
// (remember_ms). Target: all of it as without the lines.
//
// Pins past one reply (PastOneReply): 4,300 pinned memories of 1,000
// characters, more than one reply carries, and twenty others; a daemon
// answers 100 prompts of varied words in turn: what each adds to the uses
// and co-use files (uses_kb_per_prompt, assoc_kb_per_prompt), how long it
// takes (retrieve_*), and a new daemon's first prompt through the hook
// afterwards (hook_*, hook_blocks). Target: a few KB a prompt.
//
// BENCH_DAEMON_BIN names another daemon program to measure in place of
// this build's (an earlier build's, for figures before a change).
#include "bench/memory_project.h"
#include "bench/run_program.h"
#include "engine/hooks/recall_daemon/common/pending_traces.h"
#include "engine/inhouse/_entry_vault/id_sets.h"
#include "engine/inhouse/_entry_vault/rollup.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace tamberlow::bench::memory;

// Retrievals before the timed ones: their co-use rows hold every pin.
constexpr int kWarmRetrievals = 4;

std::string daemon_bin() { return tamberlow::bench::memory::daemon_bin(RECALL_DAEMON_BIN); }

struct PinnedProject {
  tamberlow::testing::TempDir dir;
  std::string root;
  std::vector<std::string> queries;
};

// Writes `pins` pinned memories of `chars` characters and twenty unpinned
// ones into the project at `p.root`, with its queries.
void write_pinned_project(PinnedProject& p, int pins, int chars) {
  std::mt19937 rng(7 + pins + chars);
  const std::vector<std::string> words = vocabulary();
  std::vector<Json> records;
  ev::NewEntryOptions pinned;
  pinned.pinned = true;
  for (int i = 0; i < pins; ++i) {
    std::string text = fmt::format("Rule {:04}:", i);
    while (static_cast<int>(text.size()) < chars) text += " " + words[rng() % words.size()];
    text.resize(static_cast<std::size_t>(chars - 1));
    records.push_back(ev::new_entry(text + ".", "semantic", pinned));
  }
  for (int i = 0; i < 20; ++i) records.push_back(ev::new_entry(sentence(rng, words, 20), "semantic"));
  const std::string mem = ev::project_memory_dir(p.root);
  if (!tamberlow::base::make_dirs(mem) || !ev::rewrite_log(ev::jsonl_path(mem), records, std::nullopt)) {
    throw std::runtime_error("cannot write the entries log");
  }
  for (int q = 0; q < 16; ++q) p.queries.push_back("where is the " + sentence(rng, words, 5) + " set up");
}

// `pins` pinned memories of `chars` characters, twenty unpinned ones.
PinnedProject& pinned_project(int pins, int chars) {
  static std::map<std::pair<int, int>, std::unique_ptr<PinnedProject>> made;
  auto& slot = made[{pins, chars}];
  if (slot) return *slot;
  (void)data_root();
  slot = std::make_unique<PinnedProject>();
  slot->root = slot->dir.path();
  write_pinned_project(*slot, pins, chars);
  return *slot;
}

// The cases: (pinned memories, characters each).
void pinned_sizes(benchmark::internal::Benchmark* b) {
  b->Args({300, 150})->Args({1000, 150})->Args({4000, 150})->Args({1400, 1000})->Args({4300, 1000});
  b->Unit(benchmark::kMillisecond)->MinTime(2.0);
}

rd::MemoryEngine* new_engine() {
  auto* e = new rd::MemoryEngine;
  e->for_tests().models._embedder.with([](rd::Embedder& f) { f = sm::hashing_embedder(); });
  e->for_tests().models._reranker.with([](rd::Reranker& f) { f = sm::lexical_reranker(); });
  return e;
}

void BM_PinnedRetrieveInProcess(benchmark::State& state) {
  PinnedProject& p = pinned_project(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::unique_ptr<rd::MemoryEngine> engine(new_engine());
  rd::RetrieveOptions opts;
  opts.traces_after_reply = true;
  std::size_t i = 0;
  // As a daemon connection does: the block first, the traces after it.
  auto prompt = [&](Times* block_t) {
    const std::string& q = p.queries[i++ % p.queries.size()];
    rd::PendingTraces traces;
    std::string block;
    auto retrieve = [&] { block = engine->retrieve("bench", p.root, q, opts); };
    if (block_t != nullptr) {
      timed(*block_t, retrieve);
    } else {
      retrieve();
    }
    if (block.find("Rule 0000:") == std::string::npos) throw std::runtime_error("a pinned memory is missing");
    traces.run();
    traces.finish();
  };
  for (int k = 0; k < kWarmRetrievals; ++k) prompt(nullptr);
  Times whole, block;
  for (auto _ : state) timed(whole, [&] { prompt(&block); });
  whole.report(state);
  std::sort(block.ms.begin(), block.ms.end());
  if (!block.ms.empty()) state.counters["block_p50_ms"] = block.ms[block.ms.size() / 2];
}
BENCHMARK(BM_PinnedRetrieveInProcess)->Apply(pinned_sizes);

// A recall_daemon child that has answered the project's first prompts.
struct WarmDaemon {
  explicit WarmDaemon(const PinnedProject& project) : p(project), d(daemon_bin(), project.root, false) {
    for (int k = 0; k < kWarmRetrievals; ++k) retrieve(p.queries[static_cast<std::size_t>(k)]);
  }
  // Patient: a slow retrieval is what is measured, not a failure.
  Json retrieve(const std::string& q) const {
    return d.call(Json{{"op", "retrieve"}, {"ws", "bench"}, {"root", p.root}, {"query", q}},
                  tamberlow::socket_shim::REPLY_CAP, 600.0);
  }

  const PinnedProject& p;
  Daemon d;
};

void BM_PinnedRetrieveSocket(benchmark::State& state) {
  const WarmDaemon w(pinned_project(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  Times t;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& q = w.p.queries[i++ % w.p.queries.size()];
    Json reply;
    timed(t, [&] { reply = w.retrieve(q); });
    if (reply.value("block", "").find("Rule 0000:") == std::string::npos) {
      state.SkipWithError("a pinned memory is missing");
      break;
    }
  }
  t.report(state);
}
BENCHMARK(BM_PinnedRetrieveSocket)->Apply(pinned_sizes);

void BM_PinnedPromptHook(benchmark::State& state) {
  const WarmDaemon w(pinned_project(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  const PinnedProject& p = w.p;
  tamberlow::testing::TempDir home;
  const std::vector<std::string> env = w.d.hook_env(home.path(), p.root);
  Times t;
  std::size_t i = 0;
  std::string out;
  for (auto _ : state) {
    const std::string payload = hook_payload(p.root, p.queries[i++ % p.queries.size()]);
    int code = -1;
    timed(t, [&] { code = tamberlow::bench::run_once(PROMPT_HOOK_BIN, env, payload, &out); });
    if (code != 0 || out.find("Rule 0000:") == std::string::npos) {
      state.SkipWithError("the hook printed no block within its deadline");
      break;
    }
  }
  t.report(state);
  state.counters["printed_kb"] = static_cast<double>(out.size()) / 1024.0;
  // 1 when the block counted pinned memories it had no room for.
  const bool counted = out.find("not shown: this block holds what one reply can carry") != std::string::npos;
  state.counters["counted_out"] = counted ? 1 : 0;
}
BENCHMARK(BM_PinnedPromptHook)->Apply(pinned_sizes);

void BM_OtherProjectWhileOneIsBusy(benchmark::State& state) {
  const WarmDaemon busy(pinned_project(1500, 150));
  const PinnedProject& small = pinned_project(0, 150);  // twenty memories, no pins
  const Daemon& d = busy.d;
  std::atomic<bool> stop{false};
  std::atomic<int> busy_done{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&, c] {
      for (std::size_t i = static_cast<std::size_t>(c); !stop; i += 2) {
        try {
          (void)busy.retrieve(busy.p.queries[i % busy.p.queries.size()]);
          ++busy_done;
        } catch (const std::exception&) {
        }
      }
    });
  }
  // Timed once the busy project's prompts follow each other, each paying
  // for the work the last one left.
  const auto since = std::chrono::steady_clock::now();
  while (busy_done < 2 && std::chrono::steady_clock::now() - since < std::chrono::minutes(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (busy_done < 2) state.SkipWithError("the busy project's retrieves did not come back");
  const Json ping = {{"op", "ping"}};
  const Json list = {{"op", "list"}, {"ws", "bench"}, {"root", small.root}};
  Times ping_t, retrieve_t, list_t;
  std::size_t i = 0;
  for (auto _ : state) {
    Json reply;
    timed(ping_t, [&] { reply = d.call(ping, tamberlow::socket_shim::REPLY_CAP, 600.0); });
    const std::string& q = small.queries[i++ % small.queries.size()];
    timed(retrieve_t, [&] {
      reply = d.call(Json{{"op", "retrieve"}, {"ws", "bench"}, {"root", small.root}, {"query", q}},
                     tamberlow::socket_shim::REPLY_CAP, 600.0);
    });
    if (!reply.contains("block")) {
      state.SkipWithError("the small project's retrieve gave no block");
      break;
    }
    timed(list_t, [&] { reply = d.call(list, tamberlow::socket_shim::REPLY_CAP, 600.0); });
  }
  stop = true;
  for (auto& t : clients) t.join();
  ping_t.report(state, "ping_");
  retrieve_t.report(state, "retrieve_");
  list_t.report(state, "list_");
  state.counters["busy_retrieves"] = busy_done.load();
}
BENCHMARK(BM_OtherProjectWhileOneIsBusy)->Unit(benchmark::kMillisecond)->Iterations(40);

// ---------------------------------------------------------------------------
// Weeks of prompts (see the top): each prompt recorded the way the
// retrieval records a block it delivered. The 2,000 prompts are spread over
// the 14 days before the fold's cut (15 to 28 days old: the next pass folds
// them all), the 10,000 over the last 14 days (none old enough to fold).

struct History {
  PinnedProject project;
  std::string mem;
};

bool history_is_old(int prompts) { return prompts < 10000; }

History& history(int pins, int prompts, int chars) {
  static std::map<std::tuple<int, int, int>, std::unique_ptr<History>> made;
  auto& slot = made[{pins, prompts, chars}];
  if (slot) return *slot;
  (void)data_root();
  slot = std::make_unique<History>();
  PinnedProject& p = slot->project;
  p.root = p.dir.path();
  write_pinned_project(p, pins, chars);
  slot->mem = ev::project_memory_dir(p.root);
  std::unique_ptr<rd::MemoryEngine> engine(new_engine());
  (void)engine->retrieve("bench", p.root, "warm up");  // the entries' vectors, as an earlier daemon left them
  rd::Corpus& corpus = engine->for_tests().corpus;
  const rd::LoadedEntries entries = corpus._load_all(p.root, corpus._reader_ref(Json(p.root), Json("bench")));
  std::vector<Json> pinned_ids;
  std::vector<std::string> others;
  for (const rd::EntryFacts* f : entries.facts) {
    if (f->pinned) pinned_ids.emplace_back(std::string(f->id));
    else others.emplace_back(f->id);
  }
  const double now = tamberlow::base::now_unix(), day = tamberlow::base::kSecondsPerDay;
  const double first = history_is_old(prompts) ? now - 28 * day : now - 14 * day + 3600;
  std::mt19937 rng(11 + pins);
  for (int i = 0; i < prompts; ++i) {
    const double at = first + 13 * day * i / prompts;
    tamberlow::base::set_clock_for_test([at] { return at; });
    std::vector<Json> shown = pinned_ids;
    for (int k = 0; k < 6; ++k) shown.emplace_back(others[rng() % others.size()]);
    corpus._record_uses(entries, shown);
  }
  tamberlow::base::set_clock_for_test(nullptr);
  return *slot;
}

History& history_of(const benchmark::State& state) {
  return history(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                 static_cast<int>(state.range(2)));
}

// A copy of the history's project, for a measure that changes it.
struct HistoryCopy {
  explicit HistoryCopy(const History& h) : HistoryCopy(h.project.root) {}
  explicit HistoryCopy(const std::string& from) {
    std::filesystem::copy(from, dir.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    root = dir.path();
    mem = ev::project_memory_dir(root);
  }
  tamberlow::testing::TempDir dir;
  std::string root, mem;
};

double file_mb(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

// The cases: (pinned memories, prompts, characters each).
void history_sizes(benchmark::internal::Benchmark* b) {
  b->Args({1000, 2000, 150})->Args({4000, 2000, 150})->Args({300, 10000, 150})->Args({4300, 2000, 1000});
  b->Unit(benchmark::kMillisecond)->Iterations(3);
}

void history_files(benchmark::State& state, const std::string& mem) {
  state.counters["uses_mb"] = file_mb(ev::uses_path(ev::jsonl_path(mem)));
  state.counters["assoc_mb"] = file_mb(ev::assoc_path(mem));
}

// A daemon's first prompt after its start: through the prompt hook, whose
// own deadline is 2 s, and on another fresh daemon as a retrieve over the
// socket.
void BM_HistoryFirstPrompt(benchmark::State& state) {
  const History& h = history_of(state);
  history_files(state, h.mem);
  tamberlow::testing::TempDir home;
  Times hook_t, retrieve_t;
  std::size_t i = 0;
  int blocks = 0;
  for (auto _ : state) {
    const std::string& q = h.project.queries[i++ % h.project.queries.size()];
    {
      const Daemon d(daemon_bin(), h.project.root, false);
      std::string out;
      int code = -1;
      timed(hook_t, [&] {
        code = tamberlow::bench::run_once(PROMPT_HOOK_BIN, d.hook_env(home.path(), h.project.root),
                                          hook_payload(h.project.root, q), &out);
      });
      if (code == 0 && out.find("Rule 0000:") != std::string::npos) ++blocks;
    }
    const Daemon d(daemon_bin(), h.project.root, false);
    Json reply;
    timed(retrieve_t, [&] {
      reply = d.call(Json{{"op", "retrieve"}, {"ws", "bench"}, {"root", h.project.root}, {"query", q}},
                     tamberlow::socket_shim::REPLY_CAP, 600.0);
    });
    if (reply.value("block", "").find("Rule 0000:") == std::string::npos) {
      state.SkipWithError("the first retrieve showed no pinned memory");
      break;
    }
  }
  hook_t.report(state, "hook_");
  retrieve_t.report(state, "retrieve_");
  // How many of the hook's runs printed the block within its deadline.
  state.counters["hook_blocks"] = blocks;
}
BENCHMARK(BM_HistoryFirstPrompt)->Apply(history_sizes);

// A forced pass on a daemon that has answered one prompt, then the same
// pass again with nothing new since.
void BM_HistoryPass(benchmark::State& state) {
  const History& h = history_of(state);
  history_files(state, h.mem);
  Times pass_t, again_t;
  double above_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const HistoryCopy c(h);
    const Daemon d(daemon_bin(), c.root, true);
    state.ResumeTiming();
    const Json pass = {{"op", "consolidate"}, {"ws", "bench"}, {"root", c.root}};
    d.reset_peak();
    const double before = d.rss_mb();
    Json reply;
    timed(pass_t, [&] { reply = d.call(pass, tamberlow::socket_shim::REPLY_CAP, 1200.0); });
    above_mb = std::max(above_mb, d.peak_rss_mb() - before);
    if (!reply.value("ok", false)) {
      state.SkipWithError(("the pass failed: " + reply.dump()).c_str());
      break;
    }
    timed(again_t, [&] { reply = d.call(pass, tamberlow::socket_shim::REPLY_CAP, 1200.0); });
  }
  pass_t.report(state, "pass_");
  again_t.report(state, "again_");
  state.counters["pass_mb"] = above_mb;
}
BENCHMARK(BM_HistoryPass)->Apply(history_sizes);

// The fold of the two files alone, in a child process of its own (its
// memory measured from what it held when it began).
void BM_HistoryFold(benchmark::State& state) {
  const History& h = history_of(state);
  history_files(state, h.mem);
  Times fold_t;
  double above_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const HistoryCopy c(h);
    state.ResumeTiming();
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      reset_proc_peak("self");
      const double before = proc_status_mb("self", "VmRSS:");
      const auto t0 = std::chrono::steady_clock::now();
      ev::fold_use_files(c.mem, tamberlow::base::now_unix());
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      const double figures[2] = {ms, proc_status_mb("self", "VmHWM:") - before};
      (void)!::write(fds[1], figures, sizeof figures);
      ::_exit(0);
    }
    ::close(fds[1]);
    double figures[2] = {0, 0};
    const bool got = ::read(fds[0], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got) {
      state.SkipWithError("the fold's child gave no figures");
      break;
    }
    fold_t.ms.push_back(figures[0]);
    above_mb = std::max(above_mb, figures[1]);
  }
  fold_t.report(state, "fold_");
  state.counters["fold_mb"] = above_mb;
}
BENCHMARK(BM_HistoryFold)->Apply(history_sizes);

// ---------------------------------------------------------------------------
// Stores as other writers left them (see the top).

namespace old_store {

constexpr int kPins = 4000, kPrompts = 1000;

// A project and its files as an older build left them.
struct OldStore {
  PinnedProject project;
  std::string mem;
};

// A project of `pins` pinned memories of `chars` characters and others,
// with the vectors an older build made as it served its prompts (its
// vector files are this build's: one retrieval makes them) and no traces,
// which the caller writes as that build did; the ids of its pinned
// memories and of the others.
struct FreshStore {
  std::unique_ptr<OldStore> store;
  std::vector<std::string> pins, others;
};
FreshStore fresh_store(int pins, int chars) {
  (void)data_root();
  FreshStore out{std::make_unique<OldStore>(), {}, {}};
  PinnedProject& p = out.store->project;
  p.root = p.dir.path();
  write_pinned_project(p, pins, chars);
  out.store->mem = ev::project_memory_dir(p.root);
  {
    const Daemon d(daemon_bin(), p.root, false);
    (void)d.call(Json{{"op", "retrieve"}, {"ws", "bench"}, {"root", p.root}, {"query", p.queries.front()}},
                 tamberlow::socket_shim::REPLY_CAP, 600.0);
  }
  std::filesystem::remove(ev::uses_path(ev::jsonl_path(out.store->mem)));
  std::filesystem::remove(ev::assoc_path(out.store->mem));
  for (const ev::Record& r : ev::load_entries(ev::jsonl_path(out.store->mem))) {
    (r->value("pinned", false) ? out.pins : out.others).push_back(r->value("id", ""));
  }
  return out;
}

OldStore& old_store() {
  static std::unique_ptr<OldStore> made;
  if (made) return *made;
  FreshStore fresh = fresh_store(kPins, 150);
  made = std::move(fresh.store);
  const std::vector<std::string>& pins = fresh.pins;
  const std::vector<std::string>& others = fresh.others;
  const double now = tamberlow::base::now_unix();
  std::mt19937 rng(17);
  std::string uses, rows;
  const std::string uses_path = ev::uses_path(ev::jsonl_path(made->mem)), assoc_path = ev::assoc_path(made->mem);
  for (int i = 0; i < kPrompts; ++i) {
    const std::string at = tamberlow::base::iso_from_unix(now - 3600 - (kPrompts - i) * 2.0, false);
    std::vector<std::string> shown = pins;
    for (int k = 0; k < 6; ++k) shown.push_back(others[rng() % others.size()]);
    std::sort(shown.begin(), shown.end());
    shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
    for (const std::string& id : shown) uses += "{\"use\": \"" + id + "\", \"at\": \"" + at + "\"}\n";
    rows += tamberlow::base::dump_spaced(Json{{"co", shown}, {"at", at}}) + "\n";
    if (uses.size() > (64u << 20)) {
      if (!tamberlow::base::append_locked(uses_path, uses) || !tamberlow::base::append_locked(assoc_path, rows)) {
        throw std::runtime_error("cannot write the old store");
      }
      uses.clear();
      rows.clear();
    }
  }
  if (!tamberlow::base::append_locked(uses_path, uses) || !tamberlow::base::append_locked(assoc_path, rows)) {
    throw std::runtime_error("cannot write the old store");
  }
  return *made;
}

double files_mb(const std::string& mem) {
  return file_mb(ev::uses_path(ev::jsonl_path(mem))) + file_mb(ev::assoc_path(mem));
}

// One prompt through the hook on a fresh daemon: its time, and whether it
// printed the block.
bool hook_prompt(const Daemon& d, const std::string& root, const std::string& home, const std::string& q,
                 Times& t) {
  std::string out;
  int code = -1;
  timed(t, [&] {
    code = tamberlow::bench::run_once(PROMPT_HOOK_BIN, d.hook_env(home, root), hook_payload(root, q), &out);
  });
  return code == 0 && out.find("Rule 0") != std::string::npos;
}

void BM_OldStoreFirstPrompt(benchmark::State& state) {
  OldStore& s = old_store();
  const double before_mb = files_mb(s.mem);
  state.counters["old_mb"] = before_mb;
  tamberlow::testing::TempDir home;
  Times hook_t, again_t, retrieve_t;
  int blocks = 0, again_blocks = 0;
  double compact_s = 0, after_mb = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const HistoryCopy c(s.project.root);
    state.ResumeTiming();
    const std::string& q = s.project.queries[i++ % s.project.queries.size()];
    {
      const Daemon d(daemon_bin(), c.root, false);
      if (hook_prompt(d, c.root, home.path(), q, hook_t)) ++blocks;
      const auto since = std::chrono::steady_clock::now();
      compact_s = 0;
      while (std::chrono::steady_clock::now() - since < std::chrono::seconds(60)) {
        if (files_mb(c.mem) <= before_mb / 10) {
          compact_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      after_mb = files_mb(c.mem);
    }
    const Daemon d(daemon_bin(), c.root, false);
    if (hook_prompt(d, c.root, home.path(), q, again_t)) ++again_blocks;
    // The first retrieval itself, on a fresh copy: what the hook waits for.
    state.PauseTiming();
    const HistoryCopy fresh(s.project.root);
    const Daemon first(daemon_bin(), fresh.root, false);
    state.ResumeTiming();
    timed(retrieve_t, [&] {
      (void)first.call(Json{{"op", "retrieve"}, {"ws", "bench"}, {"root", fresh.root}, {"query", q}},
                       tamberlow::socket_shim::REPLY_CAP, 600.0);
    });
  }
  hook_t.report(state, "hook_");
  again_t.report(state, "again_");
  retrieve_t.report(state, "first_retrieve_");
  state.counters["hook_blocks"] = blocks;
  state.counters["again_blocks"] = again_blocks;
  state.counters["compact_s"] = compact_s;
  state.counters["files_mb"] = after_mb;
}
BENCHMARK(BM_OldStoreFirstPrompt)->Unit(benchmark::kMillisecond)->Iterations(3);

// A forced pass over a fresh copy of the project at `root` on a daemon that
// has not read it: its time, the most it held above what it held before
// (pass_mb) and what the files hold after it (files_mb).
void time_pass(benchmark::State& state, const std::string& root) {
  Times pass_t;
  double above_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const HistoryCopy c(root);
    const Daemon d(daemon_bin(), c.root, false);
    state.ResumeTiming();
    d.reset_peak();
    const double before = d.rss_mb();
    Json reply;
    timed(pass_t, [&] {
      reply = d.call(Json{{"op", "consolidate"}, {"ws", "bench"}, {"root", c.root}}, tamberlow::socket_shim::REPLY_CAP,
                     1200.0);
    });
    above_mb = std::max(above_mb, d.peak_rss_mb() - before);
    if (!reply.value("ok", false)) {
      state.SkipWithError(("the pass failed: " + reply.dump()).c_str());
      break;
    }
    state.counters["files_mb"] = files_mb(c.mem);
  }
  pass_t.report(state, "pass_");
  state.counters["pass_mb"] = above_mb;
}

void BM_OldStorePass(benchmark::State& state) { time_pass(state, old_store().project.root); }
BENCHMARK(BM_OldStorePass)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace old_store

namespace crafted {

constexpr int kCraftedIds = 1000000;

// `lines` declarations of a million ids no entry has, each with a record
// naming it, as a uses file (`co_use` false) or a co-use file holds them.
std::string crafted_lines(int lines, bool co_use) {
  std::string out;
  for (int l = 0; l < lines; ++l) {
    const std::string key = fmt::format("{:016x}", 0xc0ffee00u + static_cast<unsigned>(l));
    std::string decl = "{\"set\": \"" + key + "\", \"ids\": [";
    for (int i = 0; i < kCraftedIds; ++i) {
      if (i > 0) decl += ", ";
      decl += fmt::format("\"x{:07d}{:02d}\"", i, l);
    }
    out += decl + "]}\n";
    out += co_use ? "{\"co\": [], \"set\": \"" + key + "\", \"at\": \"2026-01-01T00:00:00Z\"}\n"
                  : "{\"uses_rollup\": {\"set:" + key + "\": [\"2026-01-01T00:00:00Z\", 20454, 1]}}\n";
  }
  return out;
}

void BM_Crafted(benchmark::State& state) {
  const bool co_use = state.range(0) == 1;
  const int lines = static_cast<int>(state.range(1));
  const History& h = history(1000, 200, 150);
  const std::string crafted = crafted_lines(lines, co_use);
  Times retrieve_t, pass_t, remember_t;
  double rss = 0, clean_rss = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const HistoryCopy clean(h);
    {
      const Daemon d(daemon_bin(), clean.root, false);
      (void)d.call(clean.root, h.project.queries[0]);
      clean_rss = d.rss_mb();
    }
    const HistoryCopy c(h);
    const std::string path = co_use ? ev::assoc_path(c.mem) : ev::uses_path(ev::jsonl_path(c.mem));
    if (!tamberlow::base::append_locked(path, crafted)) throw std::runtime_error("cannot append");
    const Daemon d(daemon_bin(), c.root, false);
    state.ResumeTiming();
    Json reply;
    timed(retrieve_t, [&] {
      reply = d.call(Json{{"op", "retrieve"}, {"ws", "bench"}, {"root", c.root}, {"query", h.project.queries[0]}},
                     tamberlow::socket_shim::REPLY_CAP, 600.0);
    });
    if (reply.value("block", "").find("Rule 0000:") == std::string::npos) {
      state.SkipWithError("the retrieve showed no pinned memory");
      break;
    }
    rss = d.rss_mb();
    std::atomic<bool> passed{false};
    std::thread pass([&] {
      timed(pass_t, [&] {
        (void)d.call(Json{{"op", "consolidate"}, {"ws", "bench"}, {"root", c.root}}, tamberlow::socket_shim::REPLY_CAP,
                     1200.0);
      });
      passed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    timed(remember_t, [&] {
      reply = d.call(Json{{"op", "remember"}, {"ws", "bench"}, {"root", c.root},
                          {"text", fmt::format("The crafted bench note {} is kept in docs/crafted.md.", passed.load())}},
                     tamberlow::socket_shim::REPLY_CAP, 600.0);
    });
    pass.join();
  }
  retrieve_t.report(state, "retrieve_");
  pass_t.report(state, "pass_");
  remember_t.report(state, "remember_");
  state.counters["rss_mb"] = rss;
  state.counters["clean_rss_mb"] = clean_rss;
}
BENCHMARK(BM_Crafted)
    ->Args({0, 1})
    ->Args({0, 4})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace crafted

namespace stray {

// Traces of ids no memory of the folder has, in the plain forms older
// builds wrote (a sync tool, a restored backup or a hand brings them), added
// to a project of 1,000 pinned memories after 200 prompts: `n` use lines
// {"use": id, "at": time} of as many ids (kind 0; 55 bytes a line), or `n`
// co-use rows {"co": [id, ...], "at": time} of 100 ids each, none in two
// rows (kind 1).
std::string stray_lines(int kind, int n) {
  std::string out;
  long long next = 0;
  const auto id = [&] { return fmt::format("{:013x}", 0x5742a0000000ULL + next++); };
  for (int i = 0; i < n; ++i) {
    if (kind == 0) {
      out += "{\"use\": \"" + id() + "\", \"at\": \"2026-01-01T00:00:00Z\"}\n";
      continue;
    }
    out += "{\"co\": [";
    for (int k = 0; k < 100; ++k) out += (k > 0 ? ", \"" : "\"") + id() + "\"";
    out += "], \"at\": \"2026-01-01T00:00:00Z\"}\n";
  }
  return out;
}

// How many of the file's lines name one of those ids.
long long stray_lines_in(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  long long n = 0;
  while (std::getline(in, line)) n += line.find("\"05742a") != std::string::npos ? 1 : 0;
  return n;
}

// A fresh daemon over a fresh copy: its first prompt through the hook, five
// retrieves, what it holds then (rss_mb; peak_mb, the most it held), a
// forced pass, what the files hold after it (files_mb, and stray_left: the
// lines still naming such ids), and a second daemon's first prompt.
void BM_StrayTraces(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const History& h = history(1000, 200, 150);
  const std::string stray = stray_lines(kind, n);
  state.counters["stray_mb"] = static_cast<double>(stray.size()) / (1024.0 * 1024.0);
  tamberlow::testing::TempDir home;
  Times hook_t, retrieve_t, pass_t, again_t;
  int blocks = 0, again_blocks = 0;
  double rss = 0, peak = 0, after_mb = 0;
  long long left = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const HistoryCopy c(h);
    const std::string path = kind == 1 ? ev::assoc_path(c.mem) : ev::uses_path(ev::jsonl_path(c.mem));
    if (!stray.empty() && !tamberlow::base::append_locked(path, stray)) throw std::runtime_error("cannot append");
    state.ResumeTiming();
    {
      const Daemon d(daemon_bin(), c.root, false);
      if (old_store::hook_prompt(d, c.root, home.path(), h.project.queries[i++ % h.project.queries.size()], hook_t)) {
        ++blocks;
      }
      for (int k = 0; k < 5; ++k) {
        Json reply;
        const std::string& q = h.project.queries[i++ % h.project.queries.size()];
        timed(retrieve_t, [&] {
          reply = d.call(Json{{"op", "retrieve"}, {"ws", "bench"}, {"root", c.root}, {"query", q}},
                         tamberlow::socket_shim::REPLY_CAP, 600.0);
        });
        if (reply.value("block", "").find("Rule 0000:") == std::string::npos) {
          state.SkipWithError("a retrieve showed no pinned memory");
          return;
        }
      }
      rss = d.rss_mb();
      peak = d.peak_rss_mb();
      timed(pass_t, [&] {
        (void)d.call(Json{{"op", "consolidate"}, {"ws", "bench"}, {"root", c.root}}, tamberlow::socket_shim::REPLY_CAP,
                     1200.0);
      });
      after_mb = old_store::files_mb(c.mem);
      left = stray_lines_in(path);
    }
    const Daemon d(daemon_bin(), c.root, false);
    if (old_store::hook_prompt(d, c.root, home.path(), h.project.queries[i++ % h.project.queries.size()], again_t)) {
      ++again_blocks;
    }
  }
  hook_t.report(state, "hook_");
  retrieve_t.report(state, "retrieve_");
  pass_t.report(state, "pass_");
  again_t.report(state, "again_");
  state.counters["hook_blocks"] = blocks;
  state.counters["again_blocks"] = again_blocks;
  state.counters["rss_mb"] = rss;
  state.counters["peak_mb"] = peak;
  state.counters["files_mb"] = after_mb;
  state.counters["stray_left"] = static_cast<double>(left);
}
BENCHMARK(BM_StrayTraces)
    ->Args({0, 0})
    ->Args({0, 1000000})
    ->Args({1, 20000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace stray

namespace older_lists {

// A project whose pinned memories passed one reply under the previous
// build: 4,300 pinned memories of 1,000 characters (a reply carries 3,771
// of them) and twenty others, with the vectors that build made, after 756
// prompts of an hour ago, each recorded as that build did: the pinned ids
// the block showed declared as a set of their own in each file (every block
// left out others, so each declared a set anew), one use record naming it
// and the six others shown, and one co-use row of the set and those six.
constexpr int kPins = 4300, kShown = 3771, kPrompts = 756;

using OlderLists = old_store::OldStore;

OlderLists& older_lists() {
  static std::unique_ptr<OlderLists> made;
  if (made) return *made;
  old_store::FreshStore fresh = old_store::fresh_store(kPins, 1000);
  made = std::move(fresh.store);
  const std::vector<std::string>& pins = fresh.pins;
  const std::vector<std::string>& others = fresh.others;
  const std::string uses_path = ev::uses_path(ev::jsonl_path(made->mem)), assoc_path = ev::assoc_path(made->mem);
  const double now = tamberlow::base::now_unix();
  std::mt19937 rng(29);
  std::string uses, rows;
  for (int i = 0; i < kPrompts; ++i) {
    const std::string at = tamberlow::base::iso_from_unix(now - 3600 - (kPrompts - i) * 2.0, false);
    const std::int64_t day = ev::internal::day_number(at).value_or(0);
    std::vector<std::string> shown = pins;
    std::shuffle(shown.begin(), shown.end(), rng);
    shown.resize(kShown);
    shown = ev::internal::as_id_set(std::move(shown));
    const std::string key = ev::internal::set_key(shown);
    std::vector<std::string> beside;
    for (int k = 0; k < 6; ++k) beside.push_back(others[rng() % others.size()]);
    beside = ev::internal::as_id_set(std::move(beside));
    ev::internal::UsesRollup rolled;
    for (const std::string& id : beside) rolled.push_back({id, {at, {{day, 1}}}});
    rolled.push_back({std::string(ev::internal::kSetNamePrefix) + key, {at, {{day, 1}}}});
    const std::string declared = ev::internal::encode_set(key, shown) + "\n";
    uses += declared + ev::internal::encode_uses_rollup(rolled) + "\n";
    rows += declared + tamberlow::base::dump_spaced(Json{{"co", beside}, {"set", key}, {"at", at}}) + "\n";
  }
  if (!tamberlow::base::append_locked(uses_path, uses) || !tamberlow::base::append_locked(assoc_path, rows)) {
    throw std::runtime_error("cannot write the older build's lines");
  }
  return *made;
}

// What `d` holds once its resident size has stayed within a megabyte for a
// second (at most 30 s): the work after a reply, and the hand-back of what
// it freed, are done. Read at the moment the files turn compact instead,
// the figure is the fold's peak: it has renamed them and not yet freed.
double settled_rss_mb(const Daemon& d) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::seconds(30);
  double last = d.rss_mb();
  auto since = Clock::now();
  while (Clock::now() < end && Clock::now() - since < std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double now_mb = d.rss_mb();
    if (std::abs(now_mb - last) > 1.0) {
      last = now_mb;
      since = Clock::now();
    }
  }
  return d.rss_mb();
}

// Waits until both files of `mem` hold no more than `most_mb`: the seconds
// it took, or 0 when they did not within 120 s.
double seconds_to_compact(const std::string& mem, double most_mb) {
  const auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - since < std::chrono::seconds(120)) {
    if (old_store::files_mb(mem) <= most_mb) {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

// On a fresh copy each time: a daemon's first prompt through the hook, what
// it holds after it (rss_mb), how long until both files hold no more than a
// tenth of what they held (compact_s; 0 when never within 120 s), what they
// hold then (files_mb) and what the daemon holds once settled after that
// (compact_rss_mb); the same for a daemon asked a `ping` as soon as the
// prompt had its block, while it folds (the hook asks one when it gave up
// waiting; any other client may come then), whose release then comes before
// the fold has freed what it read (busy_compact_rss_mb); a second daemon's
// first prompt through the hook
// (again_*), and a fresh daemon's first retrieve over the socket on another
// copy.
void BM_OlderListsFirstPrompt(benchmark::State& state) {
  OlderLists& s = older_lists();
  const double before_mb = old_store::files_mb(s.mem);
  state.counters["old_mb"] = before_mb;
  tamberlow::testing::TempDir home;
  Times hook_t, again_t, retrieve_t;
  int blocks = 0, again_blocks = 0;
  double compact_s = 0, after_mb = 0, rss = 0, compact_rss = 0, busy_compact_rss = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const HistoryCopy c(s.project.root);
    state.ResumeTiming();
    const std::string& q = s.project.queries[i++ % s.project.queries.size()];
    {
      const Daemon d(daemon_bin(), c.root, false);
      if (old_store::hook_prompt(d, c.root, home.path(), q, hook_t)) ++blocks;
      rss = d.rss_mb();
      compact_s = seconds_to_compact(c.mem, before_mb / 10);
      after_mb = old_store::files_mb(c.mem);
      (void)d.call(Json{{"op", "stats"}, {"ws", "bench"}, {"root", c.root}}, tamberlow::socket_shim::REPLY_CAP, 600.0);
      compact_rss = settled_rss_mb(d);
    }
    {
      state.PauseTiming();
      const HistoryCopy b(s.project.root);
      const Daemon d(daemon_bin(), b.root, false);
      Times busy_t;
      (void)old_store::hook_prompt(d, b.root, home.path(), q, busy_t);
      (void)d.call(Json{{"op", "ping"}}, tamberlow::socket_shim::REPLY_CAP, 600.0);
      (void)seconds_to_compact(b.mem, before_mb / 10);
      busy_compact_rss = settled_rss_mb(d);
      state.ResumeTiming();
    }
    const Daemon d(daemon_bin(), c.root, false);
    if (old_store::hook_prompt(d, c.root, home.path(), q, again_t)) ++again_blocks;
    state.PauseTiming();
    const HistoryCopy fresh(s.project.root);
    const Daemon first(daemon_bin(), fresh.root, false);
    state.ResumeTiming();
    timed(retrieve_t, [&] {
      (void)first.call(Json{{"op", "retrieve"}, {"ws", "bench"}, {"root", fresh.root}, {"query", q}},
                       tamberlow::socket_shim::REPLY_CAP, 600.0);
    });
  }
  hook_t.report(state, "hook_");
  again_t.report(state, "again_");
  retrieve_t.report(state, "first_retrieve_");
  state.counters["hook_blocks"] = blocks;
  state.counters["again_blocks"] = again_blocks;
  state.counters["compact_s"] = compact_s;
  state.counters["files_mb"] = after_mb;
  state.counters["rss_mb"] = rss;
  state.counters["compact_rss_mb"] = compact_rss;
  state.counters["busy_compact_rss_mb"] = busy_compact_rss;
}
BENCHMARK(BM_OlderListsFirstPrompt)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_OlderListsPass(benchmark::State& state) { old_store::time_pass(state, older_lists().project.root); }
BENCHMARK(BM_OlderListsPass)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace older_lists

namespace going_back {

// What the previous build loses of a store this build wrote when it runs
// over it again (BENCH_OLDER_DAEMON_BIN names its daemon): 4,300 pinned
// memories of 1,000 characters (more than one reply carries) and twenty
// others after 60 prompts of varied words, each block naming the part of
// the pins' set it showed, then a forced pass of the older daemon. Counted
// by this build, before and after it: the uses of the pinned memories and
// of the others (pin_uses_*, other_uses_*), and the co-use counts of pairs
// of pins and of the others (pin_pairs_*, other_pairs_*).
void BM_GoingBack(benchmark::State& state) {
  const char* older = std::getenv("BENCH_OLDER_DAEMON_BIN");
  if (older == nullptr || *older == '\0') {
    state.SkipWithError("BENCH_OLDER_DAEMON_BIN names no older build's daemon");
    return;
  }
  struct Counts {
    double pin_uses = 0, other_uses = 0, pin_pairs = 0, other_pairs = 0;
  };
  const auto count = [](const std::string& mem) {
    Counts c;
    std::set<std::string> pins;
    for (const ev::Record& r : ev::load_entries(ev::jsonl_path(mem))) {
      const bool pinned = r->value("pinned", false);
      if (pinned) pins.insert(r->value("id", ""));
      (pinned ? c.pin_uses : c.other_uses) += static_cast<double>(r->value("use_count", 0LL));
    }
    for (const ev::AssocCount& a : ev::load_assoc(ev::assoc_path(mem))) {
      (pins.contains(a.a) && pins.contains(a.b) ? c.pin_pairs : c.other_pairs) += static_cast<double>(a.n);
    }
    return c;
  };
  Counts before, after;
  for (auto _ : state) {
    state.PauseTiming();
    PinnedProject p;
    p.root = p.dir.path();
    write_pinned_project(p, 4300, 1000);
    const std::string mem = ev::project_memory_dir(p.root);
    std::mt19937 rng(31);
    const std::vector<std::string> words = vocabulary();
    {
      const Daemon d(daemon_bin(), p.root, true);
      for (int i = 0; i < 60; ++i) {
        (void)d.call(Json{{"op", "retrieve"}, {"ws", "bench"}, {"root", p.root},
                          {"query", "how do we " + sentence(rng, words, 4 + static_cast<int>(rng() % 8))}},
                     tamberlow::socket_shim::REPLY_CAP, 600.0);
      }
      (void)d.call(Json{{"op", "stats"}, {"ws", "bench"}, {"root", p.root}}, tamberlow::socket_shim::REPLY_CAP, 600.0);
    }
    before = count(mem);
    {
      const Daemon d(older, p.root, false);
      (void)d.call(Json{{"op", "consolidate"}, {"ws", "bench"}, {"root", p.root}}, tamberlow::socket_shim::REPLY_CAP,
                   1200.0);
    }
    after = count(mem);
    state.ResumeTiming();
  }
  state.counters["pin_uses_before"] = before.pin_uses;
  state.counters["pin_uses_after"] = after.pin_uses;
  state.counters["other_uses_before"] = before.other_uses;
  state.counters["other_uses_after"] = after.other_uses;
  state.counters["pin_pairs_before"] = before.pin_pairs;
  state.counters["pin_pairs_after"] = after.pin_pairs;
  state.counters["other_pairs_before"] = before.other_pairs;
  state.counters["other_pairs_after"] = after.other_pairs;
}
BENCHMARK(BM_GoingBack)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace going_back

namespace past_one_reply {

void BM_PastOneReply(benchmark::State& state) {
  constexpr int kPrompts = 100;
  for (auto _ : state) {
    state.PauseTiming();
    PinnedProject p;
    p.root = p.dir.path();
    write_pinned_project(p, 4300, 1000);
    const std::string mem = ev::project_memory_dir(p.root);
    const std::string uses = ev::uses_path(ev::jsonl_path(mem)), assoc = ev::assoc_path(mem);
    std::mt19937 rng(23);
    const std::vector<std::string> words = vocabulary();
    Times retrieve_t;
    double uses_grew = 0, assoc_grew = 0;
    std::set<std::string> shown_sets;  // the ids each block showed, as one text
    {
      const Daemon d(daemon_bin(), p.root, true);
      const double uses_at = file_mb(uses), assoc_at = file_mb(assoc);
      state.ResumeTiming();
      for (int i = 0; i < kPrompts; ++i) {
        const std::string q = "how do we " + sentence(rng, words, 4 + static_cast<int>(rng() % 8));
        Json reply;
        timed(retrieve_t, [&] {
          reply = d.call(Json{{"op", "retrieve"}, {"ws", "bench"}, {"root", p.root}, {"query", q}},
                         tamberlow::socket_shim::REPLY_CAP, 600.0);
        });
        const std::string block = reply.value("block", "");
        if (block.find("Rule 0") == std::string::npos) {
          state.SkipWithError("a retrieve showed no pinned memory");
          break;
        }
        std::vector<std::string> ids;
        for (std::size_t at = block.find("[m:"); at != std::string::npos; at = block.find("[m:", at + 3)) {
          ids.push_back(block.substr(at + 3, block.find(']', at) - at - 3));
        }
        std::sort(ids.begin(), ids.end());
        std::string joined;
        for (const std::string& id : ids) joined += id + " ";
        shown_sets.insert(joined);
      }
      // The last prompt's traces are written once the next request of the
      // project is answered.
      (void)d.call(Json{{"op", "stats"}, {"ws", "bench"}, {"root", p.root}}, tamberlow::socket_shim::REPLY_CAP, 600.0);
      state.PauseTiming();
      uses_grew = (file_mb(uses) - uses_at) * 1024.0 / kPrompts;
      assoc_grew = (file_mb(assoc) - assoc_at) * 1024.0 / kPrompts;
    }
    tamberlow::testing::TempDir home;
    const Daemon d(daemon_bin(), p.root, false);
    Times hook_t;
    const bool block = old_store::hook_prompt(d, p.root, home.path(), p.queries[0], hook_t);
    state.ResumeTiming();
    retrieve_t.report(state, "retrieve_");
    hook_t.report(state, "hook_");
    state.counters["hook_blocks"] = block ? 1 : 0;
    state.counters["uses_kb_per_prompt"] = uses_grew;
    state.counters["assoc_kb_per_prompt"] = assoc_grew;
    // How many blocks showed memories no block before them showed together.
    state.counters["distinct_blocks"] = static_cast<double>(shown_sets.size());
  }
}
BENCHMARK(BM_PastOneReply)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace past_one_reply

}  // namespace
