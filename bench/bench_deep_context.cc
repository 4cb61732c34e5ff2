// The engine's own cost of a question, beside the model time the agent waits
// for anyway: the deep context of "ask" and "deep_recall" (retrieve_iter),
// deep recall, and what ask adds around them.
//
// A project memory of 10,000 entries, the stand-in's hashing embedder (and,
// for deep recall, its lexical reranker) bound in process, and an extractor
// over HTTP on loopback that answers at once with three follow-up queries,
// different at every call, so every hop finds new memories. Forms:
//   IterHops       retrieve_iter, forced, no ledger, 3 hops of 3 follow-ups
//                  (target p95 <= 100 ms); counters: hops made.
//   IterEventful   the same over a 100,000-event ledger: story, compact
//                  retrieval, tallies for a counting question; counters: the
//                  ledger views' share of the time (their own targets are
//                  theirs).
//   DeepRecall     deep_recall with 3 follow-ups and a 36-pair rerank
//                  (target p95 <= 40 ms); counters: the pairs reranked.
//   AskOwn         what ask adds: the prompt and the live reader's look-up
//                  (target <= 1 ms).
// Each case reports p50 and p95 over its iterations in milliseconds.
#include "bench/memory_project.h"
#include "bench/synthetic_ledger.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_reader_setup/reader_setup.h"
#include "engine/base/text.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace {

using namespace tamberlow::bench::memory;
namespace ej = tamberlow::event_journal;
namespace mr = tamberlow::model_runtime;

// An extractor on loopback: every completion answers three follow-up
// queries made of the project's words, never the same three twice.
class RotatingExtractor {
 public:
  RotatingExtractor() {
    server_.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      const std::vector<std::string> words = vocabulary();
      const unsigned n = calls_.fetch_add(1);
      std::string lines;
      for (unsigned k = 0; k < 3; ++k) {
        const unsigned base = (n * 3 + k) * 7;
        lines += words[base % words.size()] + " " + words[(base + 3) % words.size()] + " " +
                 words[(base + 5) % words.size()] + "\n";
      }
      const Json body = {{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", lines}}}}})}};
      res.set_content(body.dump(), "application/json");
    });
    server_.Get("/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"status\":\"ok\"}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  unsigned calls() const { return calls_.load(); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<unsigned> calls_{0};
};

RotatingExtractor& extractor() {
  static RotatingExtractor* x = [] {
    auto* e = new RotatingExtractor;
    ::setenv("TAMBERLOW_LLM_URL", e->url().c_str(), 1);
    ::unsetenv("TAMBERLOW_EVENT_RECALL");
    return e;
  }();
  return *x;
}

rd::MemoryEngine& engine() {
  static rd::MemoryEngine* e = [] {
    auto* m = new rd::MemoryEngine;
    m->for_tests().models._embedder.with([](rd::Embedder& f) { f = sm::hashing_embedder(); });
    return m;
  }();
  return *e;
}

// Questions naming identifiers no memory holds, so every hop searches on.
std::string hard_question(const std::string& q, std::size_t i) {
  return q + " in quux_mod" + std::to_string(i % 97) + "/zz_handler.py";
}

void BM_IterHops(benchmark::State& state) {
  Project& p = project(10000);
  extractor();
  rd::RetrieveIterOptions o;
  o.budget = 2500;
  o.force_deep = true;
  std::size_t i = 0;
  std::size_t sections = 0;
  Times t;
  for (auto _ : state) {
    const std::string q = hard_question(p.queries[i % p.queries.size()], i);
    ++i;
    std::string ctx;
    timed(t, [&] { ctx = engine().retrieve_iter("bench", p.root, q, o); });
    for (std::size_t at = ctx.find("## Follow-up evidence:"); at != std::string::npos;
         at = ctx.find("## Follow-up evidence:", at + 1)) {
      ++sections;
    }
  }
  t.report(state);
  state.counters["hops"] = static_cast<double>(sections) / static_cast<double>(std::max<std::size_t>(i, 1));
}
BENCHMARK(BM_IterHops)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_IterEventful(benchmark::State& state) {
  // A project of its own (10,001 entries) whose channel directory holds the
  // ledger, so the other cases stay without one.
  Project& p = project(10001);
  extractor();
  const std::string mem = ev::project_memory_dir(p.root);
  static const bool written = [&] {
    tamberlow::bench::ledger::write_ledger(mem, 100000);
    return true;
  }();
  (void)written;
  rd::RetrieveIterOptions o;
  o.budget = 2500;
  o.force_deep = true;
  const std::string counting = "how many times did the tests fail after the loader change?";
  engine().retrieve_iter("bench", p.root, counting, o);  // the parsed ledger, warm
  std::size_t i = 0;
  Times t, views;
  for (auto _ : state) {
    const std::string q = i++ % 2 == 0 ? counting : p.queries[i % p.queries.size()];
    timed(t, [&] { benchmark::DoNotOptimize(engine().retrieve_iter("bench", p.root, q, o)); });
    state.PauseTiming();
    timed(views, [&] {
      benchmark::DoNotOptimize(ej::story_digest(mem));
      if (ej::wants_aggregates(q)) benchmark::DoNotOptimize(ej::activity_aggregates(mem));
    });
    state.ResumeTiming();
  }
  t.report(state);
  std::sort(t.ms.begin(), t.ms.end());
  std::sort(views.ms.begin(), views.ms.end());
  if (!t.ms.empty()) {
    state.counters["views_p50_ms"] = views.ms[views.ms.size() / 2];
    state.counters["views_share"] = views.ms[views.ms.size() / 2] / t.ms[t.ms.size() / 2];
  }
}
BENCHMARK(BM_IterEventful)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_DeepRecall(benchmark::State& state) {
  Project& p = project(10000);
  extractor();
  std::atomic<std::size_t> pairs{0};
  engine().for_tests().models._reranker.with([&](rd::Reranker& f) {
    rd::Reranker inner = sm::lexical_reranker();
    f = [inner, &pairs](const std::vector<std::pair<std::string, std::string>>& ps) {
      pairs.store(ps.size());
      return inner(ps);
    };
  });
  std::size_t n = 0, total = 0;
  time_queries(state, p, [&](const std::string& q) {
    benchmark::DoNotOptimize(engine().for_tests().retrieval.deep_recall("bench", p.root, q, {.budget = 2500}));
    total += pairs.load();
    ++n;
  });
  engine().for_tests().models._reranker.with([](rd::Reranker& f) { f = nullptr; });
  state.counters["rerank_pairs"] = static_cast<double>(total) / static_cast<double>(std::max<std::size_t>(n, 1));
}
BENCHMARK(BM_DeepRecall)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// What ask adds to the deep context and the completion: the framing, the
// prompt of a 2,500-budget context and the look-up of a running reader.
void BM_AskOwn(benchmark::State& state) {
  Project& p = project(10000);
  extractor();
  tamberlow::testing::TempDir dir;
  std::optional<mr::LlmServerHandle> reader =
      mr::_spawn_llm_server(tamberlow::testing::model_server_bin(), dir.write("model.gguf", "weights\n"), {});
  if (!reader) {
    state.SkipWithError("the stand-in model server did not start");
    return;
  }
  engine().for_tests().models._reader.with([&](std::optional<mr::LlmServerHandle>& h) { h = reader; });
  rd::RetrieveIterOptions o;
  o.budget = 2500;
  o.force_deep = true;
  const std::string question = p.queries[0];
  const std::string ctx = engine().retrieve_iter("bench", p.root, question, o);
  Times t;
  for (auto _ : state) {
    timed(t, [&] {
      const std::string prompt = tamberlow::reader_setup::build_prompt(ctx, question,
                                                                       tamberlow::reader_setup::default_framing());
      benchmark::DoNotOptimize(prompt);
      benchmark::DoNotOptimize(engine().for_tests().models._reader_url());
    });
  }
  t.report(state);
  state.counters["ctx_chars"] = static_cast<double>(tamberlow::base::cp_len(ctx));
  engine().for_tests().models._reader.with([](std::optional<mr::LlmServerHandle>& h) { h.reset(); });
  reader->proc->kill();
}
BENCHMARK(BM_AskOwn)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
