/*
 * Pins the stored form of a ledger line, the mapping from tool names to kinds, and the reach of
 * the test-run and scaffold patterns. The pattern tests pair texts that must match with near
 * misses that must not, so a loosened or tightened expression fails on a named example. No ledger
 * file is read or written here.
 */
#include "engine/hooks/_event_journal/record.h"

#include <gtest/gtest.h>

namespace tamberlow::event_journal {
namespace {

using base::Json;

TEST(Record, LedgerPathAndLine) {
  EXPECT_EQ(ledger_path("/m/dir"), "/m/dir/ledger.jsonl");
  // A trailing slash on the directory must not give a double slash.
  EXPECT_EQ(ledger_path("/m/dir/"), "/m/dir/ledger.jsonl");

  LedgerEvent ev = Json::object();
  ev["ev"] = "command";
  ev["at"] = "2025-06-01T10:20:30";
  ev["tool"] = "Bash";
  ev["ok"] = nullptr;
  ev["tid"] = "t1";
  // Mixes characters JSON has to escape (quote, tab, backslash) with é and U+2028, which must
  // reach the line unescaped.
  ev["cmd"] = "echo \"café\"\u2028\t\\";
  EXPECT_EQ(ledger_line(ev),
            "{\"ev\": \"command\", \"at\": \"2025-06-01T10:20:30\", \"tool\": \"Bash\", \"ok\": null, "
            "\"tid\": \"t1\", \"cmd\": \"echo \\\"café\\\"\u2028\\t\\\\\"}\n");
}

struct ClassifyCase {
  std::string name;
  Json input;
  std::string kind;
  std::string path;
  std::optional<std::string> cmd;
};

TEST(Record, Classify) {
  // Longer than the 120 code points kept for a description, so the Task case shows the cut.
  const std::string long_desc(300, 'd');
  // Tool names are compared with case, so "edit" is a plain "tool". Bash ignores a "file_path",
  // prints the number 42 as text and keeps an empty command as "". Glob prefers "query" to
  // "pattern", and WebFetch has neither, so its url and prompt are not recorded.
  const ClassifyCase cases[] = {
      {"Write", {{"file_path", "/p/a.py"}, {"content", "x"}}, "file_create", "/p/a.py", std::nullopt},
      {"Edit", {{"file_path", "/p/a.py"}}, "file_edit", "/p/a.py", std::nullopt},
      {"MultiEdit", {{"file_path", "/p/a.py"}, {"edits", Json::array()}}, "file_edit", "/p/a.py", std::nullopt},
      {"NotebookEdit", {{"notebook_path", "/p/n.ipynb"}}, "file_edit", "/p/n.ipynb", std::nullopt},
      {"Read", {{"file_path", ""}, {"path", "/p/b"}}, "file_view", "/p/b", std::nullopt},
      {"Bash", {{"command", "pytest -x tests"}}, "test_run", "", "pytest -x tests"},
      {"Bash", {{"command", "make test"}, {"file_path", "/p"}}, "command", "", "make test"},
      {"Bash", Json::object(), "command", "", ""},
      {"Bash", {{"command", 42}}, "command", "", "42"},
      {"Grep", {{"pattern", "foo"}, {"path", "/repo/src"}}, "inspect", "/repo/src", "foo"},
      {"Glob", {{"query", "q"}, {"pattern", "p"}}, "inspect", "", "q"},
      {"WebFetch", {{"url", "https://x"}, {"prompt", "y"}}, "inspect", "", std::nullopt},
      {"LS", {{"pattern", std::string(150, 'x')}}, "inspect", "", std::string(120, 'x')},
      {"mcp__fs__read_file", {{"path", "/p/a"}}, "mcp_call", "", std::nullopt},
      {"Task", {{"description", long_desc}}, "subagent", "", long_desc.substr(0, 120)},
      {"Agent", Json::object(), "subagent", "", std::nullopt},
      {"TodoWrite", {{"path", "/p/t"}}, "tool", "/p/t", std::nullopt},
      {"?", Json::object(), "tool", "", std::nullopt},
      {"edit", {{"file_path", "/p/a"}}, "tool", "/p/a", std::nullopt},
      {"think", Json::object(), "tool", "", std::nullopt},
  };
  for (const ClassifyCase& c : cases) {
    const Classified got = _classify(c.name, c.input);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.path, c.path) << c.name;
    EXPECT_EQ(got.cmd, c.cmd) << c.name;
  }
}

TEST(Record, TestishCommands) {
  for (const char* cmd : {"pytest -x tests", "uv run pytest", "npm test", "npx jest --watch", "python3 -m unittest",
                          "go test ./...", "cargo test", "tox", "python runtests.py", "python3 mytest.py",
                          "npx vitest run"}) {
    EXPECT_TRUE(kTestishRe.contains(cmd)) << cmd;
  }
  // Near misses: "npm run test" has a word between npm and test, "toxic" and "pytests" run on past
  // the runner's name, and PYTEST differs in case.
  for (const char* cmd : {"npm run test", "make test", "toxic", "pytests", "PYTEST", "python test_foo.py",
                          "python run_tests.py"}) {
    EXPECT_FALSE(kTestishRe.contains(cmd)) << cmd;
  }
}

TEST(Record, ScaffoldPathsAndContents) {
  for (const char* p : {"./scratch_test.py", "./src/Debug_utils.ts", "./debugger.py", "repro.py", "./tmp/out.txt",
                        "~/tmp/x", "./src/temp/x"}) {
    EXPECT_TRUE(kScaffoldPathRe.contains(p)) << p;
  }
  // Each fails on one edge: "repro" is not at the start of the name, "temp" is not the whole
  // directory name, and in the last two more text follows the extension.
  for (const char* p : {"./my_repro.py", "./template/a.py", "./reproduce.pyc", "./debug.py.bak"}) {
    EXPECT_FALSE(kScaffoldPathRe.contains(p)) << p;
  }
  for (const char* t : {"print('DEBUG:', x)", "print(f'debug {x}')", "# debug", "debug_log(x)", "debuglog",
                        "todo_remove", "TODO REMOVE", "SYNTAX_ERROR_TO_TEST"}) {
    EXPECT_TRUE(kScaffoldContentRe.contains(t)) << t;
  }
  // DEBUG must be a whole word inside the first quoted text after print(, and a comment needs
  // "debug" as a whole word. A bare debug( call is not listed.
  for (const char* t : {"print('DEBUGGING')", "print(x, 'DEBUG')", "#debugging", "logger.debug(x)"}) {
    EXPECT_FALSE(kScaffoldContentRe.contains(t)) << t;
  }
}

TEST(Record, ScaffoldOnlyForEditsAndCreations) {
  // The path alone would match; the kind rules it out.
  EXPECT_FALSE(_is_scaffold({{"ev", "file_view"}, {"path", "./tmp/x"}}));
  EXPECT_FALSE(_is_scaffold({{"ev", "command"}, {"cmd", "# debug"}}));
  EXPECT_TRUE(_is_scaffold({{"ev", "file_create"}, {"path", "./scratch.py"}, {"new", "x = 1"}}));
  // Only the old text holds the marker here.
  EXPECT_TRUE(_is_scaffold({{"ev", "file_edit"}, {"path", "./a.py"}, {"old", "x\n# debug"}, {"new", "y"}}));
  EXPECT_FALSE(_is_scaffold({{"ev", "file_edit"}, {"path", "./a.py"}, {"old", "x"}, {"new", "y"}}));
  // With neither path nor texts, there is nothing to match.
  EXPECT_FALSE(_is_scaffold({{"ev", "file_edit"}}));
}

}  // namespace
}  // namespace tamberlow::event_journal
