// The entry record over real logs in a temporary folder.
#include "engine/hooks/_recall_ops/fake_engine.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamberlow::recall_ops::testing {
namespace {

const Json kUnknown = {{"error", "unknown id"}};

std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item["id"].get<std::string>());
  return out;
}

TEST(EntryRecord, AChainOfVersionsListsTheEightNearestAndNamesTheSuccessor) {
  FakeEngine engine;
  // v0 <- v1 <- ... <- v12: each version supersedes the one before.
  std::vector<std::string> v = {engine.add("version 0")};
  for (int i = 1; i <= 12; ++i) {
    v.push_back(engine.add("version " + std::to_string(i), {{"supersedes", v.back()}}));
  }
  const Json latest = get_entry(engine, "w", "/p", v[12]);
  ASSERT_FALSE(latest.contains("error")) << latest.dump();
  std::vector<std::string> keys;
  for (const auto& [k, _] : latest.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"entry", "supersedes_history", "superseded_by", "related"}));
  EXPECT_EQ(latest["entry"]["text"], "version 12");
  EXPECT_FALSE(latest["entry"].contains("_uses_recent"));
  EXPECT_EQ(ids_of(latest["supersedes_history"]),
            (std::vector<std::string>{v[11], v[10], v[9], v[8], v[7], v[6], v[5], v[4]}));
  const Json& item = latest["supersedes_history"][0];
  std::vector<std::string> item_keys;
  for (const auto& [k, _] : item.items()) item_keys.push_back(k);
  EXPECT_EQ(item_keys, (std::vector<std::string>{"id", "text", "valid_from", "valid_to"}));
  EXPECT_EQ(item["text"], "version 11");
  EXPECT_TRUE(item["valid_to"].is_string() && !item["valid_to"].get<std::string>().empty()) << item.dump();
  EXPECT_EQ(latest["superseded_by"], nullptr);

  // A retired version answers like a current one and names its successor.
  const Json old = get_entry(engine, "w", "/p", v[3]);
  EXPECT_EQ(old["entry"]["text"], "version 3");
  EXPECT_EQ(old["superseded_by"], v[4]);
  EXPECT_EQ(ids_of(old["supersedes_history"]), (std::vector<std::string>{v[2], v[1], v[0]}));
}

TEST(EntryRecord, HistoryStopsAtCyclesAndMissingLinksAndTheFirstSuccessorWins) {
  FakeEngine engine;
  engine.add("a", {{"id", "aaaaaaaa-1"}, {"supersedes", "bbbbbbbb-1"}});
  engine.add("b", {{"id", "bbbbbbbb-1"}, {"supersedes", "aaaaaaaa-1"}});
  engine.add("c", {{"id", "cccccccc-1"}, {"supersedes", "not-in-this-log"}});
  engine.add("d1", {{"id", "dddddddd-1"}, {"supersedes", "cccccccc-1"}});
  engine.add("d2", {{"id", "dddddddd-2"}, {"supersedes", "cccccccc-1"}});

  const Json a = get_entry(engine, "w", "/p", "aaaaaaaa-1");
  EXPECT_EQ(ids_of(a["supersedes_history"]), (std::vector<std::string>{"bbbbbbbb-1"}));
  EXPECT_EQ(a["superseded_by"], "bbbbbbbb-1");
  const Json c = get_entry(engine, "w", "/p", "cccccccc-1");
  EXPECT_EQ(c["supersedes_history"], Json::array());
  EXPECT_EQ(c["superseded_by"], "dddddddd-1");
  // A key an earlier version lacks is null.
  engine.add("e", {{"id", "eeeeeeee-1"}, {"supersedes", "ffffffff-1"}});
  engine.append({{"id", "ffffffff-1"}, {"text", "bare"}});
  EXPECT_EQ(get_entry(engine, "w", "/p", "eeeeeeee-1")["supersedes_history"],
            Json::array({{{"id", "ffffffff-1"}, {"text", "bare"}, {"valid_from", nullptr}, {"valid_to", nullptr}}}));
}

TEST(EntryRecord, CoUsedEntriesAreSummedRankedAndOnlyCurrentUnpinnedOnesListed) {
  FakeEngine engine;
  const std::string id = engine.add("the entry");
  const std::string first = engine.add("first partner");
  const std::string second = engine.add("second partner");
  const std::string third = engine.add("third partner");
  const std::string fourth = engine.add("fourth partner");
  const std::string assoc = entry_vault::assoc_path(engine.dir());
  // first: 2 + 2 in both orders; second: 3; third and fourth: 1 each,
  // third counted first.
  for (int i = 0; i < 2; ++i) entry_vault::append_assoc(assoc, {id, first});
  for (int i = 0; i < 2; ++i) entry_vault::append_assoc(assoc, {first, id});
  for (int i = 0; i < 3; ++i) entry_vault::append_assoc(assoc, {second, id});
  entry_vault::append_assoc(assoc, {third, "someone-else", id});
  entry_vault::append_assoc(assoc, {id, fourth});
  entry_vault::append_assoc(assoc, {second, third});

  const Json all = get_entry(engine, "w", "/p", id)["related"];
  EXPECT_EQ(all, Json::array({{{"id", first}, {"text", "first partner"}},
                              {{"id", second}, {"text", "second partner"}},
                              {{"id", third}, {"text", "third partner"}}}));
  // A retired second partner is dropped, not replaced by the fourth.
  entry_vault::append_invalidation(engine.log_path(), second);
  EXPECT_EQ(ids_of(get_entry(engine, "w", "/p", id)["related"]), (std::vector<std::string>{first, third}));
  // A pinned partner is no partner: the three are taken from the others.
  // With fourth at 3, the three are first, second and fourth; with first
  // pinned, second, fourth and third.
  for (int i = 0; i < 2; ++i) entry_vault::append_assoc(assoc, {id, fourth});
  EXPECT_EQ(ids_of(get_entry(engine, "w", "/p", id)["related"]), (std::vector<std::string>{first, fourth}));
  entry_vault::append_pin(engine.log_path(), first, true);
  EXPECT_EQ(ids_of(get_entry(engine, "w", "/p", id)["related"]), (std::vector<std::string>{fourth, third}));

  // A co-use file that cannot be read leaves "related" empty.
  std::filesystem::remove(assoc);
  std::filesystem::create_directory(assoc);
  const Json unreadable = get_entry(engine, "w", "/p", id);
  EXPECT_EQ(unreadable["related"], Json::array());
  EXPECT_EQ(unreadable["entry"]["id"], id);
}

TEST(EntryRecord, UnknownIds) {
  FakeEngine engine;
  const std::string id = engine.add("some entry");
  for (const Json& bad : {Json(""), Json("no-such-id"), Json(nullptr)}) {
    EXPECT_EQ(get_entry(engine, "w", "/p", bad), kUnknown) << bad.dump();
  }
  // The prefix the engine resolves is answered with the full record.
  EXPECT_EQ(get_entry(engine, "w", "/p", id.substr(0, 8))["entry"]["id"], id);
}

}  // namespace
}  // namespace tamberlow::recall_ops::testing
