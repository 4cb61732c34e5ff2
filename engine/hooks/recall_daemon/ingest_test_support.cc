/*
 * Builds the surroundings of the ingestion tests: a new engine per test over a temporary
 * directory, entries written through the vault, and vectors looked up in a table the test
 * supplies. The read helpers load the log through the vault and not through the engine. Extraction
 * goes through one scripted server shared by a suite; it must be started before its other helpers
 * are used, and its script and last request travel through files in its directory.
 */
#include "engine/hooks/recall_daemon/ingest_test_support.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <cmath>

namespace tamberlow::recall_daemon::testing {

namespace {

struct ExtractorState {
  tamberlow::testing::TempDir dir;
  std::string url;
};
// Set from `start` to `stop` only; the other Extractor methods dereference it without a check.
ExtractorState* g_extractor = nullptr;

}  // namespace

Record cand(Json fields) { return std::make_shared<Json>(std::move(fields)); }

std::vector<Record> cands(std::initializer_list<Json> fields) {
  std::vector<Record> out;
  for (const Json& f : fields) out.push_back(cand(f));
  return out;
}

// The squares sum to s*s + (1 - s*s) = 1, so 0.6 gives (0.6, 0.8, 0, 0, 0, 0). `s` must lie in
// -1..1, or the root is NaN.
Embedding at_sim(double s) {
  Embedding v(6, 0.0f);
  v[0] = static_cast<float>(s);
  v[1] = static_cast<float>(std::sqrt(1.0 - s * s));
  return v;
}

// Axes 2 to 5 are orthogonal to every at_sim vector; axis(1) is not, its cosine with at_sim(0.6)
// being 0.8.
Embedding axis(int i) {
  Embedding v(6, 0.0f);
  v[static_cast<std::size_t>(i)] = 1.0f;
  return v;
}

void IngestTest::SetUp() {
  // Drops a URL inherited from the shell; ExtractorIngestTest sets its own after this has run.
  env_.unset("TAMBERLOW_LLM_URL");
  eng_ = std::make_unique<MemoryEngine>();
  // No git calls or file fingerprints unless a test wants them.
  eng_->for_tests().ingest._anchor_files = nullptr;
}

void IngestTest::TearDown() { eng_.reset(); }

std::string IngestTest::mem_dir() const { return entry_vault::scope_dir(root(), "ws1", "channel"); }
std::string IngestTest::jp() const { return entry_vault::jsonl_path(mem_dir()); }
std::string IngestTest::graph() const { return relation_web::graph_path(mem_dir()); }

Json IngestTest::store(const std::string& text, Json extra) {
  Json e = entry_vault::new_entry(text, base::get_str(extra, "type", "semantic"));
  // Extra fields go in last and win over those of new_entry, so a test can fix an id or a date.
  for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
  EXPECT_TRUE(entry_vault::append_entry(jp(), e));
  return e;
}

std::map<std::string, Json> IngestTest::current() const {
  std::map<std::string, Json> out;
  // `at` throws on an entry without an id.
  for (const Record& r : entry_vault::current_entries(entry_vault::load_entries(jp()))) out[r->at("id")] = *r;
  return out;
}

std::vector<Json> IngestTest::all_versions() const {
  std::vector<Json> out;
  for (const Record& r : entry_vault::load_entries(jp())) out.push_back(*r);
  return out;
}

Json IngestTest::ingest(const std::vector<Record>& cs, const OptNow& now) {
  return eng_->for_tests().ingest._ingest_into(mem_dir(), cs, now);
}

void IngestTest::use_table_embedder(std::map<std::string, Embedding> table, std::vector<std::string> fail_texts) {
  table_ = std::make_shared<TableState>();
  table_->table = std::move(table);
  table_->fail = std::move(fail_texts);
  // The callable holds the table state itself and not the fixture, so the state lives as long as
  // either needs it.
  std::shared_ptr<TableState> st = table_;
  eng_->for_tests().models._embedder.with([&](Embedder& slot) {
    slot = [st](const std::vector<std::string>& texts) -> std::optional<std::vector<Embedding>> {
      std::lock_guard<std::mutex> hold(st->mu);
      // Counted before any lookup, so a call of three texts adds 3 even when it fails.
      st->asked += static_cast<int>(texts.size());
      std::vector<Embedding> out;
      for (const std::string& t : texts) {
        for (const std::string& f : st->fail) {
          if (t == f) return std::nullopt;
        }
        auto it = st->table.find(t);
        if (it == st->table.end()) {
          // Marks the test failed but lets it run on; the engine sees the same result as in an
          // outage.
          ADD_FAILURE() << "no vector for \"" << t << "\"";
          return std::nullopt;
        }
        out.push_back(it->second);
      }
      return out;
    };
  });
}

int IngestTest::embedded_texts() const {
  // Needs an earlier use_table_embedder call, since `table_` is null until then.
  std::lock_guard<std::mutex> hold(table_->mu);
  return table_->asked;
}

void Extractor::start() {
  g_extractor = new ExtractorState;
  g_extractor->url = standin_models::scripted_server(g_extractor->dir, Json::array(), "dim=4\n", true);
  ASSERT_FALSE(g_extractor->url.empty()) << "the stand-in model server did not start";
}

void Extractor::stop() {
  // Comes before the delete, which ends the directory holding the server's files.
  model_runtime::kill_spawned_llms();
  delete g_extractor;
  g_extractor = nullptr;
}

void Extractor::script(const Json& rules) {
  // Replaces the file whole, so a completion made meanwhile cannot read half a script.
  ASSERT_TRUE(base::atomic_write(g_extractor->dir.file("script.json"), base::dump_spaced(rules)));
}

std::string Extractor::last_prompt() {
  std::optional<std::string> body = base::read_file(g_extractor->dir.file("last.json"));
  if (!body) return "";
  std::optional<Json> req = base::parse_json(*body);
  if (!req) return "";
  // A missing `messages` reads as null here, which the array test turns into "".
  const Json& msgs = (*req)["messages"];
  if (!msgs.is_array() || msgs.empty()) return "";
  return msgs.back().value("content", "");
}

void Extractor::forget_last() { base::remove_file(g_extractor->dir.file("last.json")); }

const std::string& Extractor::url() { return g_extractor->url; }

}  // namespace tamberlow::recall_daemon::testing
