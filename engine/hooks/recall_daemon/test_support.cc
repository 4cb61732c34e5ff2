#include "engine/hooks/recall_daemon/test_support.h"

#include "engine/base/files.h"
#include "engine/testing/testing.h"

#include <cstdlib>
#include <filesystem>

namespace tamberlow::recall_daemon::testing {

namespace {

constexpr const char* kSwitchNames[] = {"memory-power", "memory-backfill-power", "memory-disabled",
                                        "memory-extraction-mode"};

struct DataRootEnvironment : ::testing::Environment {
  tamberlow::testing::TempDir dir;
  void SetUp() override { ::setenv("TAMBERLOW_DATA_DIR", dir.path().c_str(), 1); }
};

DataRootEnvironment* environment() {
  static DataRootEnvironment* env = [] {
    auto* e = new DataRootEnvironment;
    ::testing::AddGlobalTestEnvironment(e);  // gtest owns it from here
    return e;
  }();
  return env;
}

// Registered before main runs, so the root is in place before any test.
[[maybe_unused]] const bool kRegistered = (environment(), true);

}  // namespace

const std::string& data_root() { return environment()->dir.path(); }

void SwitchFilesTest::write_switch(const std::string& name, const std::string& content) const {
  ASSERT_TRUE(base::atomic_write(data_root() + "/" + name, content));
}

void SwitchFilesTest::make_switch_dir(const std::string& name) const {
  ASSERT_TRUE(base::make_dirs(data_root() + "/" + name));
}

void SwitchFilesTest::remove_switch(const std::string& name) {
  std::error_code ec;
  std::filesystem::remove_all(data_root() + "/" + name, ec);
}

void SwitchFilesTest::clear() {
  for (const char* name : kSwitchNames) remove_switch(name);
}

}  // namespace tamberlow::recall_daemon::testing
