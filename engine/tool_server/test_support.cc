#include "engine/tool_server/test_support.h"

#include "engine/base/files.h"
#include "engine/hooks/_statedir/statedir.h"

#include <filesystem>
#include <memory>

namespace tamberlow::tool_server::test {

namespace {

// Fixes the data root inside a temporary folder before any test runs, so no
// test reads or writes the real per-user root.
class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<tamberlow::testing::TempDir>();
    ::setenv("TAMBERLOW_DATA_DIR", (dir_->path() + "/data-root").c_str(), 1);
    (void)statedir::TAMBERLOW_ROOT();
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<tamberlow::testing::TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const kRootEnvironment =
    ::testing::AddGlobalTestEnvironment(new RootEnvironment);

const char* const kClearedVars[] = {"TAMBERLOW_MEMORY_SOCK", "TAMBERLOW_MEMORY_EXTRACTION", "CLAUDE_PROJECT_DIR",
                                    "TAMBERLOW_STATEDIR", "TAMBERLOW_WORKSPACE_ID"};

}  // namespace

void ToolServerTest::SetUp() {
  std::error_code ec;
  std::filesystem::remove_all(data_root(), ec);
  std::filesystem::create_directories(data_root(), ec);
  for (const char* name : kClearedVars) env.unset(name);
}

std::string ToolServerTest::data_root() { return statedir::TAMBERLOW_ROOT(); }

std::string golden(const std::string& name) {
  auto text = base::read_file(std::string(TOOL_SERVER_TEST_DIR) + "/" + name);
  EXPECT_TRUE(text.has_value()) << "missing golden file " << name;
  return text.value_or("");
}

}  // namespace tamberlow::tool_server::test
