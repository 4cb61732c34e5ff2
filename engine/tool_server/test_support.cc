/*
 * Sets up the state of the tool server's tests and loads golden texts for them.
 */
#include "engine/tool_server/test_support.h"

#include "engine/base/files.h"
#include "engine/testing/testing.h"

namespace tamberlow::tool_server::test {

void ToolServerTest::SetUp() {
  StateDirTest::SetUp();
  env.unset("TAMBERLOW_MEMORY_EXTRACTION");
}

std::string golden(const std::string& name) {
  auto text = base::read_file(std::string(TOOL_SERVER_TEST_DIR) + "/" + name);
  EXPECT_TRUE(text.has_value()) << "missing golden file " << name;
  // EXPECT_TRUE does not stop the test, so the caller still gets an empty string.
  return text.value_or("");
}

}  // namespace tamberlow::tool_server::test
