// Shared fixture of the state-directory tests: one data root per test
// process (the root is fixed on first use), emptied before every test, and
// an environment cleared of every variable the library reads.
#pragma once

#include "engine/hooks/_statedir/statedir.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tamberlow::statedir::test {

class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // The data root of this process; it does not exist when a test starts.
  static const std::string& root() { return TAMBERLOW_ROOT(); }
  static std::string in_root(const std::string& rel) { return root() + "/" + rel; }

  tamberlow::testing::EnvGuard env;
};

// A fake `ps` first on PATH that answers "-o ppid=,command= -p PID" from a
// table of (pid, ppid, command) rows and fails for any other pid.
class FakePs {
 public:
  struct Row {
    long long pid;
    long long ppid;
    std::string command;
  };
  FakePs(tamberlow::testing::EnvGuard& env, const std::vector<Row>& rows);
  // Number of times the fake was run.
  int calls() const;

 private:
  tamberlow::testing::TempDir dir_;
};

// Whole file text, "" when missing.
std::string slurp(const std::string& path);
bool exists(const std::string& path);

}  // namespace tamberlow::statedir::test
