/*
 * Checks the values that switch files and environment variables produce, including the fallbacks
 * for missing, unknown and malformed ones. Each test starts with the fixture's three variables
 * cleared, then changes files or variables and calls the switch functions again, because a change
 * must show at the next call.
 */
#include "engine/hooks/recall_daemon/common/switches.h"

#include "engine/hooks/recall_daemon/test_support.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

namespace tamberlow::recall_daemon {
namespace {

using testing::data_root;

class Switches : public testing::SwitchFilesTest {
 protected:
  // The base set-up runs first. Clearing the variables keeps the surrounding environment from
  // deciding a result: a set TAMBERLOW_EXTRACT_PARALLEL, for one, would override the power files.
  void SetUp() override {
    SwitchFilesTest::SetUp();
    env_.unset("TAMBERLOW_EXTRACT_PARALLEL");
    env_.unset("TAMBERLOW_MEMORY_CONTEXT");
    env_.unset("TAMBERLOW_MEMORY_DISABLED");
  }
  tamberlow::testing::EnvGuard env_;
};

TEST_F(Switches, PowerLevelReadsTheFileOfItsKind) {
  EXPECT_EQ(_power_level(), "balanced");  // no file
  EXPECT_EQ(_power_parallel(), 2);

  write_switch("memory-power", " FAST\n");
  EXPECT_EQ(_power_level(), "fast");
  EXPECT_EQ(_power_parallel("memory"), 4);
  EXPECT_EQ(_power_level("anything-else"), "fast");
  EXPECT_EQ(_power_level("backfill"), "balanced");  // reads only its own file

  write_switch("memory-power", "turbo");
  EXPECT_EQ(_power_level(), "balanced");
  EXPECT_EQ(_power_parallel(), 2);
  // An empty file reads as empty text, which names no level, so it ends at the default as "turbo"
  // does.
  write_switch("memory-power", "");
  EXPECT_EQ(_power_level(), "balanced");
  write_switch("memory-power", "fa\xffst");  // not UTF-8
  EXPECT_EQ(_power_level(), "balanced");
}

TEST_F(Switches, SpawnSlotsTakesTheLargerKind) {
  EXPECT_EQ(_spawn_slots(), 2);
  write_switch("memory-power", "quiet");
  write_switch("memory-backfill-power", "fast");
  EXPECT_EQ(_power_parallel("memory"), 1);
  EXPECT_EQ(_power_parallel("backfill"), 4);
  EXPECT_EQ(_spawn_slots(), 4);
}

TEST_F(Switches, ExtractParallelOverridesThePowerFiles) {
  // Every in-process test uses "1": the value is taken once per process.
  env_.set("TAMBERLOW_EXTRACT_PARALLEL", "1");
  // These files alone would give 4 for each kind, so a result of 1 can only come from the
  // variable.
  write_switch("memory-power", "fast");
  write_switch("memory-backfill-power", "fast");
  EXPECT_EQ(_power_parallel("memory"), 1);
  EXPECT_EQ(_power_parallel("backfill"), 1);
  EXPECT_EQ(_spawn_slots(), 1);
  env_.set("TAMBERLOW_EXTRACT_PARALLEL", "");  // empty counts as unset
  EXPECT_EQ(_power_parallel("memory"), 4);
}

TEST_F(Switches, ContextLevels) {
  EXPECT_EQ(_context_k("Rich "), 24);
  EXPECT_EQ(_context_k("huge"), 12);
  EXPECT_EQ(_context_k("compact"), 6);
  // A number other than zero is truthy, so it is taken as a level, matches none and gives TOPK; 0
  // is falsy and defers to the variable.
  EXPECT_EQ(_context_k(5), 12);
  EXPECT_EQ(_context_k(nullptr), 12);
  env_.set("TAMBERLOW_MEMORY_CONTEXT", "compact");
  EXPECT_EQ(_context_k(nullptr), 6);
  EXPECT_EQ(_context_k(""), 6);  // empty falls back like null
  EXPECT_EQ(_context_k(0), 6);
  EXPECT_EQ(_context_k("standard"), 12);
}

TEST_F(Switches, MemoryDisabled) {
  EXPECT_EQ(_statedir_root(), data_root());
  EXPECT_FALSE(_memory_disabled());
  env_.set("TAMBERLOW_MEMORY_DISABLED", "");
  EXPECT_FALSE(_memory_disabled());
  env_.set("TAMBERLOW_MEMORY_DISABLED", "0");
  EXPECT_TRUE(_memory_disabled());
  // Unset first, so that the folder alone decides the answer.
  env_.unset("TAMBERLOW_MEMORY_DISABLED");
  make_switch_dir("memory-disabled");  // a folder counts like a file
  EXPECT_TRUE(_memory_disabled());
}

}  // namespace
}  // namespace tamberlow::recall_daemon
