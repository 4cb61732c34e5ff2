// Remember and remember_batch through the real ingestion (lexical, no model).
#include "engine/base/text.h"
#include "engine/hooks/recall_daemon/corpus/test_store.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace tamberlow::recall_daemon::testing {
namespace {

class RememberTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    env_.unset("TAMBERLOW_EMBED_URL");
    env_.unset("TAMBERLOW_LLM_URL");
    env_.unset("TAMBERLOW_EXTRACT_DOMAIN");
  }
  // The current entry with this id in `dir` (the project directory by default).
  Json entry(const std::string& id, const std::string& dir = "") const {
    for (const entry_vault::Record& r :
         entry_vault::current_entries(entry_vault::load_entries(jp(dir.empty() ? mem_dir() : dir)))) {
      if ((*r)["id"] == id) return *r;
    }
    return nullptr;
  }
  std::string remembered(const RememberFact& fact, const std::string& ws = "w1") {
    const Json stats = engine.remember(ws, root(), fact);
    EXPECT_EQ(stats["added"], 1) << stats.dump();
    const Json ids = stats.value("_new_ids", Json::array());
    return ids.empty() ? std::string() : ids[0].get<std::string>();
  }
  tamberlow::testing::EnvGuard env_;
};

TEST_F(RememberTest, TheRationaleIsFoldedIntoTheText) {
  const std::vector<std::tuple<std::string, Json, std::string>> cases = {
      {"Use pnpm.", "  lockfile is pnpm. ", "Use pnpm \u2014 because lockfile is pnpm"},
      {"Ship on fridays . .. ", "reviews are done...", "Ship on fridays \u2014 because reviews are done"},
      {"Keep the cache warm.", "", "Keep the cache warm."},
      {"Pin numpy below two", nullptr, "Pin numpy below two"},
  };
  for (const auto& [text, why, want] : cases) {
    const std::string id = remembered({.text = text, .why = why});
    EXPECT_EQ(entry(id)["text"], want);
  }
}

TEST_F(RememberTest, ProvenanceCandidateKeysAndSessionGist) {
  const std::string long_model(100, 'm');
  const std::string a = remembered({.text = "Project wide rule one", .scope = "project", .source = "cli",
                                    .polarity = "avoid", .detail = 42, .command = "make test", .model = long_model});
  const Json ea = entry(a);
  EXPECT_EQ(ea["provenance"], Json({{"source", "cli"}, {"domain", "dev"}, {"model", std::string(64, 'm')},
                                    {"channel", "w1"}}));
  EXPECT_EQ(ea["polarity"], "avoid");
  EXPECT_EQ(ea["detail"], "42");
  EXPECT_EQ(ea["command"], "make test");

  const std::string u = remembered({.text = "User wide preference", .scope = "user", .polarity = "Avoid"});
  const Json eu = entry(u, user_dir());
  EXPECT_FALSE(eu["provenance"].contains("channel"));
  EXPECT_FALSE(eu.contains("polarity"));
  const std::string n = remembered({.text = "Channel fact without a workspace"}, "");
  EXPECT_FALSE(entry(n)["provenance"].contains("channel"));

  tamberlow::testing::FakeClock clock(base::parse_iso("2025-01-31T23:30:00+00:00")->unix_seconds());
  const std::string g = remembered({.text = "Today we moved the build to ninja", .kind = "semantic",
                                    .tags = Json::array({"session-summary", "build"}), .subject = "  Session-GIST "},
                                   "");
  const Json eg = entry(g);
  EXPECT_EQ(eg["subject"], "session:na:2025-01-31");
  EXPECT_EQ(eg["type"], "episodic");
  const Json& tags = eg["tags"];
  EXPECT_EQ(std::count(tags.begin(), tags.end(), Json("session-summary")), 1) << tags.dump();
  EXPECT_NE(std::find(tags.begin(), tags.end(), Json("build")), tags.end());

  const std::string s = remembered({.text = "The answer is stored under a number", .subject = 42});
  EXPECT_EQ(entry(s)["subject"], "42");
}

TEST_F(RememberTest, APinnedDuplicatePinsNothing) {
  const std::string id = remembered({.text = "The staging host is stage-3"});
  const std::size_t before = lines(jp(mem_dir())).size();
  const Json stats = engine.remember("w1", root(), {.text = "The staging host is stage-3", .pinned = true});
  EXPECT_EQ(stats["added"], 0);
  EXPECT_FALSE(stats.contains("_new_ids"));
  EXPECT_EQ(lines(jp(mem_dir())).size(), before);
  EXPECT_FALSE(base::truthy(entry(id).value("pinned", Json(false))));

  const std::string pinned = remembered({.text = "Releases are cut from main", .pinned = true});
  EXPECT_EQ(entry(pinned)["pinned"], true);
}

TEST_F(RememberTest, SalienceIsClampedAndAnUnreadableOneIsNoNumber) {
  const std::vector<std::pair<Json, std::optional<double>>> cases = {
      {nullptr, 0.7}, {0, 0.7}, {false, 0.7}, {"", 0.7},   {5, 1.0},   {-1, 0.1},
      {"0.9", 0.9},   {0.01, 0.1}, {true, 1.0}, {" 0.3 ", 0.3}, {"abc", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {Json::array({1}), std::nullopt},
  };
  for (const auto& [given, want] : cases) {
    EXPECT_EQ(fact_salience(given.is_null() ? nullptr : &given), want) << given.dump();
  }
}

TEST_F(RememberTest, ABatchReportsOneIdOrNullPerFact) {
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
  EXPECT_THROW(engine.remember_batch("w1", root(), facts, "user"), std::invalid_argument);
  Json ok = facts;
  ok.erase(ok.size() - 1);
  const Json reply = engine.remember_batch("w1", root(), ok, "user");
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
  const Json fresh = engine.remember_batch("w1", other.path(), ok, "user");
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
    EXPECT_EQ(engine.remember_batch("w1", root(), none),
              Json({{"ok", true}, {"ids", Json::array()}, {"added", 0}, {"skipped", 0}}));
  }
  EXPECT_THROW(engine.remember_batch("w1", root(), "a text, not a list"), std::invalid_argument);
  EXPECT_THROW(engine.remember_batch("w1", root(), Json{{"text", "a map"}}), std::invalid_argument);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
