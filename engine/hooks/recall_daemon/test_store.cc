#include "engine/hooks/recall_daemon/test_store.h"

#include "engine/base/text.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tamberlow::recall_daemon::testing {

std::vector<std::size_t> ModelCalls::embed_sizes() {
  // Takes the same mutex as the recording closures, so a count can be read while another thread is
  // still making model calls.
  std::lock_guard<std::mutex> hold(mu);
  std::vector<std::size_t> out;
  // One number per call, in call order: a call with three texts and then one with a single text
  // give {3, 1}.
  for (const auto& call : embeds) out.push_back(call.size());
  return out;
}

std::size_t ModelCalls::rerank_count() {
  std::lock_guard<std::mutex> hold(mu);
  return reranks.size();
}

const std::string& standin_url() { return standin_models::server_url(); }

namespace {

// Records each call, then answers with `inner`.
Embedder recording(std::shared_ptr<ModelCalls> calls, Embedder inner, EmbedAnswer answer = EmbedAnswer::kFull) {
  return [calls, inner, answer](const std::vector<std::string>& texts) -> std::optional<std::vector<Embedding>> {
    {
      // The lock ends with this block, before the model is asked, so a slow answer holds up
      // neither other calls nor a test reading the counts. The call is recorded even if the model
      // then fails.
      std::lock_guard<std::mutex> hold(calls->mu);
      calls->embeds.push_back(texts);
    }
    std::optional<std::vector<Embedding>> got = inner(texts);
    // Three texts come back with two vectors, while a single text keeps its one; a failed answer
    // is passed on as it is.
    if (got && answer == EmbedAnswer::kOneShortForBatches && texts.size() > 1) got->pop_back();
    return got;
  };
}

Reranker recording(std::shared_ptr<ModelCalls> calls, Reranker inner) {
  return [calls, inner](const std::vector<std::pair<std::string, std::string>>& pairs) {
    {
      std::lock_guard<std::mutex> hold(calls->mu);
      calls->reranks.push_back(pairs);
    }
    return inner(pairs);
  };
}

}  // namespace

std::shared_ptr<ModelCalls> bind_standin(MemoryEngine& engine, bool rerank, EmbedAnswer answer) {
  auto calls = std::make_shared<ModelCalls>();
  const std::string& url = standin_url();
  engine.for_tests().models._embedder.with(
      [&](Embedder& slot) { slot = recording(calls, standin_models::http_embedder(url), answer); });
  // Without `rerank` the slot keeps whatever it held, and `reranks` gets nothing from this
  // binding.
  if (rerank) {
    engine.for_tests().models._reranker.with(
        [&](Reranker& slot) { slot = recording(calls, standin_models::http_reranker(url)); });
  }
  return calls;
}

std::shared_ptr<ModelCalls> bind_hashing(MemoryEngine& engine, bool rerank) {
  auto calls = std::make_shared<ModelCalls>();
  engine.for_tests().models._embedder.with(
      [&](Embedder& slot) { slot = recording(calls, standin_models::hashing_embedder()); });
  if (rerank) {
    engine.for_tests().models._reranker.with(
        [&](Reranker& slot) { slot = recording(calls, standin_models::lexical_reranker()); });
  }
  return calls;
}

void StoreTest::SetUp() {
  (void)data_root();
  // Taking an error code keeps a failed removal from throwing; a directory that does not exist is
  // no error.
  std::error_code ec;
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
  // Fields in `extra` replace the generated ones, even "id", which is why the id is read back from
  // the merged entry.
  for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
  EXPECT_TRUE(entry_vault::append_entry(jp(dir.empty() ? mem_dir() : dir), e));
  return e["id"].get<std::string>();
}

std::vector<std::string> StoreTest::lines(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  std::vector<std::string> out;
  for (std::string& l : base::split_lf(buf.str())) {
    if (!l.empty()) out.push_back(std::move(l));
  }
  return out;
}

}  // namespace tamberlow::recall_daemon::testing
