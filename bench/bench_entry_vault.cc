// Reading an entries log back (every retrieval cache miss, every listing and
// consolidation does it) and refreshing the use counts after a retrieval
// appended one use line.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/id_sets.h"
#include "engine/inhouse/_entry_vault/internal.h"
#include "engine/inhouse/_entry_vault/uses_tally.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace ev = tamberlow::entry_vault;
using tamberlow::base::Json;

// A fresh folder for one benchmark's files, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tamberlow-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An entry the size ingestion writes: text, detail, command, provenance and
// anchors, about 700 bytes as a line.
Json sample_entry(int i) {
  Json e = ev::new_entry("Run the store tests with scripts/test --filter store before pushing; the sandbox blocks "
                         "writes to /tmp, so they need TMPDIR set to a writable folder (entry " +
                             std::to_string(i) + ").",
                         "procedural",
                         {.tags = Json::array({"testing", "store", "workflow"}),
                          .salience = 0.6,
                          .provenance = Json{{"source", "auto-local"},
                                             {"channel", "ws-1"},
                                             {"speaker", "assistant"},
                                             {"domain", "dev"},
                                             {"curator", "qwen3-4b-local"}}});
  e["subject"] = "store tests " + std::to_string(i % 50);
  e["detail"] = "Seen three times in the last week; the sandbox refuses writes outside the project.";
  e["command"] = "scripts/test --filter store";
  e["files"] = Json::array({"engine/store/store.cc", "scripts/test"});
  e["file_state"] = Json{{"engine/store/store.cc", "4f1d2c3b9a01"}, {"scripts/test", "77aa01ce0b12"}};
  return e;
}

// An entries log of about `bytes` bytes: entry versions with the side
// records a working memory collects (salience changes, pins, retirements).
std::string write_log(const std::string& dir, long long bytes) {
  const std::string jp = ev::jsonl_path(dir);
  int i = 0;
  while (tamberlow::base::file_size(jp).value_or(0) < bytes) {
    Json e = sample_entry(i);
    const std::string id = e["id"];
    ev::append_entry(jp, e);
    if (i % 4 == 0) ev::append_salience(jp, id, 0.7);
    if (i % 10 == 0) ev::append_pin(jp, id);
    if (i % 7 == 0) ev::append_invalidation(jp, id, "prune");
    ++i;
  }
  return jp;
}

void BM_LoadEntries(benchmark::State& state) {
  ScratchDir dir;
  const std::string jp = write_log(dir.path(), state.range(0) << 20);
  const long long size = *tamberlow::base::file_size(jp);
  std::size_t versions = 0;
  for (auto _ : state) {
    ev::Records all = ev::load_entries(jp);
    ev::Records cur = ev::current_entries(all);
    versions = all.size();
    benchmark::DoNotOptimize(cur);
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["versions"] = static_cast<double>(versions);
}
BENCHMARK(BM_LoadEntries)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// An entries log of `n` entry versions with the side records a working
// memory collects.
std::string write_entries(const std::string& dir, int n) {
  const std::string jp = ev::jsonl_path(dir);
  std::string log;
  for (int i = 0; i < n; ++i) {
    Json e = sample_entry(i);
    const std::string id = e["id"];
    log += tamberlow::base::dump_spaced(ev::internal::persisted_form(e), tamberlow::base::NonAscii::kKeep) + "\n";
    if (i % 4 == 0) log += "{\"set_salience\": \"" + id + "\", \"value\": 0.7, \"at\": \"2026-01-01T00:00:00+00:00\"}\n";
    if (i % 7 == 0) log += "{\"invalidate\": \"" + id + "\", \"at\": \"2026-01-01T00:00:00+00:00\", \"by\": \"prune\"}\n";
  }
  tamberlow::base::make_dirs(dir);
  tamberlow::base::atomic_write(jp, log);
  return jp;
}

// What ingestion and reconciliation pay per extracted turn: the log read
// back right after one more entry was appended to it, with a use line
// appended to the uses file beside it as retrieval does. `read` reads the
// log and gives the number of versions.
template <typename Read>
void load_after_one_append(benchmark::State& state, Read read) {
  ScratchDir dir;
  const std::string jp = write_entries(dir.path(), static_cast<int>(state.range(0)));
  for (int i = 0; i < 2000; ++i) ev::append_use(jp, "seed-" + std::to_string(i % 300));
  read(jp);  // the first read of the whole log
  int i = 0;
  std::size_t versions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Json e = sample_entry(1000000 + i++);
    ev::append_entry(jp, e);
    ev::append_use(jp, e["id"].get<std::string>());
    state.ResumeTiming();
    versions = read(jp);
  }
  state.counters["versions"] = static_cast<double>(versions);
}

// A plain whole read, fresh objects every time.
void BM_LoadAfterOneAppend(benchmark::State& state) {
  load_after_one_append(state, [](const std::string& jp) {
    ev::Records all = ev::load_entries(jp);
    benchmark::DoNotOptimize(all);
    return all.size();
  });
}
BENCHMARK(BM_LoadAfterOneAppend)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Through the memo of read-only readers (ingestion, reconciliation): only
// the appended lines are folded.
void BM_FrozenLoadAfterOneAppend(benchmark::State& state) {
  load_after_one_append(state, [](const std::string& jp) {
    std::shared_ptr<const ev::FrozenLog> log = ev::load_entries_frozen(jp);
    benchmark::DoNotOptimize(log);
    return log->all.size();
  });
}
BENCHMARK(BM_FrozenLoadAfterOneAppend)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One retrieval's worth of change: a use line appended to a uses file that
// already holds `range(0)` lines, then the counts refreshed.
void BM_UseTallyAfterOneNewLine(benchmark::State& state) {
  ScratchDir dir;
  const std::string jp = ev::jsonl_path(dir.path());
  const std::string up = ev::uses_path(jp);
  std::string bulk;
  for (long long i = 0; i < state.range(0); ++i) {
    bulk += "{\"use\": \"" + std::to_string(100000 + i % 2000) + "aaaaaaaaaaaaaaaaaaaaaaaaaa\", \"at\": "
            "\"2025-03-15T10:20:30+00:00\"}\n";
  }
  tamberlow::base::atomic_write(up, bulk);
  ev::internal::tally_uses(up, "2025-03-01");  // the first read of the whole file
  for (auto _ : state) {
    ev::append_use(jp, "fresh-entry");
    auto counts = ev::internal::tally_uses(up, "2025-03-01");
    benchmark::DoNotOptimize(counts);
  }
  state.counters["file_lines"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_UseTallyAfterOneNewLine)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The first reads of a store an older build wrote: 4,000 memories shown by
// each of 1,000 prompts, recorded as that build did, a use line per memory
// shown and one co-use row of them all (some 440 MB).
//   OldCoUseFirstRead  the co-use file read whole, each record handed on
//   OldUsesFirstRead   the use counts of a uses file never read before,
//                      read as one (/0) or split as a daemon reads it (/1)
struct OldTraces {
  ScratchDir dir;
  std::string jp, uses, assoc;
};

OldTraces& old_traces() {
  static OldTraces* made = nullptr;
  if (made != nullptr) return *made;
  made = new OldTraces;
  made->jp = ev::jsonl_path(made->dir.path());
  made->uses = ev::uses_path(made->jp);
  made->assoc = ev::assoc_path(made->dir.path());
  std::string log, uses, rows;
  std::vector<std::string> ids;
  for (int i = 0; i < 4000; ++i) {
    Json e = sample_entry(i);
    ids.push_back(e["id"]);
    log += tamberlow::base::dump_spaced(ev::internal::persisted_form(e), tamberlow::base::NonAscii::kKeep) + "\n";
  }
  std::sort(ids.begin(), ids.end());
  tamberlow::base::atomic_write(made->jp, log);
  for (int p = 0; p < 1000; ++p) {
    const std::string at = "2026-12-16T10:" + std::to_string(10 + p / 60) + ":" + std::to_string(10 + p % 50) +
                           "+00:00";
    for (const std::string& id : ids) uses += "{\"use\": \"" + id + "\", \"at\": \"" + at + "\"}\n";
    rows += tamberlow::base::dump_spaced(Json{{"co", ids}, {"at", at}}) + "\n";
    if (uses.size() > (64u << 20)) {
      if (!tamberlow::base::append_locked(made->uses, uses)) throw std::runtime_error("cannot write the uses file");
      uses.clear();
    }
  }
  if (!tamberlow::base::append_locked(made->uses, uses) || !tamberlow::base::atomic_write(made->assoc, rows)) {
    throw std::runtime_error("cannot write the old traces");
  }
  return *made;
}

void BM_OldCoUseFirstRead(benchmark::State& state) {
  OldTraces& t = old_traces();
  std::size_t ids = 0;
  for (auto _ : state) {
    ids = 0;
    auto tail = ev::each_assoc_since(t.assoc, 0, std::nullopt, [&](const ev::AssocRecord& r) { ids += r.row.size(); });
    benchmark::DoNotOptimize(tail);
  }
  state.SetBytesProcessed(state.iterations() * tamberlow::base::file_size(t.assoc).value_or(0));
  state.counters["row_ids"] = static_cast<double>(ids);
}
BENCHMARK(BM_OldCoUseFirstRead)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OldUsesFirstRead(benchmark::State& state) {
  OldTraces& t = old_traces();
  std::size_t counted = 0;
  static int copies = 0;
  for (auto _ : state) {
    // A copy whose first line is its own is a file the tally has not read
    // (one with the same bytes at the inode of one gone is the file read).
    state.PauseTiming();
    ScratchDir copy;
    const std::string up = ev::uses_path(ev::jsonl_path(copy.path()));
    std::filesystem::copy_file(t.jp, ev::jsonl_path(copy.path()));
    tamberlow::base::atomic_write(up, "{\"use\": \"copy-" + std::to_string(++copies) +
                                          "\", \"at\": \"2026-12-16T10:00:00+00:00\"}\n");
    {
      std::ifstream in(t.uses, std::ios::binary);
      std::ofstream out(up, std::ios::binary | std::ios::app);
      out << in.rdbuf();
    }
    state.ResumeTiming();
    auto counts = ev::internal::tally_uses(
        up, "2026-12-01", state.range(0) == 0 ? std::numeric_limits<long long>::max() : ev::internal::SPLIT_TALLY_BYTES);
    counted = counts.size();
    benchmark::DoNotOptimize(counts);
  }
  state.SetBytesProcessed(state.iterations() * tamberlow::base::file_size(t.uses).value_or(0));
  state.counters["ids"] = static_cast<double>(counted);
}
BENCHMARK(BM_OldUsesFirstRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first reads of the files of a project whose pinned memories passed one
// reply under the previous build: 4,300 pinned memories, 756 prompts, each
// block declaring a list of the 3,771 pins it showed in both files (some
// 100 MB each).
//   OlderListsFirstRead  the uses tally of the uses file (/0) or the co-use
//                        file read whole, each record handed on (/1)
struct OlderLists {
  ScratchDir dir;
  std::string jp, uses, assoc;
};

OlderLists& older_lists() {
  static OlderLists* made = nullptr;
  if (made != nullptr) return *made;
  made = new OlderLists;
  made->jp = ev::jsonl_path(made->dir.path());
  made->uses = ev::uses_path(made->jp);
  made->assoc = ev::assoc_path(made->dir.path());
  std::string log, uses, rows;
  std::vector<std::string> pins;
  for (int i = 0; i < 4300; ++i) {
    Json e = sample_entry(i);
    pins.push_back(e["id"]);
    log += tamberlow::base::dump_spaced(ev::internal::persisted_form(e), tamberlow::base::NonAscii::kKeep) + "\n";
  }
  tamberlow::base::atomic_write(made->jp, log);
  std::mt19937 rng(29);
  for (int p = 0; p < 756; ++p) {
    const std::string at = "2026-12-16T10:" + std::to_string(10 + p / 60) + ":" + std::to_string(10 + p % 50) +
                           "+00:00";
    std::vector<std::string> shown = pins;
    std::shuffle(shown.begin(), shown.end(), rng);
    shown.resize(3771);
    shown = ev::internal::as_id_set(std::move(shown));
    const std::string key = ev::internal::set_key(shown);
    const std::string declared = ev::internal::encode_set(key, shown) + "\n";
    uses += declared + "{\"uses_rollup\": {\"set:" + key + "\": [\"" + at + "\", 20803, 1]}}\n";
    rows += declared + tamberlow::base::dump_spaced(Json{{"co", Json::array()}, {"set", key}, {"at", at}}) + "\n";
  }
  if (!tamberlow::base::atomic_write(made->uses, uses) || !tamberlow::base::atomic_write(made->assoc, rows)) {
    throw std::runtime_error("cannot write the older build's lists");
  }
  return *made;
}

void BM_OlderListsFirstRead(benchmark::State& state) {
  OlderLists& t = older_lists();
  std::size_t counted = 0;
  static int copies = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A copy of its own: a file the readers have not read.
    ScratchDir copy;
    const std::string jp = ev::jsonl_path(copy.path());
    std::filesystem::copy_file(t.jp, jp);
    const std::string path = state.range(0) == 0 ? ev::uses_path(jp) : ev::assoc_path(copy.path());
    tamberlow::base::atomic_write(path, "{\"co\": [\"copy-" + std::to_string(++copies) + "\"]}\n");
    {
      std::ifstream in(state.range(0) == 0 ? t.uses : t.assoc, std::ios::binary);
      std::ofstream out(path, std::ios::binary | std::ios::app);
      out << in.rdbuf();
    }
    state.ResumeTiming();
    if (state.range(0) == 0) {
      counted = ev::internal::tally_uses(path, "2026-12-01").size();
    } else {
      counted = 0;
      (void)ev::each_assoc_since(path, 0, std::nullopt, [&](const ev::AssocRecord& r) { counted += r.row.size(); });
    }
  }
  state.SetBytesProcessed(state.iterations() * tamberlow::base::file_size(t.uses).value_or(0));
  state.counters["ids"] = static_cast<double>(counted);
}
BENCHMARK(BM_OlderListsFirstRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
