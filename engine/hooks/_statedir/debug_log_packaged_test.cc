// Built with TAMBERLOW_PACKAGED: debug logging is off unless switched on.
#include "engine/hooks/_statedir/test_support.h"

namespace tamberlow::statedir::test {
namespace {

class PackagedDebugTest : public StateDirTest {
 protected:
  tamberlow::testing::TempDir tmp;
  std::string log = tmp.file("debug.log");
};

TEST_F(PackagedDebugTest, OffWithoutSwitchOrVariable) {
  for (const char* v : {"0", "true", " 1", "1 "}) {
    env.set("TAMBERLOW_DEBUG_LOGS", v);
    EXPECT_FALSE(debug_logging_enabled()) << v;
  }
  debug_append(log, "x");
  EXPECT_FALSE(exists(log));
  // A switch in a namespace folder is not the switch.
  std::filesystem::create_directories(in_root("proj"));
  std::ofstream(in_root("proj/.debug-logging")) << "";
  EXPECT_FALSE(debug_logging_enabled());
}

TEST_F(PackagedDebugTest, VariableOrSwitchInTheRootTurnsItOn) {
  env.set("TAMBERLOW_DEBUG_LOGS", "1");
  EXPECT_TRUE(debug_logging_enabled());
  env.unset("TAMBERLOW_DEBUG_LOGS");
  std::filesystem::create_directories(in_root(".debug-logging"));  // a folder counts too
  EXPECT_TRUE(debug_logging_enabled());
  debug_append(log, "x", 5);
  EXPECT_EQ(slurp(log), "x\n");
}

}  // namespace
}  // namespace tamberlow::statedir::test
