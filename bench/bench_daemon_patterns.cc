// The daemon's five text patterns on prompts of 200, 3,500 and 20,000
// characters: every prompt runs through them, so each must stay cheap.
// kQueryFileRe is also measured on one long run of word characters, where
// the regular expression itself backtracks cubically (it gives up at its
// match budget) and the one-pass matcher must stay under 1 ms at 40,000.
#include "engine/base/regex.h"
#include "engine/hooks/recall_daemon/common/patterns.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace rd = tamberlow::recall_daemon;

// Prompt-like text: questions, paths and commands that none of the patterns
// matches, so every search reads the whole text (the worst case of a prompt).
std::string prose(std::size_t n) {
  static const std::string kSentence =
      "Why does the build break after we moved src/app/settings into the new loader? The suite "
      "complains about a missing key in the config file, and running make check twice gives the same "
      "trace. Which change touched the parser last week, and is anything still pending? ";
  std::string out;
  while (out.size() < n) out += kSentence;
  out.resize(n);
  return out;
}

template <typename Pattern>
void run(benchmark::State& state, const Pattern& pattern, const std::string& text) {
  for (auto _ : state) {
    auto m = pattern.search(text);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ScaffoldNote(benchmark::State& state) { run(state, rd::kScaffoldNoteRe(), prose(state.range(0))); }
void BM_ScaffoldKeep(benchmark::State& state) { run(state, rd::kScaffoldKeepRe(), prose(state.range(0))); }
void BM_CurrentState(benchmark::State& state) { run(state, rd::kCurrentStateRe(), prose(state.range(0))); }
void BM_CausalQ(benchmark::State& state) { run(state, rd::kCausalQRe(), prose(state.range(0))); }
void BM_QueryFile(benchmark::State& state) { run(state, rd::kQueryFileRe(), prose(state.range(0))); }

// One run of word characters ending in a dot without an extension: the
// worst case (the dot keeps the regular expression from ruling the text out
// at once).
std::string word_run(benchmark::State& state) {
  return std::string(static_cast<std::size_t>(state.range(0)) - 2, 'a') + ".x";
}
void BM_QueryFileWordRun(benchmark::State& state) { run(state, rd::kQueryFileRe(), word_run(state)); }
// The same input through the regular expression, for comparison.
void BM_QueryFileWordRunRegex(benchmark::State& state) {
  static const tamberlow::base::Regex re(rd::kQueryFilePattern);
  run(state, re, word_run(state));
}

BENCHMARK(BM_ScaffoldNote)->Arg(200)->Arg(3500)->Arg(20000);
BENCHMARK(BM_ScaffoldKeep)->Arg(200)->Arg(3500)->Arg(20000);
BENCHMARK(BM_CurrentState)->Arg(200)->Arg(3500)->Arg(20000);
BENCHMARK(BM_CausalQ)->Arg(200)->Arg(3500)->Arg(20000);
BENCHMARK(BM_QueryFile)->Arg(200)->Arg(3500)->Arg(20000);
BENCHMARK(BM_QueryFileWordRun)->Arg(200)->Arg(3500)->Arg(20000)->Arg(40000);
BENCHMARK(BM_QueryFileWordRunRegex)->Arg(200)->Arg(3500)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
