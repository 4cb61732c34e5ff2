#include "engine/hooks/prompt_hook/test_env.h"

#include "engine/base/json_text.h"
#include "engine/testing/testing.h"

#include <cstdlib>
#include <filesystem>

namespace tamberlow::prompt_hook::test {

namespace {

struct FixedRoot {
  tamberlow::testing::TempDir dir;
  std::string root = dir.file("data");
  FixedRoot() {
    std::filesystem::create_directories(root);
    ::setenv("TAMBERLOW_DATA_DIR", root.c_str(), 1);
  }
};

FixedRoot& fixed_root() {
  static FixedRoot r;
  return r;
}

// Set before any test runs, so the first use of the data root sees it.
[[maybe_unused]] const bool kRootFixed = (fixed_root(), true);

}  // namespace

const std::string& data_root() { return fixed_root().root; }

void clear_data_root() {
  std::filesystem::remove_all(data_root());
  std::filesystem::create_directories(data_root());
}

Json text_block(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

Json tool_block() { return Json{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}; }

std::string assistant_line(const std::vector<Json>& blocks) {
  Json rec = {{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", blocks}}}};
  return base::dump_compact(rec) + "\n";
}

std::string user_line(const std::string& text) {
  Json rec = {{"type", "user"}, {"message", {{"role", "user"}, {"content", Json::array({text_block(text)})}}}};
  return base::dump_compact(rec) + "\n";
}

base::RunResult run_hook(const std::map<std::string, std::string>& env, const std::string& input) {
  base::SpawnOptions opts;
  opts.env = env;
  if (const char* path = std::getenv("PATH")) opts.env->emplace("PATH", path);
  return base::run_capture({PROMPT_HOOK_BIN}, std::chrono::milliseconds(20000), opts, input);
}

}  // namespace tamberlow::prompt_hook::test
