/*
 * Puts environment variables and files in the data root into known states, then compares what the
 * switch readers and payload functions return with expected values. The switch tests share a
 * fixture that empties the data root and clears variables, and they set each file's state through
 * put(). Nothing is cached between calls, so one test can walk through many states, provided each
 * row sets or clears all that it depends on. The payload tests run without the fixture, and those
 * that read the environment prepare it themselves.
 */
#include "engine/hooks/prompt_hook/hook_switches.h"

#include "engine/base/files.h"
#include "engine/hooks/prompt_hook/test_env.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tamberlow::hook_switches {
namespace {

namespace fs = std::filesystem;
using prompt_hook::test::clear_data_root;
using prompt_hook::test::data_root;

// A switch file's state: absent, a folder, or a file with this content.
struct FileState {
  // content counts only for kFile; put() ignores it for the other two kinds.
  enum Kind { kAbsent, kFolder, kFile } kind = kAbsent;
  std::string content;
};
FileState absent() { return {}; }
FileState folder() { return {FileState::kFolder, ""}; }
FileState file(std::string content) { return {FileState::kFile, std::move(content)}; }

class HookSwitches : public ::testing::Test {
 protected:
  // A variable inherited from the shell running the tests would override the files, so those the
  // switch tests depend on are cleared first.
  void SetUp() override {
    clear_data_root();
    for (const char* v :
         {MEMORY_INJECT_VAR, MEMORY_EXTRACTION_VAR, MEMORY_SOCK_VAR, PROJECT_DIR_VAR, "TAMBERLOW_STATEDIR"}) {
      env_.unset(v);
    }
  }
  // Whatever the row before left at the path is removed first, since a folder there would block
  // writing a file; for kAbsent the removal is all there is to do. A failed ASSERT_TRUE returns
  // from put() only, and the calling test goes on.
  void put(const char* name, const FileState& st) {
    std::string path = data_root() + "/" + name;
    fs::remove_all(path);
    if (st.kind == FileState::kFolder) fs::create_directories(path);
    if (st.kind == FileState::kFile) {
      ASSERT_TRUE(base::atomic_write(path, st.content));
    }
  }
  tamberlow::testing::EnvGuard env_;
};

// " Rich\n" is trimmed to "Rich", then lowered to "rich". The i with diaeresis is valid UTF-8 but
// matches no accepted word, while "rich\xff" is already refused by the UTF-8 check. That literal
// is split because "c" is a hex digit and would be read into the \xaf escape.
TEST_F(HookSwitches, ContextSizeTable) {
  struct Case {
    FileState file;
    std::string want;
  } cases[] = {
      {file(" Rich\n"), "rich"},
      {file("compact"), "compact"},
      {file("\tSTANDARD  "), "standard"},
      {file("huge"), "standard"},
      {file(""), "standard"},
      {absent(), "standard"},
      {folder(), "standard"},
      {file("r\xc3\xaf"
            "ch"),
       "standard"},
      // Not text at all: the default, so the daemon is still asked.
      {file("rich\xff"), "standard"},
  };
  for (const Case& c : cases) {
    put(CONTEXT_SIZE_FILE, c.file);
    EXPECT_EQ(_context_size(), c.want) << "content: " << c.file.content;
  }
}

// A recognised word in the file beats the variable: "agent\n" gives "local" even with the variable
// at "off". Only an unrecognised, missing or unreadable file falls through to the variable, which
// comes back as it is, the empty string included.
TEST_F(HookSwitches, ExtractionModeTable) {
  struct Case {
    FileState file;
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {file("hybrid"), std::nullopt, "local"},
      {file("agent\n"), "off", "local"},
      {file(" off \n"), std::nullopt, "off"},
      {file("local"), "agent", "local"},
      // Case is not folded: "OFF" is not recognised and capture stays on.
      {file("OFF"), std::nullopt, "local"},
      {file("OFF"), "agent", "agent"},
      {absent(), "agent", "agent"},
      {absent(), "off", "off"},
      {absent(), "", ""},
      {absent(), std::nullopt, "local"},
      {folder(), "whatever", "whatever"},
  };
  for (const Case& c : cases) {
    put(EXTRACTION_MODE_FILE, c.file);
    // Unset and empty differ here: unset gives the default, empty gives "". Without the unset, the
    // first "OFF" row would still see "agent" from the row before it.
    if (c.env)
      env_.set(MEMORY_EXTRACTION_VAR, *c.env);
    else
      env_.unset(MEMORY_EXTRACTION_VAR);
    EXPECT_EQ(_extraction_mode(), c.want) << "content: " << c.file.content << " env: " << c.env.value_or("(unset)");
  }
}

// Either source is enough to disable injection, so "1" in the variable does not undo a file that
// is present. The variable is compared untrimmed, which is why " 0" leaves injection on.
TEST_F(HookSwitches, OnOffSwitches) {
  struct Case {
    std::optional<std::string> inject_env;
    FileState inject_off;
    bool want_inject_disabled;
  } cases[] = {
      {"0", absent(), true}, {std::nullopt, absent(), false}, {"false", absent(), false}, {"", absent(), false},
      {"1", file(""), true}, {std::nullopt, folder(), true},  {" 0", absent(), false},
  };
  for (const Case& c : cases) {
    if (c.inject_env)
      env_.set(MEMORY_INJECT_VAR, *c.inject_env);
    else
      env_.unset(MEMORY_INJECT_VAR);
    put(INJECT_OFF_FILE, c.inject_off);
    EXPECT_EQ(_inject_disabled(), c.want_inject_disabled) << "env: " << c.inject_env.value_or("(unset)");
  }

  // The first element spells out std::pair because the list's type is deduced from it; the bare
  // braces after it convert to that type.
  for (auto [value, off] : {std::pair{"0", true}, {"", false}, {"false", false}, {"1", false}}) {
    env_.set(MEMORY_AUTOCAPTURE_VAR, value);
    EXPECT_EQ(autocapture_off(), off) << value;
  }
  env_.unset(MEMORY_AUTOCAPTURE_VAR);
  EXPECT_FALSE(autocapture_off());

  EXPECT_FALSE(_memory_disabled());
  put(DISABLED_FILE, file(""));
  EXPECT_TRUE(_memory_disabled());
  put(DISABLED_FILE, folder());
  EXPECT_TRUE(_memory_disabled());
  // The daemon's own variable does not switch the hooks off.
  env_.set("TAMBERLOW_MEMORY_DISABLED", "1");
  put(DISABLED_FILE, absent());
  EXPECT_FALSE(_memory_disabled());
}

TEST_F(HookSwitches, SocketPath) {
  env_.set(MEMORY_SOCK_VAR, "/nowhere/at/all.sock");
  EXPECT_EQ(_memory_sock_path("/proj"), "/nowhere/at/all.sock");
  EXPECT_EQ(_sock("/proj"), "/nowhere/at/all.sock");

  env_.set(MEMORY_SOCK_VAR, "");
  // With the data root gone, the directory check below shows that asking for the path creates it.
  fs::remove_all(data_root());
  EXPECT_EQ(_memory_sock_path("/proj"), data_root() + "/memory.sock");
  EXPECT_TRUE(fs::is_directory(data_root()));  // made for the socket's sake
}

TEST_F(HookSwitches, UnavailableMarker) {
  // Fixes the name of the project's folder, so the marker's path can be written out below.
  env_.set("TAMBERLOW_STATEDIR", "proj-ns");
  const std::string marker = data_root() + "/proj-ns/memory-unavailable";

  _mark_unavailable("/proj", false);  // nothing there: nothing happens
  EXPECT_FALSE(fs::exists(marker));
  _mark_unavailable("/proj", true);
  _mark_unavailable("/proj", true);
  EXPECT_EQ(base::read_file(marker), "1");
  // marker_set() reads at most two bytes, here "st", which is not "1", so the marker is rewritten.
  // Opening with O_TRUNC matters: without it the file would end up as "1tale content".
  ASSERT_TRUE(base::atomic_write(marker, "stale content"));
  _mark_unavailable("/proj", true);
  EXPECT_EQ(base::read_file(marker), "1");
  _mark_unavailable("/proj", false);
  EXPECT_FALSE(fs::exists(marker));

  // A folder in the marker's place cannot be written or removed: ignored.
  fs::create_directories(marker);
  // Clearing calls unlinkat() without AT_REMOVEDIR, which does not remove a directory.
  _mark_unavailable("/proj", true);
  _mark_unavailable("/proj", false);
  EXPECT_TRUE(fs::is_directory(marker));
}

// Three checks lead to the empty object: invalid UTF-8 or a byte-order mark is refused before
// parsing, text after the first value makes the parser throw, and arrays, strings and null parse
// but are not objects.
TEST(HookPayload, ParseTable) {
  struct Case {
    std::string input;
    Json want;
  } cases[] = {
      {R"({"prompt": "hi", "cwd": "/p"})", Json{{"prompt", "hi"}, {"cwd", "/p"}}},
      {" \n{\"a\": 1}\n ", Json{{"a", 1}}},
      {"", Json::object()},
      {"not json", Json::object()},
      {R"({"a": 1} {"b": 2})", Json::object()},
      {R"({"a": 1} trailing)", Json::object()},
      {"[1, 2]", Json::object()},
      {"\"text\"", Json::object()},
      {"null", Json::object()},
      {"{\"prompt\": \"caf\xe9\"}", Json::object()},  // not UTF-8
      {"\xEF\xBB\xBF{\"a\": 1}", Json::object()},     // a byte-order mark is not JSON
  };
  for (const Case& c : cases) EXPECT_EQ(parse_payload(c.input), c.want) << c.input;
}

TEST(HookPayload, TextKeysAndProjectRoot) {
  Json payload = {{"prompt", 5}, {"user_prompt", "u"}, {"cwd", Json::array({"/x"})}, {"transcript_path", nullptr}};
  EXPECT_EQ(payload_text(payload, "prompt"), "");
  EXPECT_EQ(payload_text(payload, "user_prompt"), "u");
  EXPECT_EQ(payload_text(payload, "transcript_path"), "");
  EXPECT_EQ(payload_text(payload, "missing"), "");

  tamberlow::testing::EnvGuard env;
  env.set(PROJECT_DIR_VAR, "/from/env");
  EXPECT_EQ(project_root(Json{{"cwd", "/from/payload"}}), "/from/env");
  // Empty counts as unset, so the payload's "cwd" is next in line; it also keeps an inherited
  // value out of the checks that follow.
  env.set(PROJECT_DIR_VAR, "");
  EXPECT_EQ(project_root(Json{{"cwd", "/from/payload"}}), "/from/payload");
  // A "cwd" that is empty or not a string is no "cwd".
  EXPECT_EQ(project_root(Json{{"cwd", ""}}), fs::current_path().string());
  // This payload's "cwd" is an array, which payload_text() turns into "", so the working directory
  // is used.
  EXPECT_EQ(project_root(payload), fs::current_path().string());
}

TEST(HookPayload, EnvironmentReads) {
  tamberlow::testing::EnvGuard env;
  env.unset(WORKSPACE_ID_VAR);
  env.set(SKIP_MEMORY_VAR, "");
  env.set(SUBPROCESS_VAR, "0");
  EXPECT_EQ(workspace_id(), "");
  EXPECT_FALSE(skip_memory());
  EXPECT_TRUE(subprocess());  // any non-empty value, "0" too
  env.set(WORKSPACE_ID_VAR, "ws-7");
  EXPECT_EQ(workspace_id(), "ws-7");
}

}  // namespace
}  // namespace tamberlow::hook_switches
