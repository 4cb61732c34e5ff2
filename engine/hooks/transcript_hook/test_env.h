// Set-up shared by the capture hook tests: the data root the in-process
// tests see (the state-directory services fix it at first use), transcript
// records as the host writes them, and a runner for the built program.
#pragma once

#include "engine/base/process.h"
#include "engine/base/value.h"

#include <map>
#include <string>
#include <vector>

namespace tamberlow::transcript_hook::test {

using base::Json;

// This test process's data root; reset_data_root() empties it.
const std::string& data_root();
void reset_data_root();

// One transcript line with its "\n".
std::string record_line(const Json& rec);
// A user record whose content is one text block.
std::string user_line(const std::string& text);
// A user record that only carries a tool result.
std::string tool_result_line(const std::string& output);
std::string assistant_line(const std::string& text);

// Runs the built transcript_hook with exactly `env` (PATH added) and `input`
// on standard input, in `cwd` ("" keeps ours); `wrapper` goes before the
// program on the command line.
base::RunResult run_hook(const std::map<std::string, std::string>& env, const std::string& input,
                         const std::vector<std::string>& wrapper = {}, const std::string& cwd = "");

}  // namespace tamberlow::transcript_hook::test
