#include "engine/hooks/transcript_hook/test_env.h"

#include "engine/base/json_text.h"
#include "engine/testing/testing.h"

#include <cstdlib>
#include <filesystem>

namespace tamberlow::transcript_hook::test {

namespace {

struct ProcessRoot {
  tamberlow::testing::TempDir dir;
  std::string root = dir.file("data");
  ProcessRoot() {
    std::filesystem::create_directories(root);
    ::setenv("TAMBERLOW_DATA_DIR", root.c_str(), 1);
    ::unsetenv("TAMBERLOW_MEMORY_SOCK");
  }
};

ProcessRoot& process_root() {
  static ProcessRoot r;
  return r;
}

// Before any test runs, so the first look at the data root sees it.
[[maybe_unused]] const bool kRootSet = (process_root(), true);

}  // namespace

const std::string& data_root() { return process_root().root; }

void reset_data_root() {
  std::filesystem::remove_all(data_root());
  std::filesystem::create_directories(data_root());
}

std::string record_line(const Json& rec) { return base::dump_compact(rec) + "\n"; }

std::string user_line(const std::string& text) {
  return record_line({{"type", "user"},
                      {"message", {{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}});
}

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
  base::SpawnOptions opts;
  opts.env = env;
  opts.cwd = cwd;
  if (const char* path = std::getenv("PATH")) opts.env->emplace("PATH", path);
  std::vector<std::string> argv = wrapper;
  argv.push_back(TRANSCRIPT_HOOK_BIN);
  return base::run_capture(argv, std::chrono::milliseconds(20000), opts, input);
}

}  // namespace tamberlow::transcript_hook::test
