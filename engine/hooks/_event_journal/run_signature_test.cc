/*
 * Checks norm_run_sig and _oneoff_stdin against tables of commands and expected results. The rows
 * fix the exact signature text, so a change in how commands are cut, split or shortened shows up
 * here as a changed string.
 */
#include "engine/hooks/_event_journal/run_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlow::event_journal {
namespace {

// Appends whole copies, so a multi-byte character such as "é" stays intact; an n of zero or less
// gives an empty text.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The last four rows stand on both sides of the length limit: "echo " plus 135 characters makes
// 140 and stays whole, while 136 makes 141 and is cut to 120, which is "echo " and 115 repeats,
// then "~" and eight digits. The "pytest && ls build/" row shows that "&&" ends nothing once the
// runner is found: the words behind it are still read as arguments, and "build/" counts because of
// its slash.
TEST(RunSignature, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"python -m pytest tests/test_api.py::TestX::test_y -k smoke -x", "test:pytest|tests/test_api.py"},
      {"cd /repo && npx jest src/app.test.js | tail -5", "test:jest|src/app.test.js"},
      {"CI=1 py.test tests/ tests/unit/", "test:pytest|tests,tests/unit"},
      {"go test ./pkg/...", "test:go test|./pkg/..."},
      {"./node_modules/.bin/vitest run src/", "test:vitest|src"},
      {"cargo test parser", "test:cargo test|"},
      {"npm test", "cmd:npm test"},
      {"git status 2>&1", "cmd:git status 2"},
      {"cd /repo\npytest tests/test_a.py", "test:pytest|tests/test_a.py"},
      {"", "cmd:"},
      {"   ", "cmd:"},
      // A first line "cd ... && ..." goes whole; the later lines decide.
      {"cd /repo && make\npytest tests/b.py", "test:pytest|tests/b.py"},
      // One line: kept by the line step, then its directory change removed.
      {"cd /repo && pytest tests/c.py", "test:pytest|tests/c.py"},
      {"cd /a; cd /b && make", "cmd:cd /b && make"},
      {"pytest && ls build/", "test:pytest|build"},
      {"pytest tests/ tests", "test:pytest|tests"},
      {"pytest ./tests", "test:pytest|./tests"},
      {"pytest -p no:cacheprovider tests/x.py", "test:pytest|tests/x.py"},
      {"sudo env FOO=1 python3 -m unittest discover", "test:unittest|"},
      {"make\t  build   all", "cmd:make build all"},
      {"cat < input.txt", "cmd:cat"},
      {"/usr/local/bin/rspec spec/models/user_spec.rb", "test:rspec|spec/models/user_spec.rb"},
      // Environment assignments use Unicode word characters.
      {"ÄNV=1 tox", "test:tox|"},
      // Plain signatures count characters, not bytes.
      {"echo " + repeat("x", 135), "cmd:echo " + repeat("x", 135)},
      {"echo " + repeat("é", 135), "cmd:echo " + repeat("é", 135)},
      {"echo " + repeat("x", 136), "cmd:echo " + repeat("x", 115) + "~e8bcedab"},
      {"echo " + repeat("é", 136), "cmd:echo " + repeat("é", 115) + "~0e505dec"},
  };
  for (const auto& [cmd, sig] : cases) EXPECT_EQ(norm_run_sig(cmd), sig) << cmd;
}

// Heredoc rows match because the head ends before "<<", leaving "python3 -" or "cat". The match is
// case-sensitive, and an empty command never matches.
TEST(OneoffStdin, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"python3 - <<'EOF'\nprint(1)\nEOF", true},
      {"cd /repo && cat > notes.py <<'EOF'", true},
      {"node", true},
      {"tee -", true},
      {"python3.12 script.py", false},
      {"bash -c 'make'", false},
      {"/usr/bin/python3 -", false},
      {"Python3 -", false},
      {"", false},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(_oneoff_stdin(cmd), want) << cmd;
}

}  // namespace
}  // namespace tamberlow::event_journal
