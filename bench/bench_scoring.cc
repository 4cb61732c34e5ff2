// Costs of the ranking helpers that run on every prompt over every candidate.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/base/time.h"
#include "engine/hooks/_scoring/scoring.h"

namespace {

using tamberlow::base::Json;
namespace scoring = tamberlow::scoring;

// Times ranking, timestamp parsing, block assembly, file reference scanning, time phrase parsing,
// text similarity and cosine on synthetic input. Helper functions build that input before the
// timed loop starts, so its cost stays out of the figures. Random data comes from generators with
// fixed seeds, which keeps inputs repeatable between runs. Results go through DoNotOptimize so the
// measured calls cannot be dropped as unused.
const char* kWords[] = {"build", "pnpm",  "cache", "lockfile", "deploy", "server", "config", "tests",
                        "flaky", "retry", "index", "schema",   "render", "parser", "socket", "docker"};

// Joins randomly drawn words with single spaces and no trailing one; zero words gives an empty
// string. It advances the caller's generator, so successive calls on one generator draw different
// words.
std::string sentence(std::mt19937& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

// Entries shaped like the stored ones: persisted keys plus runtime marks.
std::vector<Json> make_entries(int n) {
  // The seed is fixed and the draws for an entry do not depend on n, so the first 100 entries of a
  // 1,000-entry set equal the whole 100-entry set. Adding or reordering a draw changes the data
  // from that point on.
  std::mt19937 rng(7);
  const char* types[] = {"semantic", "procedural", "entity", "episodic"};
  std::vector<Json> out;
  out.reserve(n);
  const double base = tamberlow::base::parse_iso("2025-03-15T10:20:30+00:00")->unix_seconds();
  for (int i = 0; i < n; ++i) {
    // Moves back from the fixed base by 0 to 17,279,999 seconds, so entries spread over the 200
    // days before it and none is later.
    const std::string when = tamberlow::base::iso_from_unix(base - static_cast<double>(rng() % (200 * 86400)), false);
    Json e = Json::object();
    e["id"] = std::string("m").append(std::to_string(i));
    e["type"] = types[rng() % 4];
    e["text"] = sentence(rng, 14);
    e["tags"] = Json::array({"build", "tooling"});
    e["created_at"] = when;
    // Entries 0, 5, 10 and so on get an empty valid_from, so both the dated and the undated case
    // occur.
    e["valid_from"] = (i % 5 == 0) ? std::string() : when;
    e["supersedes"] = Json::array();
    e["salience"] = static_cast<double>(rng() % 100) / 100.0;
    e["pinned"] = (i % 97 == 0);
    e["provenance"] = Json{{"source", "transcript"}, {"session", std::string("s").append(std::to_string(rng() % 20))}};
    // Subjects repeat every 50 entries: 30 entries have 30 distinct subjects, while 1,000 entries
    // put 20 on each.
    e["subject"] = std::string("subject-").append(std::to_string(i % 50));
    e["files"] = Json::array({"src/app/main.ts"});
    e["use_count"] = static_cast<int>(rng() % 9);
    e["last_used"] = when;
    e["_scope"] = "project";
    e["_dir"] = "/home/dev/.local/share/tamberlow/proj/memory";
    out.push_back(std::move(e));
  }
  return out;
}

void BM_RankEntries(benchmark::State& state) {
  const auto entries = make_entries(static_cast<int>(state.range(0)));
  scoring::SemanticById sem;
  std::mt19937 rng(3);
  // Scores are keyed by entry id and run from 0.000 to 0.999; every entry has one, so no lookup by
  // id misses.
  for (const auto& e : entries) sem[e["id"].get<std::string>()] = static_cast<double>(rng() % 1000) / 1000.0;
  // Taken once, so all iterations rank against the same instant and reading the clock is not
  // timed.
  const auto now = scoring::_now_dt();
  for (auto _ : state) benchmark::DoNotOptimize(scoring::rank_entries(entries, sem, now));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RankEntries)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ParseTs(benchmark::State& state) {
  const Json ts = "2025-03-15T10:20:30+00:00";
  for (auto _ : state) benchmark::DoNotOptimize(scoring::_parse_ts(ts));
}
BENCHMARK(BM_ParseTs);

void BM_AssembleBlock30(benchmark::State& state) {
  auto entries = make_entries(30);
  for (int i = 0; i < 30; ++i) {
    entries[i]["detail"] = "because the lockfile pins an older resolver and CI breaks otherwise";
    // Ten of the 30 entries (0, 3, ... 27) also carry a command, so the block mixes both shapes.
    if (i % 3 == 0) entries[i]["command"] = "pnpm install --frozen-lockfile";
  }
  scoring::RankedEntries ranked;
  // Stores pointers into the entries vector, which must therefore outlive ranked and not be
  // resized from here on.
  for (const auto& e : entries) ranked.push_back({&e, 0.5});
  const auto now = scoring::_now_dt();
  for (auto _ : state) benchmark::DoNotOptimize(scoring::assemble_block("core rules", ranked, 4000, now));
}
BENCHMARK(BM_AssembleBlock30)->Unit(benchmark::kMicrosecond);

std::string mixed_text(std::size_t size) {
  std::mt19937 rng(11);
  const char* pieces[] = {"see ",
                          "src/app/main.ts ",
                          "and ",
                          "README.md, ",
                          "the build ",
                          "fails at ",
                          "lib/util/x.py:42 ",
                          "v1.2.3 ",
                          "(config.yaml) ",
                          "~/proj/a.go ",
                          "for some reason. ",
                          "été.py ",
                          "notes.docx "};
  std::string s;
  while (s.size() < size) s += pieces[rng() % std::size(pieces)];
  // The loop overshoots by less than one piece; the cut makes the length exact and may fall inside
  // a piece.
  s.resize(size);
  return s;
}

// Repeats unit and cuts to exactly size bytes: "a/a." at 10 gives "a/a.a/a.a/". The unit must not
// be empty, or the loop would never end.
std::string repeated(const std::string& unit, std::size_t size) {
  std::string s;
  while (s.size() < size) s += unit;
  s.resize(size);
  return s;
}

// Each run ends in "." so that no shortcut for texts without one applies.
const char* kRuns[] = {"a/a.", "a.", "a-", "a/"};

std::string run_text(int unit, std::int64_t size) {
  std::string s = repeated(kRuns[unit], static_cast<std::size_t>(size));
  // Overwrites the last character, so the length stays the same: "a-" at 4 gives "a-a.". The size
  // must be at least 1.
  s.back() = '.';
  return s;
}

void BM_ExtractFileRefs_Mixed2KB(benchmark::State& state) {
  const std::string text = mixed_text(2048);
  for (auto _ : state) benchmark::DoNotOptimize(scoring::extract_file_refs(text));
}
BENCHMARK(BM_ExtractFileRefs_Mixed2KB)->Unit(benchmark::kMicrosecond);

// Pathological runs at 1,000 / 2,000 / 4,000 characters: time must grow
// linearly. cap is raised so the scan cannot stop early.

void BM_ExtractFileRefs_Run(benchmark::State& state) {
  const std::string text = run_text(static_cast<int>(state.range(0)), state.range(1));
  state.SetLabel(std::string("\"") + kRuns[state.range(0)] + "\"");
  for (auto _ : state) benchmark::DoNotOptimize(scoring::extract_file_refs(text, 1 << 20));
}
// Each size is four times the one before, so linear growth shows as roughly four times the time
// per step.
BENCHMARK(BM_ExtractFileRefs_Run)->ArgsProduct({{0, 1, 2, 3}, {1000, 4000, 16000}})->Unit(benchmark::kMicrosecond);

// The compiled pattern on the same runs, for comparison.
void BM_FileRefPattern_Run(benchmark::State& state) {
  const std::string text = run_text(static_cast<int>(state.range(0)), state.range(1));
  state.SetLabel(std::string("\"") + kRuns[state.range(0)] + "\"");
  for (auto _ : state) benchmark::DoNotOptimize(scoring::kFileRefRe.find_all(text));
}
BENCHMARK(BM_FileRefPattern_Run)->ArgsProduct({{0, 1, 2, 3}, {1000, 4000}})->Unit(benchmark::kMicrosecond);

void BM_ParseTimeWindow_NoMatch(benchmark::State& state) {
  const std::string q = "why does the build fail when the lockfile is regenerated on the CI runner?";
  const auto now = scoring::_now_dt();
  for (auto _ : state) benchmark::DoNotOptimize(scoring::_parse_time_window(q, now));
}
BENCHMARK(BM_ParseTimeWindow_NoMatch);

// Near-misses of every phrase repeated over 1,000 / 4,000 characters.
void BM_ParseTimeWindow_NearMisses(benchmark::State& state) {
  // The unit is 48 characters long, so the cut at 1,000 ends on "mayday" and the one at 4,000
  // inside "past".
  const std::string q =
      repeated("last  \t 12 x past 999 weekend in  mayday todays ", static_cast<std::size_t>(state.range(0)));
  const auto now = scoring::_now_dt();
  for (auto _ : state) benchmark::DoNotOptimize(scoring::_parse_time_window(q, now));
}
BENCHMARK(BM_ParseTimeWindow_NearMisses)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

void BM_TextSim40Words(benchmark::State& state) {
  std::mt19937 rng(5);
  const std::string a = sentence(rng, 40);
  // Continues the same generator, so b differs from a, yet both draw 40 words from the same 16 and
  // overlap heavily.
  const std::string b = sentence(rng, 40);
  for (auto _ : state) benchmark::DoNotOptimize(scoring::text_sim(a, b));
}
BENCHMARK(BM_TextSim40Words);

template <typename T>
void BM_Cosine(benchmark::State& state) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<T> a(static_cast<std::size_t>(state.range(0)));
  std::vector<T> b(a.size());
  // Values are drawn as double and then cast, so the float and double variants compare the same
  // vectors up to rounding.
  for (auto& x : a) x = static_cast<T>(d(rng));
  for (auto& x : b) x = static_cast<T>(d(rng));
  for (auto _ : state) benchmark::DoNotOptimize(scoring::_cosine(std::span<const T>(a), std::span<const T>(b)));
}
BENCHMARK_TEMPLATE(BM_Cosine, double)->Arg(384)->Arg(768)->Arg(1024);
BENCHMARK_TEMPLATE(BM_Cosine, float)->Arg(384)->Arg(768)->Arg(1024);

}  // namespace
