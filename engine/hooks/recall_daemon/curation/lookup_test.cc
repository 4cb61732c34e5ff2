// Id look-up and the two listings, on entries written through the store.
#include "engine/base/files.h"
#include "engine/hooks/recall_daemon/test_store.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamberlow::recall_daemon::testing {
namespace {

using LookupTest = StoreTest;

std::vector<std::string> listed_ids(const Json& list) {
  std::vector<std::string> out;
  for (const Json& e : list) out.push_back(e["id"].get<std::string>());
  return out;
}

TEST_F(LookupTest, ResolvesExactIdsAndUniquePrefixesOfEightCharactersOrMore) {
  add("a", {{"id", "abcdef12-aaaa"}});
  add("b", {{"id", "abcdef12-bbbb"}});
  add("seven", {{"id", "short07"}});
  add("long", {{"id", "seven77-long"}});
  add("prefix holder", {{"id", "projpref-long"}});
  add("retired", {{"id", "oldoldol-1"}});
  ASSERT_TRUE(entry_vault::append_invalidation(jp(mem_dir()), "oldoldol-1"));
  add("twice", {{"id", "dupdupdu-1"}});
  add("twice again", {{"id", "dupdupdu-1"}});
  add("user side", {{"id", "projpref"}}, user_dir());
  add("user only", {{"id", "useronly-9"}}, user_dir());
  add("numeric", {{"id", "12345678-n"}});

  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {"abcdef12-aaaa", "abcdef12-aaaa"},
      {"  abcdef12-a \t", "abcdef12-aaaa"},  // trimmed, then a unique prefix
      {"abcdef12", std::nullopt},             // shared by two ids
      {"short07", "short07"},                 // a whole id shorter than 8
      {"seven77", std::nullopt},              // a unique prefix of 7
      {"ABCDEF12-A", std::nullopt},           // case-sensitive
      {"projpref", "projpref"},               // exact in the user directory beats a project prefix
      {"dupdupdu", "dupdupdu-1"},             // several records of one id
      {"oldoldol", "oldoldol-1"},             // retired versions count
      {"useronly", "useronly-9"},
      {12345678, "12345678-n"},               // any value is taken as its text
      {"missing-id", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [given, want] : cases) {
    EXPECT_EQ(engine.for_tests().curation._resolve_id(root(), "ws", given), want) << given.dump();
  }
  EXPECT_EQ(engine.for_tests().corpus._find_dir(root(), "ws", ""), std::nullopt);
  EXPECT_EQ(engine.for_tests().corpus._find_dir(root(), "ws", "projpref"), user_dir());
}

TEST_F(LookupTest, AnEmptyIdReadsNoLog) {
  // A log that cannot be read fails every look-up that reads it.
  ASSERT_TRUE(base::make_dirs(jp(mem_dir())));
  EXPECT_THROW(engine.for_tests().curation._resolve_id(root(), "ws", "anything"), std::system_error);
  for (const Json& empty : {Json(""), Json("  \n"), Json(nullptr), Json(false)}) {
    EXPECT_EQ(engine.for_tests().curation._resolve_id(root(), "ws", empty), std::nullopt) << empty.dump();
  }
}

TEST_F(LookupTest, ListsCurrentEntriesNewestFirstPerScope) {
  const std::string old_p = add("older project", {{"valid_from", "2025-01-01T00:00:00+00:00"}});
  const std::string undated = add("undated", {{"valid_from", ""}, {"created_at", nullptr}});
  const std::string new_p = add("newer project", {{"valid_from", "2025-03-01T00:00:00+00:00"}});
  const std::string by_created = add("created only", {{"valid_from", nullptr}, {"created_at", "2025-02-01T00:00:00+00:00"}});
  const std::string tie_p = add("tie project", {{"valid_from", "2025-02-01T00:00:00+00:00"}});
  const std::string gone = add("retired", {{"valid_from", "2025-04-01T00:00:00+00:00"}});
  ASSERT_TRUE(entry_vault::append_invalidation(jp(mem_dir()), gone));
  const std::string tie_u = add("tie user", {{"valid_from", "2025-02-01T00:00:00+00:00"}}, user_dir());

  // Of one time, the project's entries before the user's, and in each
  // directory the later saved first.
  const Json all = engine.list_entries("ws", root());
  EXPECT_EQ(listed_ids(all), (std::vector<std::string>{new_p, tie_p, by_created, tie_u, old_p, undated}));
  EXPECT_EQ(all[0]["_scope"], "project");
  EXPECT_EQ(all[3]["_scope"], "user");
  EXPECT_EQ(listed_ids(engine.list_entries("ws", root(), "")), listed_ids(all));

  EXPECT_EQ(listed_ids(engine.list_entries("ws", root(), "user")), (std::vector<std::string>{tie_u}));
  const std::vector<std::string> project_ids = {new_p, tie_p, by_created, old_p, undated};
  EXPECT_EQ(listed_ids(engine.list_entries("ws", root(), "project")), project_ids);
  // The channel scope shares the project directory.
  EXPECT_EQ(listed_ids(engine.list_entries("ws", root(), "channel")), project_ids);
  EXPECT_TRUE(engine.list_entries("ws", root(), "elsewhere").empty());

  const Json mem = engine.all_memory(root());
  EXPECT_EQ(listed_ids(mem), listed_ids(all));
  EXPECT_EQ(mem[0]["_source"], "project");
  EXPECT_EQ(mem[0]["_kind"], "project");
  EXPECT_EQ(mem[3]["_source"], "user");
  EXPECT_FALSE(mem[0].contains("_scope"));
}

TEST_F(LookupTest, AllMemoryOfARootWithoutAUserDirectory) {
  const std::string p = add("project only");
  std::filesystem::remove_all(user_dir());
  EXPECT_EQ(listed_ids(engine.all_memory(root())), (std::vector<std::string>{p}));
  tamberlow::testing::TempDir empty;
  EXPECT_TRUE(engine.all_memory(empty.path()).empty());
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
