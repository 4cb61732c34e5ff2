// Ingesting one extraction's worth of candidates (20) into a project that
// already holds 5,000 entries: duplicate tests against every stored entry,
// subject supersession, relation and bridge edges, the co-use row.
//
//   BM_LoadStoreOnly        reading the log back, which every ingestion does
//   BM_IngestLexical        no embedder: word-set similarity against the store
//   BM_IngestVectors        in-process hashing embedder (384 dimensions), the
//                           stored entries' vectors warm in the embedding cache
//   BM_IngestVectorsHttp    the same through the stand-in model server over
//                           loopback HTTP (the daemon's real embed path)
//
// Each iteration starts from the same 5,000-entry log (restored untimed).
#include "engine/base/files.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/memory_engine.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_relation_web/relation_web.h"
#include "engine/testing/testing.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace ev = tamberlow::entry_vault;
namespace rd = tamberlow::recall_daemon;
using tamberlow::base::Json;

constexpr int kStored = 5000;
constexpr int kCandidates = 20;
constexpr std::size_t kDim = 384;

// Made-up words, so texts overlap the way real facts do: a shared working
// vocabulary, few repeats within one text.
std::vector<std::string> vocabulary() {
  static const char* syll[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "ze", "qu", "bar", "dex", "fin", "gor"};
  std::vector<std::string> words;
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    const int n = 2 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k) w += syll[rng() % 14];
    words.push_back(w);
  }
  return words;
}

std::string sentence(std::mt19937& rng, const std::vector<std::string>& vocab, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (!s.empty()) s += ' ';
    s += vocab[rng() % vocab.size()];
  }
  return s;
}

// Hashed word features, unit length: texts that share words are similar.
std::vector<float> hash_vector(const std::string& text) {
  std::vector<float> v(kDim, 0.0f);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = start; i < end; ++i) h = (h ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
    v[h % kDim] += 1.0f;
    start = end + 1;
  }
  double n = 0;
  for (float x : v) n += static_cast<double>(x) * x;
  if (n > 0) {
    for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
  }
  return v;
}

rd::Embedder hashing_embedder() {
  return [](const std::vector<std::string>& texts) -> std::optional<std::vector<rd::Embedding>> {
    std::vector<rd::Embedding> out;
    out.reserve(texts.size());
    for (const std::string& t : texts) out.push_back(hash_vector(t));
    return out;
  };
}

rd::Embedder http_embedder(const std::string& url) {
  return [url](const std::vector<std::string>& texts) -> std::optional<std::vector<rd::Embedding>> {
    auto got = tamberlow::model_runtime::_llm_embed(url, texts);
    if (!got) return std::nullopt;
    std::vector<rd::Embedding> out;
    for (const auto& v : *got) out.emplace_back(v.begin(), v.end());
    return out;
  };
}

// A project with kStored entries and a saved copy of its log.
struct Project {
  tamberlow::testing::TempDir root;
  std::string mem_dir;
  std::string jp;
  std::string saved;
  std::vector<std::string> vocab = vocabulary();

  Project() {
    mem_dir = ev::scope_dir(root.path(), "ws1", "channel");
    jp = ev::jsonl_path(mem_dir);
    std::mt19937 rng(11);
    std::string log;
    for (int i = 0; i < kStored; ++i) {
      Json e = ev::new_entry(sentence(rng, vocab, 14 + static_cast<int>(rng() % 10)), "semantic",
                             {.tags = Json::array({"topic" + std::to_string(i % 40)}),
                              .salience = 0.6,
                              .provenance = Json{{"source", "auto-local"}, {"channel", "ws1"}, {"steps", "3-7"}}});
      e["subject"] = "subject " + std::to_string(i);
      ev::append_entry(jp, e);
    }
    saved = *tamberlow::base::read_file(jp);
  }

  // Drops the embedding cache, so the next embedder fills it with its own vectors.
  void clear_vectors() const {
    for (const char* f : {"embeddings.f32", "embeddings.ids", "embeddings.meta.json"}) {
      tamberlow::base::remove_file(mem_dir + "/" + f);
    }
  }

  void restore() const {
    tamberlow::base::atomic_write(jp, saved);
    tamberlow::base::remove_file(tamberlow::relation_web::graph_path(mem_dir));
    tamberlow::base::remove_file(ev::assoc_path(mem_dir));
  }

  // One extraction's candidates: new facts, two restatements of stored ones,
  // two replacements by subject, relations on every fourth.
  std::vector<rd::Record> candidates(int round) const {
    std::mt19937 rng(1000 + round);
    std::vector<rd::Record> out;
    const std::vector<ev::Record> stored = ev::load_entries(jp);
    for (int i = 0; i < kCandidates; ++i) {
      Json c{{"text", sentence(rng, vocab, 16)}, {"type", "semantic"}, {"salience", 0.7}};
      if (i < 2) c["text"] = (*stored[static_cast<std::size_t>(i * 997)])["text"];
      if (i == 2 || i == 3) c["subject"] = "subject " + std::to_string(i * 1001);
      if (i % 4 == 0) {
        c["relations"] = Json::array({Json{{"src", vocab[static_cast<std::size_t>(i)]}, {"rel", "uses"}, {"dst", vocab[static_cast<std::size_t>(i + 1)]}}});
      }
      out.push_back(std::make_shared<Json>(std::move(c)));
    }
    return out;
  }
};

Project& project() {
  static Project* p = new Project;
  return *p;
}

void run(benchmark::State& state, rd::MemoryEngine& eng) {
  Project& p = project();
  int round = 0;
  long long added = 0, skipped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    p.restore();
    std::vector<rd::Record> cs = p.candidates(round++);
    state.ResumeTiming();
    Json stats = eng.for_tests().ingest._ingest_into(p.mem_dir, cs);
    added += stats["added"].get<long long>();
    skipped += stats["skipped"].get<long long>();
  }
  state.counters["added/run"] = static_cast<double>(added) / static_cast<double>(round);
  state.counters["skipped/run"] = static_cast<double>(skipped) / static_cast<double>(round);
}

// The floor every ingestion stands on: reading the 5,000-entry log back.
void BM_LoadStoreOnly(benchmark::State& state) {
  project().restore();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ev::current_entries(ev::load_entries(project().jp)));
  }
}

void BM_IngestLexical(benchmark::State& state) {
  rd::MemoryEngine eng;
  eng.for_tests().ingest._anchor_files = nullptr;
  run(state, eng);
}

void BM_IngestVectors(benchmark::State& state) {
  rd::MemoryEngine eng;
  eng.for_tests().ingest._anchor_files = nullptr;
  eng.for_tests().models._embedder.with([](rd::Embedder& e) { e = hashing_embedder(); });
  project().restore();
  project().clear_vectors();
  eng.for_tests().ingest._ingest_into(project().mem_dir, project().candidates(-1));  // embeds and caches the store
  run(state, eng);
}

void BM_IngestVectorsHttp(benchmark::State& state) {
  tamberlow::testing::TempDir dir;
  const std::string model = dir.write("model.gguf", "dim=384\n");
  auto h = tamberlow::model_runtime::_spawn_llm_server(tamberlow::testing::model_server_bin(), model, {});
  if (!h) {
    state.SkipWithError("stand-in model server did not start");
    return;
  }
  {
    rd::MemoryEngine eng;
    eng.for_tests().ingest._anchor_files = nullptr;
    eng.for_tests().models._embedder.with([&](rd::Embedder& e) { e = http_embedder(h->url); });
    project().restore();
    project().clear_vectors();
    eng.for_tests().ingest._ingest_into(project().mem_dir, project().candidates(-1));
    run(state, eng);
  }
  tamberlow::model_runtime::kill_spawned_llms();
}

BENCHMARK(BM_LoadStoreOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IngestLexical)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_IngestVectors)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_IngestVectorsHttp)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
