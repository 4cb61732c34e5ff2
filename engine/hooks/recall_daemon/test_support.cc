#include "engine/hooks/recall_daemon/test_support.h"

#include "engine/base/files.h"
#include "engine/testing/testing.h"

#include <filesystem>

namespace tamberlow::recall_daemon::testing {

namespace {

constexpr const char* kSwitchNames[] = {"memory-power", "memory-backfill-power", "memory-disabled",
                                        "memory-extraction-mode"};

// Set before main runs, so the root is in place before any test. It is the
// process's one root, which the other test helpers of a program share.
[[maybe_unused]] const bool kRootSet = (tamberlow::testing::process_data_root(), true);

}  // namespace

const std::string& data_root() { return tamberlow::testing::process_data_root(); }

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
