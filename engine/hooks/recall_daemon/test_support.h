// Test fixture: a private data root for the whole test program, fixed before
// the first test runs (statedir's TAMBERLOW_ROOT is taken once per process),
// and switch files that each test writes and that are removed after it.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tamberlow::recall_daemon::testing {

// The data root every test of this program sees (TAMBERLOW_DATA_DIR).
const std::string& data_root();

// Removes every switch file and folder the tests use from the data root
// before and after each test.
class SwitchFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // Writes `name` in the data root with `content`.
  void write_switch(const std::string& name, const std::string& content) const;
  // Makes a folder `name` in the data root.
  void make_switch_dir(const std::string& name) const;
  // Removes `name` (file or folder) from the data root.
  static void remove_switch(const std::string& name);

 private:
  static void clear();
};

}  // namespace tamberlow::recall_daemon::testing
