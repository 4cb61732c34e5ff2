// Shared fixture of the corpus and retrieval tests: an engine, a project
// root of its own per test (the user memory directory under the shared data
// root is emptied around each test), entries written through the entry
// store, and model callables bound to the stand-in model server.
#pragma once

#include "engine/hooks/recall_daemon/memory_engine.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tamberlow::recall_daemon::testing {

using base::Json;

// What the bound model callables were asked, call by call.
struct ModelCalls {
  std::mutex mu;
  std::vector<std::vector<std::string>> embeds;
  std::vector<std::vector<std::pair<std::string, std::string>>> reranks;

  std::vector<std::size_t> embed_sizes();
  std::size_t rerank_count();
};

// How bind_standin's embedder answers.
enum class EmbedAnswer { kFull, kOneShortForBatches };

// The stand-in model server shared by this test program, started on first
// use and stopped at exit.
const std::string& standin_url();

// Binds an embedder (and, with `rerank`, a reranker) that call the stand-in
// over HTTP into the engine's override slots and records every call. With
// kOneShortForBatches, answers to more than one text lose their last vector.
std::shared_ptr<ModelCalls> bind_standin(MemoryEngine& engine, bool rerank = true,
                                         EmbedAnswer answer = EmbedAnswer::kFull);

// The same in process: the stand-in's hashed features without HTTP.
std::shared_ptr<ModelCalls> bind_hashing(MemoryEngine& engine, bool rerank = false);

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& root() const { return project_.path(); }
  std::string mem_dir() const;
  std::string user_dir() const;
  std::string jp(const std::string& dir) const;

  // Appends an entry with `text` (fields of `extra` set on top) to `dir`,
  // by default the project directory; returns its id.
  std::string add(const std::string& text, const Json& extra = Json::object(), const std::string& dir = "");
  // The non-empty lines of a file ({} when missing).
  std::vector<std::string> lines(const std::string& path) const;

  MemoryEngine engine;

 private:
  tamberlow::testing::TempDir project_;
};

// A StoreTest whose engine finds no embedder, extractor or extraction domain
// in the environment: a remember stores exactly what it is given.
class OfflineStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    env_.unset("TAMBERLOW_EMBED_URL");
    env_.unset("TAMBERLOW_LLM_URL");
    env_.unset("TAMBERLOW_EXTRACT_DOMAIN");
  }
  tamberlow::testing::EnvGuard env_;
};

}  // namespace tamberlow::recall_daemon::testing
