// Shared fixture of the entry-store tests: the process's data root lies in
// a temporary folder (it is fixed at first use), and each test gets a fresh
// project root of its own.
#pragma once

#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlow::entry_vault::test {

// The data root every test of this process sees.
const std::string& test_data_root();

class StoreTest : public ::testing::Test {
 protected:
  const std::string& root() const { return project_.path(); }
  std::string dir() const { return scope_dir(root(), "ws1", "channel"); }
  std::string jp() const { return jsonl_path(dir()); }

  // The log's lines as written.
  std::vector<std::string> lines(const std::string& path) const;
  // The loaded version of `id` (fails the test when missing).
  Json version(const Records& records, const std::string& id) const;

 private:
  tamberlow::testing::TempDir project_;
};

}  // namespace tamberlow::entry_vault::test
