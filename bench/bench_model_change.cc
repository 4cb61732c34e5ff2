// Bulk embedding through a real daemon, against the stand-in model server.
//
// ModelChangeOverASlowServer/<slots>: a move to another embedding model
// whose server is slow (2 ms a token, as a small model on a CPU) and serves
// 1 or 4 requests at a time (-np): a project of 398 memories has every
// vector made again from its first prompt on the new model, while the
// prompts of three other projects keep coming, each given the prompt hook's
// 2 s. Counters: remade_s, the seconds until every memory of the project
// has a vector of the new model (the run gives up at 240 s: then remade_s
// is 240 and vectors says how many it had); others_answered, the share of
// the other projects' prompts answered within 2 s with a block (target 1);
// others_p50_ms, others_p99_ms, their latency.
//
// FirstRetrieval/<memories>: the first retrieval of a store of 10,000 or
// 100,000 memories that has no vectors yet, over a fast server. Counters:
// answer_s, the seconds the retrieval took to answer; all_vectors_s, the
// seconds from its start until every memory has a vector in the cache;
// embed_calls, the embedding requests the server got meanwhile; block, 1
// when the answer held a block.
//
// FirstToolRequest/<memories>: a tool's first request over a store of
// 20,000 memories without vectors (a first start over an old store, a model
// change, a store synced in), one whose fact is the last of the store to
// get its vector, over a fast server: a search and the recall tool's
// retrieval, each on a store of its own. Counters: search_s, recall_s, the
// seconds each took to answer; search_rank, recall_rank, where the fact
// stood in the list or the block (1 first, 0 absent); partial, how many of
// the two said they were ranked while some memories had no vector yet.
//
// Set TAMBERLOW_BENCH_DAEMON_BIN to measure another build's daemon program
// against the same servers.
//
// Run: bash scripts/bench --benchmark_filter='ModelChange|FirstRetrieval|FirstToolRequest'

#include "bench/daemon_child.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_model_runtime/standin_process.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ev = tamberlow::entry_vault;
namespace ss = tamberlow::socket_shim;
using tamberlow::base::Json;
using StandIn = tamberlow::model_runtime::testing::StandInProcess;
using Clock = std::chrono::steady_clock;

constexpr int kMemories = 398;
constexpr double kGiveUpSec = 240.0;
constexpr double kHookSec = 2.0;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// About 280 bytes of prose, as a memory the extractor writes.
std::string memory_text(int i) {
  return "Service " + std::to_string(i) +
         " writes its audit trail to the shared bucket under the prefix audit/" + std::to_string(i) +
         " every hour; the retention job keeps ninety days of it, and the on-call engineer reads it first when a "
         "tenant reports missing rows, before looking at the queue dashboards or the deploy history of the week.";
}

std::set<std::string> ids_with_vectors(const std::string& mem) {
  std::set<std::string> out;
  for (const std::string& id : tamberlow::base::split_lf(tamberlow::base::read_file(mem + "/embeddings.ids").value_or(""))) {
    if (!id.empty()) out.insert(id);
  }
  return out;
}

// The memory folder of a new project `name` in `tmp`, both made; the
// project's root in `root`.
std::string new_project(const tamberlow::testing::TempDir& tmp, const char* name, std::string& root) {
  root = tmp.file(name);
  const std::string mem = ev::scope_dir(root, "", "project");
  tamberlow::base::make_dirs(root);
  tamberlow::base::make_dirs(mem);
  return mem;
}

// A prompt's request, as the prompt hook sends it.
Json retrieve(const std::string& sock, const std::string& root, const std::string& query, double timeout) {
  return ss::call(sock, Json{{"op", "retrieve"}, {"root", root}, {"query", query}, {"context", "standard"}}, timeout);
}

void BM_ModelChangeOverASlowServer(benchmark::State& state) {
  const std::string slots = std::to_string(state.range(0));
  const std::string ctx = std::to_string(2048 * state.range(0));  // 2048 tokens a slot
  for (auto _ : state) {
    tamberlow::testing::TempDir tmp;
    StandIn first({"-c", "8192", "-ub", "2048", "-b", "2048"});
    StandIn slow({"-c", ctx, "-ub", "2048", "-np", slots}, {{"STANDIN_MS_PER_TOKEN", "2"}});
    if (first.url().empty() || slow.url().empty()) {
      state.SkipWithError("the stand-in model server did not start");
      return;
    }
    std::string a;
    const std::string a_mem = new_project(tmp, "a", a);
    std::vector<std::string> a_ids;
    for (int i = 0; i < kMemories; ++i) {
      const Json e = ev::new_entry(memory_text(i), "semantic");
      ev::append_entry(ev::jsonl_path(a_mem), e);
      a_ids.push_back(e["id"].get<std::string>());
    }
    std::vector<std::string> others;
    for (const char* name : {"b", "c", "d"}) {
      std::string root;
      const std::string mem = new_project(tmp, name, root);
      ev::append_entry(ev::jsonl_path(mem), ev::new_entry("The mailer module keeps its fixtures in tests/mailer.", "semantic"));
      ev::append_entry(ev::jsonl_path(mem), ev::new_entry("Lunch orders go through the office chat.", "semantic"));
      others.push_back(root);
    }
    const std::string home = tmp.file("home");
    tamberlow::base::make_dirs(home);
    // Vectors of the first model.
    {
      tamberlow::bench::DaemonProcess d(
          {{"HOME", home}, {"TAMBERLOW_EMBED_URL", first.url()}, {"TAMBERLOW_RERANK_URL", first.url()}});
      tamberlow::testing::wait_until(
          [&] {
            try {
              retrieve(d.sock(), a, "audit trail", 60.0);
            } catch (const std::exception&) {
            }
            return ids_with_vectors(a_mem).size() >= a_ids.size();
          },
          120.0);
    }
    tamberlow::bench::DaemonProcess d(
        {{"HOME", home}, {"TAMBERLOW_EMBED_URL", slow.url()}, {"TAMBERLOW_RERANK_URL", first.url()}});
    for (const std::string& root : others) {
      try {
        retrieve(d.sock(), root, "mailer fixtures", 60.0);
      } catch (const std::exception&) {
      }
    }
    auto remade = [&] {
      if (tamberlow::base::read_file(a_mem + "/embeddings.meta.json").value_or("").find(slow.url()) ==
          std::string::npos) {
        return std::size_t{0};
      }
      const std::set<std::string> have = ids_with_vectors(a_mem);
      return static_cast<std::size_t>(
          std::count_if(a_ids.begin(), a_ids.end(), [&](const std::string& id) { return have.contains(id); }));
    };

    const auto start = Clock::now();
    std::atomic<bool> stop{false};
    // A's prompts, one after another, as a user keeps writing: each gets
    // the hook's time, the first ones start the work.
    std::thread a_prompts([&] {
      while (!stop.load()) {
        try {
          retrieve(d.sock(), a, "where is the audit trail written?", 120.0);
        } catch (const std::exception&) {
        }
      }
    });
    std::vector<double> lat_ms;
    int answered = 0;
    double remade_s = kGiveUpSec;
    while (since(start) < kGiveUpSec) {
      if (remade() >= a_ids.size()) {
        remade_s = since(start);
        break;
      }
      for (const std::string& root : others) {
        const auto t = Clock::now();
        bool ok = false;
        try {
          ok = !retrieve(d.sock(), root, "which module keeps fixtures for the mailer?", kHookSec)
                    .value("block", "")
                    .empty();
        } catch (const std::exception&) {
        }
        const double ms = since(t) * 1000.0;
        lat_ms.push_back(ms);
        if (ok && ms <= kHookSec * 1000.0) ++answered;
      }
    }
    stop = true;
    a_prompts.join();
    std::sort(lat_ms.begin(), lat_ms.end());
    auto pct = [&](double p) {
      return lat_ms.empty() ? 0.0 : lat_ms[std::min(lat_ms.size() - 1, static_cast<std::size_t>(p * lat_ms.size()))];
    };
    state.counters["remade_s"] = remade_s;
    state.counters["vectors"] = static_cast<double>(remade());
    state.counters["others_answered"] = lat_ms.empty() ? 0.0 : static_cast<double>(answered) / lat_ms.size();
    state.counters["others_p50_ms"] = pct(0.5);
    state.counters["others_p99_ms"] = pct(0.99);
  }
}
BENCHMARK(BM_ModelChangeOverASlowServer)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// How many lines of the id file of the memory folder `mem` (one a vector).
std::size_t vector_lines(const std::string& mem) {
  const std::string ids = tamberlow::base::read_file(mem + "/embeddings.ids").value_or("");
  return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), '\n'));
}

void BM_FirstRetrieval(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    tamberlow::testing::TempDir tmp;
    StandIn server({"-c", "8192", "-ub", "2048", "-b", "2048"}, {}, "dim=384\n");
    if (server.url().empty()) {
      state.SkipWithError("the stand-in model server did not start");
      return;
    }
    std::string root;
    const std::string mem = new_project(tmp, "p", root);
    {
      tamberlow::base::SyncBatch one_sync;  // setup, not measured
      for (std::size_t i = 0; i < n; ++i) {
        ev::append_entry(ev::jsonl_path(mem), ev::new_entry(memory_text(static_cast<int>(i)), "semantic"));
      }
    }
    const std::string home = tmp.file("home");
    tamberlow::base::make_dirs(home);
    tamberlow::bench::DaemonProcess d(
        {{"HOME", home}, {"TAMBERLOW_EMBED_URL", server.url()}, {"TAMBERLOW_RERANK_URL", server.url()}});
    const std::size_t calls_before = server.requests().size();
    const auto start = Clock::now();
    bool block = false;
    try {
      block = !retrieve(d.sock(), root, "where is the audit trail of service 4242 written?", 600.0)
                   .value("block", "")
                   .empty();
    } catch (const std::exception&) {
    }
    const double answer_s = since(start);
    double all_s = answer_s;
    while (vector_lines(mem) < n && since(start) < kGiveUpSec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      all_s = since(start);
    }
    int embed_calls = 0;
    const std::vector<Json> requests = server.requests();
    for (std::size_t i = calls_before; i < requests.size(); ++i) {
      if (requests[i].value("path", "") == "/v1/embeddings") ++embed_calls;
    }
    state.counters["answer_s"] = answer_s;
    state.counters["all_vectors_s"] = all_s;
    state.counters["vectors"] = static_cast<double>(vector_lines(mem));
    state.counters["embed_calls"] = embed_calls;
    state.counters["block"] = block ? 1.0 : 0.0;
  }
}
BENCHMARK(BM_FirstRetrieval)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

constexpr const char* kZebra = "The zebra release is shipped with make ship-zebra on Thursdays.";
constexpr const char* kZebraQuestion = "how is the zebra release shipped";

// Where the zebra fact stands among `lines` (1 first), 0 when absent.
int zebra_rank(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(kZebra) != std::string::npos) return static_cast<int>(i) + 1;
  }
  return 0;
}

void BM_FirstToolRequest(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    tamberlow::testing::TempDir tmp;
    StandIn embed({"-c", "8192", "-np", "2"}, {}, "dim=64\n");
    StandIn rerank({"--reranking", "-c", "512"});
    if (embed.url().empty() || rerank.url().empty()) {
      state.SkipWithError("the stand-in model server did not start");
      return;
    }
    // Two stores of the same memories, the fact last.
    std::string roots[2];
    {
      tamberlow::base::SyncBatch one_sync;  // setup, not measured
      for (int k = 0; k < 2; ++k) {
        const std::string mem = new_project(tmp, k == 0 ? "search" : "recall", roots[k]);
        for (std::size_t i = 0; i + 1 < n; ++i) {
          const std::string job = "Job " + std::to_string(i) + " writes its rows to audit/" + std::to_string(i) + ".";
          ev::append_entry(ev::jsonl_path(mem), ev::new_entry(job, "semantic"));
        }
        ev::append_entry(ev::jsonl_path(mem), ev::new_entry(kZebra, "semantic"));
      }
    }
    const std::string home = tmp.file("home");
    tamberlow::base::make_dirs(home);
    tamberlow::bench::DaemonProcess d(
        {{"HOME", home}, {"TAMBERLOW_EMBED_URL", embed.url()}, {"TAMBERLOW_RERANK_URL", rerank.url()}});
    tamberlow::testing::wait_until(
        [&] {
          const Json status = ss::call(d.sock(), Json{{"op", "ping"}}, 10.0);
          return status.value("embedder", false) && status["status"].value("reranker", false);
        },
        60.0);
    const std::string partial = " memories had no vector yet";
    int said = 0;
    auto start = Clock::now();
    const Json found = ss::call(d.sock(), Json{{"op", "search"}, {"root", roots[0]}, {"query", kZebraQuestion}}, 600.0);
    state.counters["search_s"] = since(start);
    std::vector<std::string> texts;
    for (const Json& e : found.value("entries", Json::array())) texts.push_back(e.value("text", ""));
    state.counters["search_rank"] = zebra_rank(texts);
    if (found.contains("partial_ranking")) ++said;
    start = Clock::now();
    const Json recalled =
        ss::call(d.sock(), Json{{"op", "retrieve"}, {"root", roots[1]}, {"query", kZebraQuestion}}, 600.0);
    state.counters["recall_s"] = since(start);
    const std::string block = recalled.value("block", "");
    state.counters["recall_rank"] = zebra_rank(tamberlow::base::split_lf(block));
    if (block.find(partial) != std::string::npos) ++said;
    state.counters["partial"] = said;
  }
}
BENCHMARK(BM_FirstToolRequest)->Arg(20000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
