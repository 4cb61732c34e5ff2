/*
 * Turns a host tool call into the ledger's terms and an event into its stored line. _classify
 * picks the kind by tool name, and for Bash also by searching the command for a test runner.
 * _is_scaffold works later, on the finished record, with one pattern for paths and one for edit
 * texts.
 */
#include "engine/hooks/_event_journal/record.h"

#include "engine/base/json_text.h"
#include "engine/base/path_norm.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/host_values.h"

namespace tamberlow::event_journal {

const std::map<std::string, std::string, std::less<>> kEditTools = {
    {"Edit", "file_edit"},
    {"Write", "file_create"},
    {"NotebookEdit", "file_edit"},
    {"MultiEdit", "file_edit"},
};

const std::set<std::string, std::less<>> kInspectTools = {"Grep", "Glob", "ToolSearch", "WebSearch", "WebFetch", "LS"};

// Case counts, and the closing \b rejects longer words: "python3 mytest.py" matches, "python
// test_foo.py" does not, because "_" follows "test".
const base::Regex kTestishRe(
    R"(\b(pytest|runtests?\.py|python[3]?\s+\S*test|unittest|npm\s+test|vitest|jest|go\s+test|cargo\s+test|tox)\b)");

// A listed name must start a path segment but may run on: debugger.py matches, my_repro.py does
// not. A tmp or temp directory matches at any depth, whatever the file's extension.
const base::Regex kScaffoldPathRe(
    R"((?:^|/)(?:reproduce|repro|debug|scratch|minimal_repro|check_fix|verify_fix|final_test|test_fix|test_reproduction|test_bug|bug_repro)\w*\.(?:py|js|ts|sh|rb)$|(?:^|/)(?:tmp|temp)/)",
    base::kIgnoreCase);

const base::Regex kScaffoldContentRe(
    R"re(print\s*\(\s*f?['\"][^'\"]*\bDEBUG\b|\bDEBUG[_ ]?(?:print|log|statement)\b|SYNTAX_ERROR_TO_TEST|#\s*debug\b|\bTODO[_ ]?REMOVE\b)re",
    base::kIgnoreCase);

namespace {

std::optional<std::string> text_or_none(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string ledger_path(std::string_view mem_dir) { return base::join_path(mem_dir, LEDGER_FILE); }

std::string ledger_line(const LedgerEvent& ev) {
  std::string line = base::dump_spaced(ev, base::NonAscii::kKeep);
  line.push_back('\n');
  return line;
}

Classified _classify(std::string_view name, const base::Json& inp) {
  std::string path;
  for (std::string_view key : {"file_path", "path", "notebook_path"}) {
    // An empty value does not end the search, so a blank "file_path" falls through to "path".
    if (const base::Json* v = non_empty(inp, key)) {
      path = as_text(*v);
      break;
    }
  }
  if (auto it = kEditTools.find(name); it != kEditTools.end()) return {it->second, path, std::nullopt};
  if (name == "Read") return {"file_view", path, std::nullopt};
  if (name == "Bash") {
    std::string cmd = non_empty_text(inp, "command");
    std::string kind = kTestishRe.contains(cmd) ? "test_run" : "command";
    // Unlike the other kinds, a Bash call with no command gives an empty text, not nullopt.
    return {std::move(kind), "", std::move(cmd)};
  }
  if (kInspectTools.contains(name)) {
    std::string text = non_empty_text(inp, "query");
    if (text.empty()) text = non_empty_text(inp, "pattern");
    return {"inspect", path, text_or_none(base::cp_head(text, INSPECT_CHARS))};
  }
  if (name.starts_with("mcp__")) return {"mcp_call", "", std::nullopt};
  if (name == "Task" || name == "Agent") {
    return {"subagent", "", text_or_none(base::cp_head(non_empty_text(inp, "description"), INSPECT_CHARS))};
  }
  return {"tool", path, std::nullopt};
}

bool _is_scaffold(const LedgerEvent& rec) {
  const std::string ev = base::get_str(rec, "ev");
  if (ev != "file_edit" && ev != "file_create") return false;
  if (kScaffoldPathRe.contains(base::get_str(rec, "path"))) return true;
  // The replaced text counts too, so an edit that removes a "# debug" line is also scaffold.
  return kScaffoldContentRe.contains(base::get_str(rec, "new") + "\n" + base::get_str(rec, "old"));
}

}  // namespace tamberlow::event_journal
