#include "engine/hooks/_statedir/test_support.h"

#include "engine/base/files.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace tamberlow::statedir::test {

namespace {

// Fixes the data root before any test runs, so no test can ever touch the
// real per-user root. It is the process's one root, which the other test
// helpers of a program share: whichever part of a program asks first, all
// of them see the same folder.
class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    (void)tamberlow::testing::process_data_root();
    (void)TAMBERLOW_ROOT();
  }
};

[[maybe_unused]] ::testing::Environment* const kRootEnvironment =
    ::testing::AddGlobalTestEnvironment(new RootEnvironment);

const char* const kClearedVars[] = {
    "TAMBERLOW_STATEDIR",   "CLAUDE_PROJECT_DIR", "TAMBERLOW_MEMORY_SOCK",
    "TAMBERLOW_DEBUG_LOGS", "TAMBERLOW_WORKSPACE_ID", "TAMBERLOW_AGENT_ID",
    "TAMBERLOW_SUBPROCESS", "TAMBERLOW_ADVISORY_BOARD_ADVISOR", "TAMBERLOW_EXT_SID",
    "TERM_PROGRAM"};

}  // namespace

void StateDirTest::SetUp() {
  std::error_code ec;
  std::filesystem::remove_all(root(), ec);
  for (const char* name : kClearedVars) env.unset(name);
  std::vector<std::string> vscode;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.rfind("VSCODE_", 0) == 0) vscode.push_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& name : vscode) env.unset(name);
}

FakePs::FakePs(tamberlow::testing::EnvGuard& env, const std::vector<Row>& rows) {
  std::string table;
  for (const auto& r : rows) table += std::to_string(r.pid) + " " + std::to_string(r.ppid) + " " + r.command + "\n";
  const std::string table_path = dir_.write("table", table);
  const std::string calls_path = dir_.file("calls");
  const std::string script =
      "#!/bin/sh\n"
      "echo x >> '" + calls_path + "'\n"
      "[ \"$1 $2 $3\" = '-o ppid=,command= -p' ] || exit 2\n"
      "exec awk -v p=\"$4\" '$1 == p { $1 = \"\"; sub(/^ /, \"\"); print; found = 1 } "
      "END { exit !found }' '" + table_path + "'\n";
  const std::string ps = dir_.write("bin/ps", script);
  ::chmod(ps.c_str(), 0755);
  const char* path = ::getenv("PATH");
  env.set("PATH", dir_.file("bin") + ":" + (path ? path : "/usr/bin:/bin"));
}

int FakePs::calls() const {
  std::string text = slurp(dir_.file("calls"));
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

std::string slurp(const std::string& path) { return base::read_file(path).value_or(""); }

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace tamberlow::statedir::test
