// Fixture of the ingestion tests: an engine over a temporary project, a
// table embedder whose vectors the test chooses, and the stand-in model
// server as the extractor (scripted completions).
#pragma once

#include "engine/hooks/recall_daemon/memory_engine.h"
#include "engine/hooks/recall_daemon/test_support.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon::testing {

// A candidate map as a Record.
Record cand(Json fields);
std::vector<Record> cands(std::initializer_list<Json> fields);

// Unit vector of dimension 6 whose cosine with axis(0) is `s`.
Embedding at_sim(double s);
// Unit vector of dimension 6 along axis `i` (0..5).
Embedding axis(int i);

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& root() const { return root_.path(); }
  std::string mem_dir() const;
  std::string jp() const;
  std::string graph() const;

  // Writes an entry through the store as ingestion would find it.
  Json store(const std::string& text, Json extra = Json::object());
  // Current entries of the channel directory, by id.
  std::map<std::string, Json> current() const;
  // Every version of the log.
  std::vector<Json> all_versions() const;

  Json ingest(const std::vector<Record>& cs, const OptNow& now = std::nullopt);

  // Semantic mode: texts get the vectors given here; any other text fails
  // the embedding call (and the test). Texts listed in `fail_texts` make the
  // call that holds them fail silently (an embedding outage).
  void use_table_embedder(std::map<std::string, Embedding> table, std::vector<std::string> fail_texts = {});
  // How many texts the table embedder was asked for.
  int embedded_texts() const;

  tamberlow::testing::TempDir root_;
  tamberlow::testing::EnvGuard env_;
  std::unique_ptr<MemoryEngine> eng_;

 private:
  struct TableState {
    std::mutex mu;
    std::map<std::string, Embedding> table;
    std::vector<std::string> fail;
    int asked = 0;
  };
  std::shared_ptr<TableState> table_;
};

// The stand-in model server as the extractor for a whole test suite: started
// once, told where its script and last request live, reached through
// TAMBERLOW_LLM_URL.
class Extractor {
 public:
  static void start();
  static void stop();
  // Replies of the next completions: the first rule whose `match` occurs in
  // the prompt wins.
  static void script(const Json& rules);
  // The prompt of the latest completion, "" when none was made since
  // forget_last().
  static std::string last_prompt();
  static void forget_last();
  static const std::string& url();
};

// IngestTest with the stand-in extractor of the suite reached through
// TAMBERLOW_LLM_URL, its script emptied and its last request forgotten
// before each test.
class ExtractorIngestTest : public IngestTest {
 protected:
  static void SetUpTestSuite() { Extractor::start(); }
  static void TearDownTestSuite() { Extractor::stop(); }
  void SetUp() override {
    IngestTest::SetUp();
    env_.set("TAMBERLOW_LLM_URL", Extractor::url());
    Extractor::forget_last();
    Extractor::script(Json::array());
  }
};

}  // namespace tamberlow::recall_daemon::testing
