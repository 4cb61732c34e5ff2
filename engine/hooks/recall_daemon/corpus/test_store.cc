/*
 * Gives store tests an engine whose model calls can be counted, and a fixture for the entry files.
 * Each bind function puts closures into the engine's embedder slot and, on request, its reranker
 * slot; they note their input in a shared ModelCalls and then answer, over HTTP or in process. The
 * closures and the test both reach that record, so its mutex guards every access here. The fixture
 * clears the user folder around each test, and its helpers append entries and read the raw lines
 * back.
 */
#include "engine/hooks/recall_daemon/corpus/test_store.h"

#include "engine/base/text.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/test_support.h"
#include "engine/standins/model_server/features.h"
#include "engine/standins/model_server/rerank.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tamberlow::recall_daemon::testing {

namespace mr = model_runtime;

// Copies the sizes out under the lock, one per embed call in the order recorded: a call with three
// texts and then one with a single text give {3, 1}.
std::vector<std::size_t> ModelCalls::embed_sizes() {
  std::lock_guard<std::mutex> hold(mu);
  std::vector<std::size_t> out;
  for (const auto& call : embeds) out.push_back(call.size());
  return out;
}

std::size_t ModelCalls::rerank_count() {
  std::lock_guard<std::mutex> hold(mu);
  return reranks.size();
}

const std::string& standin_url() {
  // The static's initialiser runs for one caller while others wait. If it throws, the static stays
  // unset and the next call tries again.
  static const std::string* url = [] {
    static tamberlow::testing::TempDir dir;
    auto h = mr::_spawn_llm_server(tamberlow::testing::model_server_bin(), dir.write("model.gguf", "weights\n"), {});
    if (!h) throw std::runtime_error("the stand-in model server did not start");
    // Registered after `dir` is constructed, and exit runs these in reverse, so the servers are
    // stopped before the folder is removed.
    std::atexit(mr::kill_spawned_llms);
    return new std::string(h->url);
  }();
  return *url;
}

std::shared_ptr<ModelCalls> bind_standin(MemoryEngine& engine, bool rerank, EmbedAnswer answer) {
  auto calls = std::make_shared<ModelCalls>();
  // Taken before either slot is touched: when the server cannot start, the throw leaves the
  // engine's models as they were.
  const std::string url = standin_url();
  engine.models._embedder.with([&](Embedder& slot) {
    slot = [calls, url, answer](const std::vector<std::string>& texts) -> std::optional<std::vector<Embedding>> {
      {
        // The lock covers only the note, not the request, so a test can read the counts while an
        // embed is under way. Noted first, a call that fails is counted too.
        std::lock_guard<std::mutex> hold(calls->mu);
        calls->embeds.push_back(texts);
      }
      auto got = mr::_llm_embed(url, texts);
      if (!got) return std::nullopt;
      std::vector<Embedding> out;
      for (const auto& v : *got) out.emplace_back(v.begin(), v.end());
      // Imitates a model that loses a vector: three texts get two vectors back, while a single
      // text still gets its one.
      if (answer == EmbedAnswer::kOneShortForBatches && texts.size() > 1) out.pop_back();
      return out;
    };
  });
  if (rerank) {
    engine.models._reranker.with([&](Reranker& slot) {
      slot = [calls, url](const std::vector<std::pair<std::string, std::string>>& pairs) {
        {
          std::lock_guard<std::mutex> hold(calls->mu);
          calls->reranks.push_back(pairs);
        }
        return mr::_llm_rerank(url, pairs);
      };
    });
  }
  return calls;
}

// Same recording as bind_standin, but the answers are computed in process, so no server is started
// and the embedder never returns nullopt.
std::shared_ptr<ModelCalls> bind_hashing(MemoryEngine& engine, bool rerank) {
  auto calls = std::make_shared<ModelCalls>();
  engine.models._embedder.with([&](Embedder& slot) {
    slot = [calls](const std::vector<std::string>& texts) -> std::optional<std::vector<Embedding>> {
      {
        std::lock_guard<std::mutex> hold(calls->mu);
        calls->embeds.push_back(texts);
      }
      std::vector<Embedding> out;
      for (const std::string& t : texts) {
        std::vector<double> v = standin::embed_text(t, standin::kDefaultDim);
        out.emplace_back(v.begin(), v.end());
      }
      return out;
    };
  });
  if (rerank) {
    engine.models._reranker.with([&](Reranker& slot) {
      slot = [calls](const std::vector<std::pair<std::string, std::string>>& pairs) {
        {
          std::lock_guard<std::mutex> hold(calls->mu);
          calls->reranks.push_back(pairs);
        }
        std::vector<std::string> docs;
        for (const auto& p : pairs) docs.push_back(p.second);
        std::vector<double> scores(pairs.size(), 0.0);
        if (pairs.empty()) return std::vector<double>{};
        // The first pair's query stands for the whole batch. Scores go in by index to line up with
        // `pairs`, and a document without a result keeps 0.0.
        for (const standin::RerankResult& r : standin::rerank(pairs.front().first, docs)) scores[r.index] = r.score;
        return scores;
      };
    });
  }
  return calls;
}

void StoreTest::SetUp() {
  (void)data_root();
  std::error_code ec;
  // Clears what an earlier run may have left if it ended before its TearDown. With the error code,
  // a failed removal is passed over instead of thrown.
  std::filesystem::remove_all(user_dir(), ec);
}

void StoreTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(user_dir(), ec);
}

std::string StoreTest::mem_dir() const { return entry_vault::project_memory_dir(root()); }
std::string StoreTest::user_dir() const { return entry_vault::dir_for_ref(root(), "user"); }
std::string StoreTest::jp(const std::string& dir) const { return entry_vault::jsonl_path(dir); }

std::string StoreTest::add(const std::string& text, const Json& extra, const std::string& dir) {
  Json e = entry_vault::new_entry(text, "semantic");
  // Fields in `extra` replace the defaults of new_entry, the id included, so the id is read back
  // only after this merge: an extra of {"id": "a1"} makes add() return "a1".
  for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
  // An empty `dir` means the project's memory folder. A failed append marks the test as failed but
  // does not stop it, and the id is still returned.
  EXPECT_TRUE(entry_vault::append_entry(jp(dir.empty() ? mem_dir() : dir), e));
  return e["id"].get<std::string>();
}

std::vector<std::string> StoreTest::lines(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  std::vector<std::string> out;
  for (std::string& l : base::split_lf(buf.str())) {
    // Drops blank lines and the empty piece after a final newline: "a\n\nb\n" gives {"a", "b"}. A
    // file that cannot be opened gives an empty list, the same as an empty file.
    if (!l.empty()) out.push_back(std::move(l));
  }
  return out;
}

}  // namespace tamberlow::recall_daemon::testing
