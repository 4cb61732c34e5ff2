/*
 * Builds what the hook tests feed the prompt hook: transcript records, each dumped as one JSON
 * line, and environment maps for a run of the real program. The daemon environment starts from the
 * lengthened deadlines and adds the folders, socket and project to them. The data root belongs to
 * the process, so tests that share it must clear it between them.
 */
#include "engine/hooks/prompt_hook/test_env.h"

#include "engine/base/json_text.h"
#include "engine/hooks/prompt_hook/deadlines.h"
#include "engine/testing/testing.h"


namespace tamberlow::prompt_hook::test {

namespace {

// Before any test runs, so the first look at the data root sees it.
[[maybe_unused]] const bool kRootSet = (tamberlow::testing::process_data_root(), true);

}  // namespace

const std::string& data_root() { return tamberlow::testing::process_data_root(); }

void clear_data_root() { tamberlow::testing::reset_process_data_root(); }

Json text_block(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

Json tool_block() { return Json{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}; }

std::string assistant_line(const std::vector<Json>& blocks) {
  Json rec = {{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", blocks}}}};
  return base::dump_compact(rec) + "\n";
}

std::string user_line(const std::string& text) {
  // The explicit array keeps the single text block inside a list, the shape last_assistant_text
  // walks in assistant records.
  Json rec = {{"type", "user"}, {"message", {{"role", "user"}, {"content", Json::array({text_block(text)})}}}};
  return base::dump_compact(rec) + "\n";
}

std::map<std::string, std::string> patient_deadlines() {
  // Without the cast, to_string would print a floating-point cap with decimals.
  const std::string cap = std::to_string(static_cast<int>(STRETCHED_DEADLINE_CAP_SEC));
  return {{INPUT_DEADLINE_VAR, cap}, {EXCHANGE_DEADLINE_VAR, cap}};
}

std::map<std::string, std::string> daemon_hook_env(const std::string& home, const std::string& data_root,
                                                   const std::string& sock, const std::string& project) {
  std::map<std::string, std::string> env = patient_deadlines();
  // insert leaves a key already in the map unchanged, so a deadline set above would win over an
  // entry of the same name here.
  env.insert({{"HOME", home},
              {"TAMBERLOW_DATA_DIR", data_root},
              {"TAMBERLOW_MEMORY_SOCK", sock},
              {"CLAUDE_PROJECT_DIR", project}});
  return env;
}

base::RunResult run_hook(const std::map<std::string, std::string>& env, const std::string& input) {
  return tamberlow::testing::run_with_env({PROMPT_HOOK_BIN}, env, input);
}

}  // namespace tamberlow::prompt_hook::test
