// Test-only helpers shared by every module's tests.
#pragma once

#include "engine/base/process.h"
#include "engine/base/value.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::testing {

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  // A fresh folder under `parent` instead.
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file below the folder (creating parents) and returns its path.
  std::string write(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

// Sets or unsets environment variables for a scope and restores them after.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
  void remember(const std::string& name);
};

// A real git repository in a temporary folder (identity and default branch
// set locally so it works on a bare machine).
class GitRepo {
 public:
  GitRepo();
  const std::string& root() const { return dir_.path(); }
  std::string write(const std::string& rel, const std::string& content) const { return dir_.write(rel, content); }
  // git add -A && git commit -m msg; returns the new HEAD sha.
  std::string commit(const std::string& msg);
  // Runs git with the arguments in the repo; returns stdout (throws on failure).
  std::string git(const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
};

// Path of the stand-in model server program built beside the tests.
std::string model_server_bin();

// Path of a program or folder of the build, by the key its test names with
// tamberlow_test_paths() in CMake; aborts on an unknown key. The result lives
// as long as the process.
const char* build_path(const char* key);

// A data root of this test process's own: on the first call
// TAMBERLOW_DATA_DIR is pointed at a fresh, existing folder and
// TAMBERLOW_MEMORY_SOCK is unset, so the socket is looked for there. Call it
// before any test runs (from a static initialiser): the state-directory
// services fix the root at first use.
const std::string& process_data_root();
// Empties that folder again.
void reset_process_data_root();

// Runs `argv` with exactly `env` as its environment (PATH added) and `input`
// on standard input, in `cwd` ("" keeps ours), for at most 90 s.
base::RunResult run_with_env(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                             const std::string& input, const std::string& cwd = "");

// How many times `part` stands in `text`, no two of them overlapping.
std::size_t count_of(std::string_view text, std::string_view part);

// Polls `done` every 10 ms until it holds or `seconds` have passed; true
// when it came true. A test waits for the event it expects this way, with a
// generous cap, never for a fixed time.
bool wait_until(const std::function<bool()>& done, double seconds = 30.0);

// The records of a JSON Lines file in file order: blank and unreadable lines
// are skipped, a missing file gives none.
std::vector<base::Json> read_json_lines(const std::string& path);

// The names of the files directly in `dir` that end in ".tmp" (what an
// unfinished rewrite leaves), sorted; none for a missing folder.
std::vector<std::string> tmp_files(const std::string& dir);

// Every entry below `dir` as lstat sees it (owner, mode), with a file's
// bytes and a link's target: what a refused request must leave as it was.
std::map<std::string, std::string> tree_of(const std::string& dir);

// A wall clock tests can move by hand; installs itself into base's clock
// seam for its lifetime.
class FakeClock {
 public:
  explicit FakeClock(double start_unix);
  ~FakeClock();
  void advance(double seconds) { now_ += seconds; mono_ += seconds; }
  void set(double unix_seconds) { now_ = unix_seconds; }
  double now() const { return now_; }

 private:
  double now_;
  double mono_ = 1000.0;
};

}  // namespace tamberlow::testing
