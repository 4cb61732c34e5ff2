/*
 * Checks which session ids are accepted, what a hook payload does to the process environment, and
 * which folders and marker files result on disk. The id rule depends on its argument alone and
 * runs as a plain test; the others use the fixture's env and root folder. Steps within a fixture
 * test build on each other: variables set or unset early decide what later calls return, so
 * reordering them changes what is being checked.
 */
#include "engine/hooks/_statedir/test_support.h"

#include <stdexcept>

namespace tamberlow::statedir::test {
namespace {

TEST(SessionIdRule, Acceptable) {
  // The 64 and 65 byte ids sit on either side of the length limit. The last case needs its
  // explicit length of 3: built from the bare literal, the string would end at the zero byte and
  // become "a", which is acceptable.
  const std::pair<OptStr, bool> cases[] = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"abc-DEF_1.2", true},
      {"...", true},
      {"", false},
      {std::nullopt, false},
      {"a b", false},
      {"a/b", false},
      {"a:b", false},
      {"é", false},
      {" abc", false},
      {"abc ", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [sid, ok] : cases) EXPECT_EQ(_ext_sid_ok(sid), ok) << sid.value_or("<absent>");
}

class AgentsTest : public StateDirTest {};

TEST_F(AgentsTest, ExternalSessionIdFromPayload) {
  // These fail at different stages: 0 and null are not truthy, true and 4.5 are neither string nor
  // integer, "has space" breaks the id rule, and the array and bare string are stopped for not
  // being objects.
  const std::pair<Json, OptStr> cases[] = {
      {Json{{"session_id", "abc-123"}}, "abc-123"},
      {Json{{"session_id", 42}}, "42"},
      {Json{{"session_id", 0}}, std::nullopt},
      {Json{{"session_id", nullptr}}, std::nullopt},
      {Json{{"session_id", true}}, std::nullopt},
      {Json{{"session_id", 4.5}}, std::nullopt},
      {Json{{"session_id", "has space"}}, std::nullopt},
      {Json{{"sessionId", "abc"}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json::array({"abc"}), std::nullopt},
      {Json("abc"), std::nullopt},
  };
  for (const auto& [payload, want] : cases) EXPECT_EQ(external_session_id(payload), want) << payload.dump();

  const Json payload{{"session_id", "s1"}};
  env.set("TAMBERLOW_WORKSPACE_ID", "ws");
  EXPECT_EQ(external_session_id(payload), "s1") << "one own-agent variable is not enough";
  env.set("TAMBERLOW_AGENT_ID", "ag");
  EXPECT_EQ(external_session_id(payload), std::nullopt);
  // With both own-agent variables still set, every call below would return nullopt for that reason
  // and the loop would prove nothing.
  env.unset("TAMBERLOW_AGENT_ID");
  for (const char* var : {"TAMBERLOW_SUBPROCESS", "TAMBERLOW_ADVISORY_BOARD_ADVISOR"}) {
    env.set(var, "1");
    EXPECT_EQ(external_session_id(payload), std::nullopt) << var;
    // An empty variable counts as unset. This also clears the way for the next round, which then
    // tests its variable alone.
    env.set(var, "");
    EXPECT_EQ(external_session_id(payload), "s1") << var;
  }
}

TEST_F(AgentsTest, NamespaceFromPayloadFixesTheProcessNamespace) {
  // Stands for a value from a parent process; the empty payload carries no id, so it must survive
  // the call.
  env.set("TAMBERLOW_EXT_SID", "inherited");
  EXPECT_EQ(ns_from_payload(Json::object()), "_global");
  EXPECT_STREQ(::getenv("TAMBERLOW_STATEDIR"), "_global");
  EXPECT_STREQ(::getenv("TAMBERLOW_EXT_SID"), "inherited");
  EXPECT_FALSE(exists(root())) << "creates nothing";

  // The first call fixed "_global" in the environment, and ns_key would keep returning it instead
  // of looking at the transcript path.
  env.unset("TAMBERLOW_STATEDIR");
  const Json first{{"transcript_path", "/t/proj-a/s.jsonl"}, {"cwd", "/w"}, {"session_id", "sid-1"}};
  EXPECT_EQ(ns_from_payload(first), "proj-a");
  EXPECT_STREQ(::getenv("TAMBERLOW_EXT_SID"), "sid-1");
  const Json other{{"transcript_path", "/t/proj-b/s.jsonl"}, {"session_id", "sid-2"}};
  EXPECT_EQ(ns_from_payload(other), "proj-a") << "the first key stays";
  EXPECT_STREQ(::getenv("TAMBERLOW_EXT_SID"), "sid-2");
  // ns_dir follows the fixed namespace too, so the proj-c path has no effect.
  EXPECT_EQ(ns_dir("/t/proj-c/s.jsonl"), in_root("proj-a"));

  // Unset again so that the final check can tell whether a throwing call wrote the variable.
  env.unset("TAMBERLOW_STATEDIR");
  EXPECT_THROW(ns_from_payload(Json::array()), std::invalid_argument);
  EXPECT_THROW(ns_from_payload(Json{{"cwd", 5}}), std::invalid_argument);
  EXPECT_EQ(::getenv("TAMBERLOW_STATEDIR"), nullptr) << "failed before setting anything";
}

TEST_F(AgentsTest, AgentFolders) {
  const std::string tp = "/t/proj/s.jsonl";
  // The space makes the id unacceptable, and no own-agent variables are set yet, so neither source
  // names a folder.
  EXPECT_EQ(agent_dir(tp, std::nullopt, "bad id"), std::nullopt);
  EXPECT_FALSE(exists(root())) << "no agent: not even the namespace folder";

  const auto ext = agent_dir(tp, std::nullopt, "sid-1");
  EXPECT_EQ(ext, in_root("proj/agents/ext__sid-1"));
  EXPECT_TRUE(std::filesystem::is_directory(*ext));

  env.set("TAMBERLOW_SUBPROCESS", "1");  // no external id, but the folder still applies
  EXPECT_EQ(agent_dir(tp, std::nullopt, "sid-2"), in_root("proj/agents/ext__sid-2"));

  env.set("TAMBERLOW_WORKSPACE_ID", "ws1");
  env.set("TAMBERLOW_AGENT_ID", "agent7");
  // The own agent's folder takes precedence over a valid session id, and the next call shows that
  // it needs no id at all.
  EXPECT_EQ(agent_dir(tp, std::nullopt, "sid-1"), in_root("proj/agents/ws1__agent7"));
  EXPECT_EQ(agent_dir(tp), in_root("proj/agents/ws1__agent7"));
}

TEST_F(AgentsTest, MarkersHoldOneAndAreIdempotent) {
  const std::string tp = "/t/proj/s.jsonl";
  clear_agent_working(tp, std::nullopt, "sid-1");  // makes the folders, deletes nothing
  const std::string folder = in_root("proj/agents/ext__sid-1");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  set_agent_permission(tp, std::nullopt, "sid-1");
  set_agent_permission(tp, std::nullopt, "sid-1");
  set_agent_working(tp, std::nullopt, "sid-1");
  EXPECT_EQ(slurp(folder + "/tamberlow-permission-pending"), "1");
  EXPECT_EQ(slurp(folder + "/claude-working"), "1");
  // The agent's marker is separate from the one claude_working names for the namespace, and
  // setting the first must not create the second.
  EXPECT_NE(claude_working(tp), folder + "/claude-working");
  EXPECT_FALSE(exists(claude_working(tp)));

  clear_agent_permission(tp, std::nullopt, "sid-1");
  clear_agent_working(tp, std::nullopt, "sid-1");
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  set_agent_working(tp, std::nullopt, "no good");  // no agent: nothing happens
  EXPECT_EQ(_agent_marker("m", tp, std::nullopt, "no good"), std::nullopt);
  // Absent and empty paths, and a file that does not exist, must all pass without an error.
  _touch(std::nullopt);
  _touch("");
  _rm(std::nullopt);
  _rm("");
  _rm(in_root("missing"));
  std::filesystem::create_directories(in_root("a/dir"));
  // Removing a marker must not take away a folder that happens to have that path.
  _rm(in_root("a/dir"));
  EXPECT_TRUE(std::filesystem::is_directory(in_root("a/dir")));
  // Neither parent folder exists yet, so this shows that _touch makes the whole way to the marker.
  _touch(in_root("deep/er/marker"));
  EXPECT_EQ(slurp(in_root("deep/er/marker")), "1");
}

}  // namespace
}  // namespace tamberlow::statedir::test
