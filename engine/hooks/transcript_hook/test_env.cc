/*
 * Builds transcript lines for the capture hook tests and launches the built hook on them. The line
 * builders all go through record_line, so their results can be concatenated into a transcript,
 * while the data root functions pass on to the testing library's process-wide root.
 */
#include "engine/hooks/transcript_hook/test_env.h"

#include "engine/base/json_text.h"
#include "engine/testing/testing.h"


namespace tamberlow::transcript_hook::test {

namespace {

// Before any test runs, so the first look at the data root sees it.
[[maybe_unused]] const bool kRootSet = (tamberlow::testing::process_data_root(), true);

}  // namespace

const std::string& data_root() { return tamberlow::testing::process_data_root(); }

void reset_data_root() { tamberlow::testing::reset_process_data_root(); }

// JSON escapes a line break inside a string, so text of several lines still makes one record line.
std::string record_line(const Json& rec) { return base::dump_compact(rec) + "\n"; }

std::string user_line(const std::string& text) {
  return record_line({{"type", "user"},
                      {"message", {{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}});
}

// Each result carries the same tool_use_id, "t1", so the id cannot tell two of these lines apart.
std::string tool_result_line(const std::string& output) {
  Json block = {{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", output}};
  return record_line({{"type", "user"}, {"message", {{"role", "user"}, {"content", Json::array({block})}}}});
}

std::string assistant_line(const std::string& text) {
  return record_line(
      {{"type", "assistant"},
       {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}});
}

base::RunResult run_hook(const std::map<std::string, std::string>& env, const std::string& input,
                         const std::vector<std::string>& wrapper, const std::string& cwd) {
  std::vector<std::string> argv = wrapper;
  // Comes last, so a wrapper's words precede it; with an empty wrapper it is argv[0] itself.
  argv.push_back(TRANSCRIPT_HOOK_BIN);
  return tamberlow::testing::run_with_env(argv, env, input, cwd);
}

}  // namespace tamberlow::transcript_hook::test
