// Shared set-up of the hook tests: one data root per test process (the
// state-directory services fix it at first use), transcript lines, and a
// runner for the real program.
#pragma once

#include "engine/base/process.h"
#include "engine/base/value.h"

#include <map>
#include <string>
#include <vector>

namespace tamberlow::prompt_hook::test {

using base::Json;

// The data root every in-process test of this binary sees; switch and marker
// files are cleared by clear_data_root().
const std::string& data_root();
void clear_data_root();

// Transcript records as the host writes them, one JSON line each with "\n".
Json text_block(const std::string& text);
Json tool_block();
std::string assistant_line(const std::vector<Json>& blocks);
std::string user_line(const std::string& text);

// The variables that lengthen the hook's deadlines for its input and for its
// exchange with the daemon to their cap (deadlines.h). A run whose test is
// not about those deadlines adds them, so a hook starved of processor time
// on a loaded machine cannot miss one.
std::map<std::string, std::string> patient_deadlines();

// The environment of a hook run against a real daemon child: the patient
// deadlines (a sanitized daemon on a loaded machine can take longer than the
// hook's 2 s to answer), HOME, the daemon's data root and socket, and the
// project the hook works for.
std::map<std::string, std::string> daemon_hook_env(const std::string& home, const std::string& data_root,
                                                   const std::string& sock, const std::string& project);

// Runs the built prompt_hook with exactly `env` as its environment (PATH
// added) and `input` on standard input.
base::RunResult run_hook(const std::map<std::string, std::string>& env, const std::string& input);

}  // namespace tamberlow::prompt_hook::test
