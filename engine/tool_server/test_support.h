// Shared fixture of the tool server's tests: one data root per test process
// (the state directory fixes it on first use) and an environment cleared of
// the variables the tool server reads.
#pragma once

#include "engine/base/value.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <string>

namespace tamberlow::tool_server::test {

class ToolServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // The process's data root, emptied before every test.
  static std::string data_root();

  tamberlow::testing::EnvGuard env;
};

// Whole file text; fails the test when the file cannot be read.
std::string golden(const std::string& name);

}  // namespace tamberlow::tool_server::test
