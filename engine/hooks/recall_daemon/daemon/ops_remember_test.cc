// A "remember" request's facts as the op reads them, and its batch stored
// fact by fact, through the real ingestion (lexical, no model).
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>


namespace tamberlow::recall_daemon::testing {
namespace {

using RememberBatchTest = OfflineStoreTest;

// Salience reads as a number held between 0.1 and 1.0. Text counts as a number when it parses,
// with blanks around it allowed, while "nan" and "inf" are turned away even though they are
// numbers to many parsers.
TEST_F(RememberBatchTest, SalienceIsClampedAndAnUnreadableOneIsNoNumber) {
  // Zero, false and the empty text count as not given and yield the default 0.7, so 0 does not
  // land on the lower bound as -1 and 0.01 do.
  const std::vector<std::pair<Json, std::optional<double>>> cases = {
      {nullptr, 0.7}, {0, 0.7}, {false, 0.7}, {"", 0.7},   {5, 1.0},   {-1, 0.1},
      {"0.9", 0.9},   {0.01, 0.1}, {true, 1.0}, {" 0.3 ", 0.3}, {"abc", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {Json::array({1}), std::nullopt},
  };
  for (const auto& [given, want] : cases) {
    // A null in the table becomes a null pointer, the form in which a missing salience is passed.
    EXPECT_EQ(fact_salience(given.is_null() ? nullptr : &given), want) << given.dump();
  }
}

TEST_F(RememberBatchTest, ABatchReportsOneIdOrNullPerFactAndWhy) {
  // The six facts cover one outcome each: no text (the first two), stored under the default scope,
  // stored under a scope of its own, a duplicate, and a wrong type.
  const Json facts = Json::array({
      "a bare text",
      {{"text", "   "}},
      {{"text", "Deploys need the vpn up"}, {"salience", ""}, {"source", "elsewhere"}, {"scope", ""}},
      {{"text", "Lint runs in the pre-commit hook"}, {"salience", 5}, {"pinned", true}, {"scope", "project"}},
      {{"text", "Deploys need the vpn up"}},  // a duplicate of the third
      {{"text", 7}, {"salience", "abc"}},
  });
  // The last fact's text is given but no text: the batch is refused before
  // any fact of it is stored, naming the fact.
  try {
    remember_batch(engine, "w1", root(), facts, "user");
    ADD_FAILURE() << "a fact whose text is a number was taken";
  } catch (const std::invalid_argument& e) {
    // Facts are counted from 1, so the one at index 5 is "fact 6".
    EXPECT_STREQ(e.what(), "fact 6: text must be text, not 7");
  }
  // The third fact is valid and would have landed in this folder, so an empty folder shows that
  // checking does not go hand in hand with storing.
  EXPECT_TRUE(entry_vault::load_entries(jp(user_dir())).empty());

  Json ok = facts;
  ok.erase(ok.size() - 1);
  const Json reply = remember_batch(engine, "w1", root(), ok, "user");
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  // The keys are compared in order, so moving one in the reply fails here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "ids", "added", "skipped", "duplicate_of", "note"}));
  EXPECT_EQ(reply["ok"], true);
  ASSERT_EQ(reply["ids"].size(), 5u);
  const std::string vpn = reply["ids"][2].get<std::string>();
  const std::string lint = reply["ids"][3].get<std::string>();
  EXPECT_EQ(reply["ids"], Json::array({nullptr, nullptr, vpn, lint, nullptr}));
  // The fifth fact is matched against the third of the same batch, which must therefore be stored
  // by the time the fifth is looked at.
  EXPECT_EQ(reply["duplicate_of"], Json::array({nullptr, nullptr, nullptr, nullptr, vpn}));
  EXPECT_EQ(reply["added"], 2);
  // Facts 1, 2 and 5: a skipped fact is one without text or a near duplicate.
  EXPECT_EQ(reply["skipped"], 3);
  EXPECT_EQ(reply["note"], "Fact 1 was not stored: it has no text. Fact 2 was not stored: it has no text. "
                           "Fact 5 was not stored: it nearly duplicates memory " + vpn +
                           ", which stays as it was. To correct a memory, call revise with its id and the "
                           "corrected text.");

  const Json ev = [&] {
    for (const entry_vault::Record& r : entry_vault::load_entries(jp(user_dir()))) {
      if ((*r)["id"] == vpn) return *r;
    }
    return Json();
  }();
  EXPECT_DOUBLE_EQ(ev["salience"].get<double>(), 0.7);  // an empty salience is none given
  // The "source" a fact brings along, here "elsewhere", does not become its provenance.
  EXPECT_EQ(ev["provenance"]["source"], "agent-tool");
  // The fact's own scope "project" wins over the "user" given for the batch, so it is looked up in
  // the project's folder.
  const Json el = [&] {
    for (const entry_vault::Record& r :
         entry_vault::current_entries(entry_vault::load_entries(jp(entry_vault::project_memory_dir(root()))))) {
      if ((*r)["id"] == lint) return *r;
    }
    return Json();
  }();
  EXPECT_DOUBLE_EQ(el["salience"].get<double>(), 1.0);
  EXPECT_EQ(el["pinned"], true);

  // Stated again, every fact is a duplicate of what is stored.
  const Json again = remember_batch(engine, "w1", root(), ok, "user");
  EXPECT_EQ(again["added"], 0);
  // The two facts without text stay null here, as they duplicate nothing; the fourth is matched
  // although it lies in the project's folder.
  EXPECT_EQ(again["duplicate_of"], Json::array({nullptr, nullptr, vpn, lint, vpn}));

  for (const Json& none : {Json(nullptr), Json::array()}) {
    // With nothing to store, the reply leaves out "duplicate_of" and "note".
    EXPECT_EQ(remember_batch(engine, "w1", root(), none),
              Json({{"ok", true}, {"ids", Json::array()}, {"added", 0}, {"skipped", 0}}));
  }
  // A lone text or a lone map is not taken as a batch of one.
  EXPECT_THROW(remember_batch(engine, "w1", root(), "a text, not a list"), std::invalid_argument);
  EXPECT_THROW(remember_batch(engine, "w1", root(), Json{{"text", "a map"}}), std::invalid_argument);
  EXPECT_THROW(remember_batch(engine, "w1", root(), Json::array({Json::object(), "bare"})), std::invalid_argument);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
