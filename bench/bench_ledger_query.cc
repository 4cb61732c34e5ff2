// Speed of reading the event ledger back: a cold parse of a 100,000-event
// ledger (about 25 MB), a query right after a one-event append (only the new
// bytes parsed), filtered queries over 100,000 parsed events, and compaction
// of 100,000 events.

#include "engine/base/json_text.h"
#include "engine/hooks/_event_journal/compaction.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/hooks/_event_journal/query.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace ej = tamberlow::event_journal;
using tamberlow::base::Json;

namespace {

constexpr int kEvents = 100000;

struct BenchDir {
  std::string path;
  BenchDir() {
    char tmpl[] = "/tmp/bench_ledger_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~BenchDir() { std::filesystem::remove_all(path); }
};

std::string stamp(int second) {
  char at[32];
  std::snprintf(at, sizeof at, "2025-%02d-%02dT%02d:%02d:%02d", 1 + second / 2592000 % 12, 1 + second / 86400 % 30,
                second / 3600 % 24, second / 60 % 60, second % 60);
  return at;
}

std::string line(const Json& e) { return tamberlow::base::dump_spaced(e, tamberlow::base::NonAscii::kKeep) + "\n"; }

// One event as a live capture writes it: edits of about 2,000 files (some
// undone later), views, test runs and commands, ~250 bytes a line.
Json make_event(int i, std::mt19937& rng) {
  const std::string tid = "toolu_01" + std::to_string(100000000 + i) + "AbCdEfGhIjKl";
  const std::string path = "./src/pkg" + std::to_string(rng() % 40) + "/module_" + std::to_string(rng() % 50) + ".py";
  const unsigned kind = rng() % 10;
  Json e;
  if (kind < 4) {
    e = {{"ev", "file_edit"}, {"at", stamp(i)}, {"tool", "Edit"}, {"ok", true}, {"tid", tid}, {"path", path}};
    const std::string a = "    value_" + std::to_string(rng() % 1000) + " = compute(alpha, beta)\n    return value";
    const std::string b = "    value_" + std::to_string(rng() % 1000) + " = compute(alpha, beta, gamma)\n    return value";
    e["old"] = a;
    e["new"] = b;
    e["symbol"] = "handler_" + std::to_string(rng() % 300);
  } else if (kind < 6) {
    e = {{"ev", "file_view"}, {"at", stamp(i)}, {"tool", "Read"}, {"ok", true}, {"tid", tid}, {"path", path}};
  } else if (kind < 8) {
    e = {{"ev", "test_run"}, {"at", stamp(i)}, {"tool", "Bash"}, {"ok", rng() % 3 != 0}, {"tid", tid},
         {"cmd", "cd /home/dev/project && python -m pytest tests/test_module_" + std::to_string(rng() % 80) +
                     ".py -x -q 2>&1 | tail -40"}};
  } else {
    e = {{"ev", "command"}, {"at", stamp(i)}, {"tool", "Bash"}, {"ok", true}, {"tid", tid},
         {"cmd", "git diff --stat HEAD~" + std::to_string(rng() % 9) + " -- src/pkg" + std::to_string(rng() % 40) +
                     " && ls -la build/output/artifacts"}};
  }
  return e;
}

// A memory directory whose ledger holds kEvents events (plus `duplicates`
// earlier lines of the same calls without an outcome).
std::string make_ledger(const std::string& mem_dir, int duplicates = 0) {
  std::filesystem::create_directories(mem_dir);
  std::mt19937 rng(42);
  std::string text;
  text.reserve(30u << 20);
  for (int i = 0; i < kEvents; ++i) {
    Json e = make_event(i, rng);
    if (i < duplicates) {
      Json pending = e;
      pending["ok"] = nullptr;
      text += line(pending);
    }
    text += line(e);
  }
  std::ofstream(ej::ledger_path(mem_dir), std::ios::binary | std::ios::trunc) << text;
  return ej::ledger_path(mem_dir);
}

const std::string& shared_dir() {
  static BenchDir dir;
  static const bool made = [] {
    make_ledger(dir.path + "/mem");
    return true;
  }();
  (void)made;
  static const std::string mem = dir.path + "/mem";
  return mem;
}

void BM_ColdParse100k(benchmark::State& state) {
  const std::string lpath = ej::ledger_path(shared_dir());
  ej::ParsedLedger p;
  for (auto _ : state) {
    // Freeing the previous parse is not part of this one.
    state.PauseTiming();
    ej::_clear_ledger_memo();
    p = ej::ParsedLedger();
    state.ResumeTiming();
    p = ej::_parsed_ledger(lpath);
    benchmark::DoNotOptimize(p.all->size());
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(lpath));
}
BENCHMARK(BM_ColdParse100k)->Unit(benchmark::kMillisecond);

void BM_QueryAfterOneEventAppend(benchmark::State& state) {
  BenchDir dir;
  const std::string mem = dir.path + "/mem";
  const std::string lpath = make_ledger(mem);
  ej::_clear_ledger_memo();
  ej::query(mem);
  std::mt19937 rng(7);
  int i = kEvents;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = line(make_event(i++, rng));
    const int fd = ::open(lpath.c_str(), O_WRONLY | O_APPEND);
    benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
    ::close(fd);
    state.ResumeTiming();
    ej::LedgerQueryResult r = ej::query(mem);
    benchmark::DoNotOptimize(r.events.size());
  }
}
BENCHMARK(BM_QueryAfterOneEventAppend)->Unit(benchmark::kMicrosecond);

void BM_FilteredQuery100k(benchmark::State& state) {
  const std::string& mem = shared_dir();
  ej::_clear_ledger_memo();
  ej::query(mem);
  ej::LedgerQuery q;
  switch (state.range(0)) {
    case 0:  // file needle over every event, all matches returned
      q.file = "module_7.py";
      q.limit = 0;
      break;
    case 1:  // a needle found nowhere: every event examined for the last 100
      q.file = "/home/dev/project/src/nowhere.py";
      break;
    case 2:  // kind, time and outcome together, all returned
      q.kind = Json::array({"test_run", "command"});
      q.since = "2025-01-15";
      q.ok = false;
      q.limit = 0;
      break;
  }
  for (auto _ : state) {
    ej::LedgerQueryResult r = ej::query(mem, q);
    benchmark::DoNotOptimize(r.events.size());
  }
}
BENCHMARK(BM_FilteredQuery100k)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Compaction of a ledger that holds 100,000 calls and 20,000 superseded
// lines, from a cold read (parse included) and from a warm one.
void BM_Compaction100k(benchmark::State& state) {
  BenchDir dir;
  const std::string mem = dir.path + "/mem";
  const bool warm = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string lpath = make_ledger(mem, 20000);
    ej::_clear_ledger_memo();
    if (warm) ej::_parsed_ledger(lpath);
    state.ResumeTiming();
    const long long saved = ej::rewrite_ledger(mem);
    if (saved <= 0) state.SkipWithError("nothing compacted");
  }
}
BENCHMARK(BM_Compaction100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
