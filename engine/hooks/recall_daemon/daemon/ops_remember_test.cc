// A "remember" request's facts as the op reads them, and its batch stored
// fact by fact, through the real ingestion (lexical, no model).
#include "engine/hooks/recall_daemon/corpus/test_store.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamberlow::recall_daemon::testing {
namespace {

using RememberBatchTest = OfflineStoreTest;

TEST_F(RememberBatchTest, SalienceIsClampedAndAnUnreadableOneIsNoNumber) {
  const std::vector<std::pair<Json, std::optional<double>>> cases = {
      {nullptr, 0.7}, {0, 0.7}, {false, 0.7}, {"", 0.7},   {5, 1.0},   {-1, 0.1},
      {"0.9", 0.9},   {0.01, 0.1}, {true, 1.0}, {" 0.3 ", 0.3}, {"abc", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {Json::array({1}), std::nullopt},
  };
  for (const auto& [given, want] : cases) {
    EXPECT_EQ(fact_salience(given.is_null() ? nullptr : &given), want) << given.dump();
  }
}

TEST_F(RememberBatchTest, ABatchReportsOneIdOrNullPerFact) {
  const Json facts = Json::array({
      "a bare text",
      {{"text", "   "}},
      {{"text", "Deploys need the vpn up"}, {"salience", "nan"}, {"source", "elsewhere"}, {"scope", ""}},
      {{"text", "Lint runs in the pre-commit hook"}, {"salience", 5}, {"pinned", true}, {"scope", "project"}},
      {{"text", "Deploys need the vpn up"}},  // a duplicate of the third
      {{"text", 7}, {"salience", "abc"}},
  });
  // The last fact's text is given but no text: the batch fails there, with
  // the facts before it stored.
  EXPECT_THROW(remember_batch(engine, "w1", root(), facts, "user"), std::invalid_argument);
  Json ok = facts;
  ok.erase(ok.size() - 1);
  const Json reply = remember_batch(engine, "w1", root(), ok, "user");
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "ids", "added", "skipped"}));
  EXPECT_EQ(reply["ok"], true);
  ASSERT_EQ(reply["ids"].size(), 5u);
  EXPECT_EQ(reply["ids"][0], nullptr);
  EXPECT_EQ(reply["ids"][1], nullptr);
  // Stored by the first call already: this one finds duplicates.
  EXPECT_EQ(reply["ids"][2], nullptr);
  EXPECT_EQ(reply["added"], 0);
  EXPECT_EQ(reply["skipped"], 5);

  // A fresh project; the user directory is the data root's, so it is emptied.
  tamberlow::testing::TempDir other;
  std::filesystem::remove_all(user_dir());
  const std::string other_user = user_dir();
  const Json fresh = remember_batch(engine, "w1", other.path(), ok, "user");
  EXPECT_EQ(fresh["added"], 2) << fresh.dump();
  EXPECT_EQ(fresh["skipped"], 3);
  const std::string vpn = fresh["ids"][2].get<std::string>();
  const std::string lint = fresh["ids"][3].get<std::string>();
  EXPECT_EQ(fresh["ids"][4], nullptr);
  const Json ev = [&] {
    for (const entry_vault::Record& r : entry_vault::load_entries(jp(other_user))) {
      if ((*r)["id"] == vpn) return *r;
    }
    return Json();
  }();
  EXPECT_DOUBLE_EQ(ev["salience"].get<double>(), 0.7);  // "nan" is unreadable
  EXPECT_EQ(ev["provenance"]["source"], "agent-tool");
  const Json el = [&] {
    for (const entry_vault::Record& r :
         entry_vault::current_entries(entry_vault::load_entries(jp(entry_vault::project_memory_dir(other.path()))))) {
      if ((*r)["id"] == lint) return *r;
    }
    return Json();
  }();
  EXPECT_DOUBLE_EQ(el["salience"].get<double>(), 1.0);
  EXPECT_EQ(el["pinned"], true);

  for (const Json& none : {Json(nullptr), Json::array()}) {
    EXPECT_EQ(remember_batch(engine, "w1", root(), none),
              Json({{"ok", true}, {"ids", Json::array()}, {"added", 0}, {"skipped", 0}}));
  }
  EXPECT_THROW(remember_batch(engine, "w1", root(), "a text, not a list"), std::invalid_argument);
  EXPECT_THROW(remember_batch(engine, "w1", root(), Json{{"text", "a map"}}), std::invalid_argument);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
