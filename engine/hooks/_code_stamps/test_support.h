// Shared pieces of this library's tests: a stand-in `git` on PATH that logs
// every run and hands it to the real program.
#pragma once

#include "engine/base/files.h"
#include "engine/base/process.h"
#include "engine/base/text.h"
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
                               "'\necho \"$*\" >> \"$LOG\"\n" + body;
    const std::string path = dir_.write("bin/git", script);
    ::chmod(path.c_str(), 0755);
    const char* old_path = std::getenv("PATH");
    env_.set("PATH", dir_.file("bin") + ":" + (old_path ? old_path : ""));
  }
  // The argument lists git was run with, one per run.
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

}  // namespace tamberlow::code_stamps::test
