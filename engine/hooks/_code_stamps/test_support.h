// Shared pieces of this library's tests (and its benchmark): a stand-in
// `git` on PATH that logs every run, and entries read back from the store.
#pragma once

#include "engine/base/files.h"
#include "engine/base/process.h"
#include "engine/base/text.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <sys/stat.h>

#include <string>

namespace tamberlow::code_stamps::test {

// Puts a script named "git" first on PATH for the fixture's lifetime.
class GitOnPath {
 public:
  // `body` is the script after the "#!/bin/sh" line; "$LOG" and "$REAL" name
  // the run log and the real git.
  explicit GitOnPath(const std::string& body = "exec \"$REAL\" \"$@\"\n") {
    const std::string real = base::which("git");
    const std::string script = "#!/bin/sh\nLOG='" + dir_.file("runs.log") + "'\nREAL='" + real +
                               "'\necho \"in $(pwd -P): $*\" >> \"$LOG\"\n" + body;
    const std::string path = dir_.write("bin/git", script);
    ::chmod(path.c_str(), 0755);
    const char* old_path = std::getenv("PATH");
    env_.set("PATH", dir_.file("bin") + ":" + (old_path ? old_path : ""));
  }
  // Each run's working folder (its real path) and arguments, one per run:
  // "in /real/folder: rev-parse --short HEAD".
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    for (std::string& line : base::split_lf(base::read_file(dir_.file("runs.log")).value_or(""))) {
      if (!line.empty()) out.push_back(std::move(line));
    }
    return out;
  }

 private:
  testing::TempDir dir_;
  testing::EnvGuard env_;
};

// The current entry `id` as the store reads it back from the entries log
// now; null when there is none.
inline base::Json stored(const std::string& jp, const std::string& id) {
  for (const entry_vault::Record& r : entry_vault::current_entries(entry_vault::load_entries(jp))) {
    if (base::get_str(*r, "id") == id) return *r;
  }
  return nullptr;
}

}  // namespace tamberlow::code_stamps::test
