// Shared fixture of the tool server's tests: the state directory's test
// fixture (one data root per test process, emptied before every test, the
// variables it reads cleared) with the tool server's own variables cleared
// as well.
#pragma once

#include "engine/hooks/_statedir/test_support.h"

#include <string>

namespace tamberlow::tool_server::test {

class ToolServerTest : public statedir::test::StateDirTest {
 protected:
  void SetUp() override;
  // The process's data root; it does not exist when a test starts.
  static std::string data_root() { return root(); }
};

// Whole text of a golden file beside the tests; fails the test when missing.
std::string golden(const std::string& name);

}  // namespace tamberlow::tool_server::test
