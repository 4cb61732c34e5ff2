// Shared set-up of the host-wiring tests: the process's own data root (the
// state-directory services fix it at first use), a temporary HOME and a
// daemon socket path in a temporary folder, so no test touches the real
// user's files.
#pragma once

#include "engine/base/value.h"
#include "engine/hooks/_host_wiring/host_wiring.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tamberlow::host_wiring::test {

// The managed-block markers, for building the texts a test expects.
inline const std::string B{MD_BEGIN}, E{MD_END}, TB{TOML_BEGIN}, TE{TOML_END};

class WiringTest : public ::testing::Test {
 protected:
  // Empties the data root; HOME is tmp/home and the project tmp/project
  // (both made), TAMBERLOW_MEMORY_SOCK is tmp/memory.sock (nothing there).
  void SetUp() override;

  const std::string& home() const { return home_; }
  const std::string& project() const { return project_; }
  const std::string& sock() const { return sock_; }
  static const std::string& data_root();

  tamberlow::testing::TempDir tmp;
  tamberlow::testing::EnvGuard env;

 private:
  std::string home_;
  std::string project_;
  std::string sock_;
};

// One record as a line of a session log: compact JSON and a newline.
std::string line(const Json& record);
// Whole file, nullopt when it cannot be read.
std::optional<std::string> slurp(const std::string& path);
// Names in a folder ending in ".tmp" (left-over temporary files).
int tmp_files_in(const std::string& dir);

// Makes `dir` the working directory for its lifetime.
class InDir {
 public:
  explicit InDir(const std::string& dir);
  ~InDir();

 private:
  std::string old_;
};

}  // namespace tamberlow::host_wiring::test
