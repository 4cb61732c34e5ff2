// Remember through the real ingestion (lexical, no model).
#include "engine/base/text.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tamberlow::recall_daemon::testing {
namespace {

// Sends facts through the engine's remember call, then reads the stored entries back to check what
// became of the request's text, tags, subject, provenance and pin. One helper expects exactly one
// addition and returns its id; the other finds the current entry of that id, or null, and the
// tests chain the two. Each fact stored through the first helper must be new to the store, since
// one taken for a duplicate adds nothing and fails the count.
class RememberTest : public OfflineStoreTest {
 protected:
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
    // A failed EXPECT does not stop the test, so a missing id list gives an empty id here instead
    // of an index into an empty array.
    const Json ids = stats.value("_new_ids", Json::array());
    return ids.empty() ? std::string() : ids[0].get<std::string>();
  }
};

TEST_F(RememberTest, TheRationaleIsFoldedIntoTheText) {
  // With a reason, the text's closing dots and blanks go before the join, as do those around the
  // reason. With an empty or null reason the text keeps its full stop.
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
  // Longer than the stored limit: the first 64 of these 100 characters are kept.
  const std::string long_model(100, 'm');
  const std::string a = remembered({.text = "Project wide rule one", .scope = "project", .source = "cli",
                                    .polarity = "avoid", .detail = 42, .command = "make test", .model = long_model});
  const Json ea = entry(a);
  EXPECT_EQ(ea["provenance"], Json({{"source", "cli"}, {"domain", "dev"}, {"model", std::string(64, 'm')},
                                    {"channel", "w1"}}));
  EXPECT_EQ(ea["polarity"], "avoid");
  EXPECT_EQ(ea["detail"], "42");
  EXPECT_EQ(ea["command"], "make test");

  // Polarity is matched exactly, so the capitalised "Avoid" stores none, while "avoid" above did.
  const std::string u = remembered({.text = "User wide preference", .scope = "user", .polarity = "Avoid"});
  const Json eu = entry(u, user_dir());
  EXPECT_FALSE(eu["provenance"].contains("channel"));
  EXPECT_FALSE(eu.contains("polarity"));
  const std::string n = remembered({.text = "Channel fact without a workspace"}, "");
  EXPECT_FALSE(entry(n)["provenance"].contains("channel"));

  // Half an hour before midnight UTC on the last day of a month: a clock read an hour ahead would
  // put the next day in the subject.
  tamberlow::testing::FakeClock clock(base::parse_iso("2025-01-31T23:30:00+00:00")->unix_seconds());
  // The subject counts as a session gist despite its blanks and capitals, and the kind is sent as
  // "semantic" so that the change to "episodic" shows.
  const std::string g = remembered({.text = "Today we moved the build to ninja", .kind = "semantic",
                                    .tags = Json::array({"session-summary", "build"}), .subject = "  Session-GIST "},
                                   "");
  const Json eg = entry(g);
  EXPECT_EQ(eg["subject"], "session:na:2025-01-31");
  EXPECT_EQ(eg["type"], "episodic");
  const Json& tags = eg["tags"];
  // The caller already sent this tag, and marking the gist must not leave it there twice.
  EXPECT_EQ(std::count(tags.begin(), tags.end(), Json("session-summary")), 1) << tags.dump();
  EXPECT_NE(std::find(tags.begin(), tags.end(), Json("build")), tags.end());

  const std::string s = remembered({.text = "The answer is stored under a number", .subject = 42});
  EXPECT_EQ(entry(s)["subject"], "42");
}

TEST_F(RememberTest, APinnedDuplicatePinsNothing) {
  const std::string id = remembered({.text = "The staging host is stage-3"});
  // A pin is a log line too, so an equal count afterwards shows that neither an entry nor a pin
  // was written.
  const std::size_t before = lines(jp(mem_dir())).size();
  const Json stats = engine.remember("w1", root(), {.text = "The staging host is stage-3", .pinned = true});
  EXPECT_EQ(stats["added"], 0);
  // Without a new id the pin step has nothing to name, so the stored entry stays unpinned.
  EXPECT_FALSE(stats.contains("_new_ids"));
  EXPECT_EQ(lines(jp(mem_dir())).size(), before);
  EXPECT_FALSE(base::truthy(entry(id).value("pinned", Json(false))));

  const std::string pinned = remembered({.text = "Releases are cut from main", .pinned = true});
  EXPECT_EQ(entry(pinned)["pinned"], true);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
