// Writing and parsing one JSON Lines record of about 1 KB, the shape of a
// memory entry: the daemon does this for every entry it loads or stores.
#include "engine/base/json_text.h"

#include <benchmark/benchmark.h>

namespace {

using tamberlow::base::Json;

// Both benchmarks start from this one record, so their bytes per second refer to the same text. It
// mixes strings, numbers, a boolean, nulls, arrays and nested objects, so no single value kind
// makes up the whole cost.
Json sample_record() {
  Json rec = Json::object();
  rec["id"] = "m-3f9a2c71b8e04d15";
  rec["type"] = "procedural";
  // The inner quotes must be escaped in JSON and the last words hold non-ASCII characters, so
  // string handling meets more than plain ASCII.
  rec["text"] =
      "Run the integration suite with `scripts/test --filter store` before pushing; the store tests "
      "need a writable temp folder and fail with \"permission denied\" inside the sandbox. Prefer "
      "the fixture in tests/fixtures/store.json over hand-built records (caf\u00e9 \u2192 ok).";
  rec["tags"] = Json::array({"testing", "store", "workflow", "ci"});
  // Sixteen significant digits make this a long number to write and read back, unlike the short
  // integers below.
  rec["salience"] = 0.7359999999999999;
  rec["pinned"] = false;
  rec["subject"] = "integration tests";
  rec["polarity"] = 1;
  rec["detail"] = "Seen three times in the last week; the sandbox blocks /tmp writes.";
  rec["command"] = "scripts/test --filter store";
  rec["provenance"] = {{"source", "transcript"}, {"channel", "project"}, {"session", "0b6c1e2a-77d4-4f0e-9a51"},
                       {"speaker", "assistant"}, {"steps", Json::array({12, 13, 17})}, {"domain", "code"},
                       {"model", "extractor"}, {"curator", nullptr}, {"commit", "9e8d7c6b5a4f"}};
  rec["supersedes"] = Json::array({"m-1a2b3c4d5e6f7081"});
  rec["valid_from"] = "2025-03-15T10:20:30+00:00";
  rec["valid_to"] = nullptr;
  rec["files"] = Json::array({"engine/store/store.cc", "tests/fixtures/store.json"});
  // Each inner pair becomes a key and its value, so this is an object keyed by path, not an array
  // of arrays.
  rec["file_state"] = {{"engine/store/store.cc", "4f1d2c3b"}, {"tests/fixtures/store.json", "77aa01ce"}};
  rec["uses"] = 14;
  rec["score"] = 1e-05;
  return rec;
}

void BM_DumpSpaced(benchmark::State& state) {
  // Built before the loop, so only serialising and freeing the line are timed.
  const Json rec = sample_record();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string line = tamberlow::base::dump_spaced(rec);
    bytes += line.size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // This extra dump runs after the loop and so stays out of the timing.
  state.counters["line_bytes"] = static_cast<double>(tamberlow::base::dump_spaced(rec).size());
}
BENCHMARK(BM_DumpSpaced);

void BM_ParseJson(benchmark::State& state) {
  const std::string line = tamberlow::base::dump_spaced(sample_record());
  for (auto _ : state) {
    auto rec = tamberlow::base::parse_json(line);
    benchmark::DoNotOptimize(rec);
  }
  // The line never changes, so the total is a product: 1,000 iterations over 1,000 bytes would
  // give 1,000,000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseJson);

}  // namespace
