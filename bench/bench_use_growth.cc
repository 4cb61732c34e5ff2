// Growth of the uses and co-use files over a year of heavy use of one
// project, with the fold that consolidation runs.
//
//   Year        365 days of 192 prompts (70,080 prompts). Each prompt uses
//               15 memories and writes their use lines and one co-use row
//               of them (about 1.3 KB and 0.6 KB, as the daemon writes),
//               and every seventh day and the last one end with a fold
//               (consolidation runs at least that often; a fold's result
//               depends on what it folds, not on how often). The memories
//               of a prompt: 10,000 memories in 400 topics of 25; a prompt
//               is about one topic (popularity by Zipf, s = 1) and uses 12
//               of its memories (the topic's first ones more often) and 3
//               of the neighbouring topics'.
//   Counters: uses_MB and assoc_MB after the year (the goal: both under 10
//   MB), unfolded_uses_MB and unfolded_assoc_MB (what the files would hold
//   without folding), pairs (distinct co-used pairs), fold_ms (the last
//   fold of both files).
//
// The co-use counts grow with the distinct pairs, not with the rows: a use
// pattern where almost no pair comes twice (15 memories drawn uniformly
// from 10,000 per prompt) gives about 7 million pairs in a year, some
// 100 MB of counts; folding cannot bound that without losing counts.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/time.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace ev = tamberlow::entry_vault;
namespace base = tamberlow::base;
using base::Json;

constexpr int kEntries = 10000;
constexpr int kTopics = 400;
constexpr int kPerTopic = kEntries / kTopics;
constexpr int kDays = 365;
constexpr int kPromptsPerDay = 192;
constexpr int kUsesPerPrompt = 15;
constexpr double kStart = 1767225600.0;  // 2026-01-01T00:00:00Z

// A Zipf draw over [0, n) with exponent 1.
class Zipf {
 public:
  explicit Zipf(int n) {
    double sum = 0;
    for (int i = 1; i <= n; ++i) cdf_.push_back(sum += 1.0 / i);
    for (double& c : cdf_) c /= sum;
  }
  int operator()(std::mt19937& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<int>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

std::string id_of(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", static_cast<unsigned>(i * 2654435761u));
  return buf;
}

std::vector<int> prompt_ids(std::mt19937& rng, const Zipf& topic_pick, const Zipf& in_topic) {
  std::set<int> chosen;
  const int t = topic_pick(rng);
  while (chosen.size() < 12) chosen.insert(t * kPerTopic + in_topic(rng));
  while (chosen.size() < kUsesPerPrompt) {
    const int near = std::clamp(t + static_cast<int>(rng() % 5) - 2, 0, kTopics - 1);
    chosen.insert(near * kPerTopic + in_topic(rng));
  }
  return {chosen.begin(), chosen.end()};
}

void Year(benchmark::State& state) {
  for (auto _ : state) {
    tamberlow::testing::TempDir tmp;
    const std::string dir = tmp.path() + "/memory";
    base::make_dirs(dir);
    const std::string jp = ev::jsonl_path(dir), uses = ev::uses_path(jp), assoc = ev::assoc_path(dir);
    std::mt19937 rng(7);
    const Zipf topic_pick(kTopics), in_topic(kPerTopic);
    double unfolded_uses = 0, unfolded_assoc = 0, fold_ms = 0;
    std::set<std::pair<int, int>> pairs;
    for (int day = 0; day < kDays; ++day) {
      std::string use_text, row_text;
      for (int p = 0; p < kPromptsPerDay; ++p) {
        const double t = kStart + day * base::kSecondsPerDay + p * (base::kSecondsPerDay / kPromptsPerDay);
        const std::string at = base::iso_from_unix(t, false);
        std::vector<int> chosen = prompt_ids(rng, topic_pick, in_topic);
        std::vector<std::string> row;
        for (int i : chosen) {
          row.push_back(id_of(i));
          use_text += base::dump_spaced(Json{{"use", row.back()}, {"at", at}}, base::NonAscii::kKeep) + "\n";
        }
        std::sort(row.begin(), row.end());
        row_text += base::dump_spaced(Json{{"co", row}, {"at", at}}, base::NonAscii::kKeep) + "\n";
        for (std::size_t a = 0; a < chosen.size(); ++a) {
          for (std::size_t b = a + 1; b < chosen.size(); ++b) pairs.emplace(chosen[a], chosen[b]);
        }
      }
      unfolded_uses += static_cast<double>(use_text.size());
      unfolded_assoc += static_cast<double>(row_text.size());
      base::append_locked(uses, use_text);
      base::append_locked(assoc, row_text);
      if (day % 7 != 6 && day != kDays - 1) continue;
      const auto t0 = std::chrono::steady_clock::now();
      ev::fold_use_files(dir, kStart + (day + 1) * base::kSecondsPerDay);
      fold_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    const double mb = 1024.0 * 1024.0;
    state.counters["uses_MB"] = static_cast<double>(base::read_file(uses)->size()) / mb;
    state.counters["assoc_MB"] = static_cast<double>(base::read_file(assoc)->size()) / mb;
    state.counters["unfolded_uses_MB"] = unfolded_uses / mb;
    state.counters["unfolded_assoc_MB"] = unfolded_assoc / mb;
    state.counters["pairs"] = static_cast<double>(pairs.size());
    state.counters["fold_ms"] = fold_ms;
  }
}
BENCHMARK(Year)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
