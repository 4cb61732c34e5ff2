#include "engine/hooks/prompt_hook/deadlines.h"

#include "engine/hooks/prompt_hook/hook_switches.h"
#include "engine/hooks/prompt_hook/prompt_hook.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tamberlow::prompt_hook {
namespace {

// A setting only lengthens a deadline, never past the cap; anything else
// leaves the product's.
TEST(HookDeadlines, OnlyLengthenedAndNeverPastTheCap) {
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    double want;
  } cases[] = {
      {std::nullopt, 2.0}, {"", 2.0},    {"30", 30.0},  {" 12.5 ", 12.5}, {"60", 60.0},  {"61", 60.0},
      {"1e9", 60.0},       {"2", 2.0},   {"0.5", 2.0},  {"0", 2.0},       {"-30", 2.0},  {"nan", 2.0},
      {"inf", 2.0},        {"ten", 2.0}, {"30s", 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    tamberlow::testing::EnvGuard env;
    if (c.value) {
      env.set(EXCHANGE_DEADLINE_VAR, *c.value);
    } else {
      env.unset(EXCHANGE_DEADLINE_VAR);
    }
    env.unset(INPUT_DEADLINE_VAR);
    EXPECT_EQ(exchange_deadline_sec(), c.want);
    EXPECT_EQ(input_deadline_sec(), hook_switches::STDIN_DEADLINE_SEC);  // each has its own variable
  }
  EXPECT_EQ(RETRIEVE_TIMEOUT, 2.0);
}

}  // namespace
}  // namespace tamberlow::prompt_hook
