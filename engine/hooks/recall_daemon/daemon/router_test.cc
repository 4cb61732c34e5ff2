/*
 * Checks how requests reach their ops: the names and order of the table, when a root is
 * registered, and what comes back for unknown, refused and failing ops. Apart from the table test,
 * each one builds its own engine and hands Json straight to route, with no socket between. Those
 * on the RouterTest fixture also write the memory-disabled switch, which turns the answers of
 * gated ops into a refusal.
 */
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/hooks/recall_daemon/daemon/router.h"

#include "engine/base/files.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/test_support.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon {
namespace {

using RouterTest = testing::SwitchFilesTest;

TEST(OpTable, HoldsTheThirtyThreeOpsInRoutingOrder) {
  const std::vector<std::string_view> want = {
      "ping",    "shutdown", "retrieve", "ask",           "upsert",   "extract", "sessions", "backfill",
      "backfill_pause", "consolidate", "rebuild", "all", "stats",    "deep_recall", "list",  "search",
      "briefing", "get",     "revise",   "recap",         "ingest_events", "events", "timeline", "file_brief",
      "history", "file_at",  "related",  "feedback",      "remember", "pin",     "forget",   "erase",
      "edit_core"};
  std::vector<std::string_view> got;
  for (const OpEntry& e : op_table()) got.push_back(e.name);
  // The vectors are compared whole, so an op added, dropped or moved in the table fails here until
  // the list above follows.
  EXPECT_EQ(got, want);
}

// A root that names no project folder is never registered: an op is refused
// for it, an unknown op still answers as one.
TEST_F(RouterTest, RegistersTextRootsOfEveryRequestBeforeAnythingElse) {
  MemoryEngine engine;
  tamberlow::testing::TempDir dirs;
  const std::string a = dirs.file("a"), b = dirs.file("b"), c = dirs.file("c"), missing = dirs.file("missing");
  for (const std::string& d : {a, b, c}) ASSERT_TRUE(base::make_dirs(d));
  write_switch("memory-disabled", "");
  route(engine, Json{{"op", "nope"}, {"root", a}});       // unknown op
  route(engine, Json{{"op", "retrieve"}, {"root", b}});   // refused by the gate
  route(engine, Json{{"op", "ping"}, {"root", ""}});      // empty: not a root
  route(engine, Json{{"op", "ping"}, {"root", 5}});       // not text: not a root
  route(engine, Json{{"root", c}});                       // no op at all
  EXPECT_EQ(route(engine, Json{{"op", "nope"}, {"root", missing}}), Json({{"error", "unknown op: nope"}}));
  EXPECT_THROW(route(engine, Json{{"op", "list"}, {"root", missing}}), std::invalid_argument);
  // Of the seven requests three leave a root: a came with an unknown op, b with a refused one, c
  // with none, so registering must not wait for the op to be found or allowed.
  EXPECT_EQ(engine.for_tests().state._seen_roots.snapshot(), (std::set<std::string>{a, b, c}));
}

// Names match exactly, case and spaces included. An op that is not text is spelled as Python
// prints it: null as None, true as True, an array with single quotes.
TEST(Router, AnswersOpsOutsideTheTableByTheirTextForm) {
  MemoryEngine engine;
  struct Case {
    Json req;
    std::string want;
  } cases[] = {
      {Json::object(), "unknown op: None"},
      {nullptr, "unknown op: None"},
      {Json{{"op", nullptr}}, "unknown op: None"},
      {Json{{"op", "Ping"}}, "unknown op: Ping"},
      {Json{{"op", " ping"}}, "unknown op:  ping"},
      {Json{{"op", 1.5}}, "unknown op: 1.5"},
      {Json{{"op", true}}, "unknown op: True"},
      {Json{{"op", Json::array({"ping"})}}, "unknown op: ['ping']"},
  };
  for (const Case& c : cases) EXPECT_EQ(route(engine, c.req), Json({{"error", c.want}})) << c.req.dump();
}

TEST_F(RouterTest, DisabledSwitchRefusesOnlyTheGatedOps) {
  MemoryEngine engine;
  const Json refused = {{"error", "memory-disabled"}, {"paused", true}, {"block", ""}, {"entries", Json::array()}};
  // An op that fails for want of its arguments answers as the connection
  // handler would: not with the refusal.
  auto answer = [&](std::string_view op) {
    try {
      return route(engine, Json{{"op", op}});
    } catch (const std::exception& e) {
      return Json{{"error", e.what()}};
    }
  };
  for (const OpEntry& e : op_table()) {
    if (e.name == "shutdown") continue;
    // Without this pass, an op that gave the refusal even with the switch off could go unnoticed
    // in the next loop.
    EXPECT_NE(answer(e.name), refused) << e.name;
  }
  write_switch("memory-disabled", "");
  for (const OpEntry& e : op_table()) {
    if (e.name == "shutdown") continue;
    // Compares two booleans, so a gated op that still runs fails as surely as an ungated one that
    // is refused.
    EXPECT_EQ(answer(e.name) == refused, e.gated) << e.name;
  }
  // "ping" keeps answering and reports the switch.
  EXPECT_EQ(route(engine, Json{{"op", "ping"}})["status"]["disabled"], true);
}

TEST(Router, ShutdownWithoutAShutdownFunctionOnlyAnswers) {
  MemoryEngine engine;
  // A function set here could end the test process, as the one the serving daemon sets does, so
  // the test stops before routing the op.
  ASSERT_FALSE(kGracefulExit);
  EXPECT_EQ(route(engine, Json{{"op", "shutdown"}}), Json({{"ok", true}, {"shutdown", true}}));
}

}  // namespace
}  // namespace tamberlow::recall_daemon
