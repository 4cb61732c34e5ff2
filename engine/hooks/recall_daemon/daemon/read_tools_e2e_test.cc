// The read tools end to end: a recall_daemon child without model servers,
// a project whose entries arrive through "upsert", and the real tool server
// program talking to that daemon over its socket.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_relation_web/relation_web.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace tamberlow::recall_daemon::testing {
namespace {

// The real tool server program, run once per call (initialize, then the
// call) for a project as workspace "w1"; the call's result record, errors
// flagged as the server flags them.
class ToolServer {
 public:
  ToolServer(const DaemonChild& daemon, const std::string& project, const std::string& home)
      : env_({{"TAMBERLOW_MEMORY_SOCK", daemon.sock()},
              {"TAMBERLOW_DATA_DIR", daemon.data_root()},
              {"TAMBERLOW_WORKSPACE_ID", "w1"},
              {"CLAUDE_PROJECT_DIR", project},
              {"HOME", home}}) {}

  // Starts a fresh process per call and feeds it both messages on stdin, one JSON text per line.
  // Nothing stays in the tool server between calls, so what a later call sees of an earlier one
  // comes through the daemon or the files.
  Json operator()(const std::string& name, const Json& args) const {
    const Json init = {{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "initialize"},
                       {"params", {{"protocolVersion", "2024-11-05"}, {"capabilities", Json::object()},
                                   {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}};
    const Json call = {{"jsonrpc", "2.0"},
                       {"id", 2},
                       {"method", "tools/call"},
                       {"params", {{"name", name}, {"arguments", args}}}};
    const base::RunResult r = tamberlow::testing::run_with_env(
        {TOOL_SERVER_BIN}, env_, base::dump_compact(init) + "\n" + base::dump_compact(call) + "\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Stays null when no reply to the call is found, which the is_object check below turns into a
    // failure that prints the whole output.
    Json result;
    for (const std::string& line : base::split_lines(r.out)) {
      std::optional<Json> msg = base::parse_json(line);
      // The reply to initialize has id 1 and a message without an id counts as 0, so only the
      // reply to the call is kept.
      if (msg && msg->value("id", 0) == 2) result = (*msg)["result"];
    }
    EXPECT_TRUE(result.is_object()) << name << ": " << r.out;
    return result;
  }

 private:
  std::map<std::string, std::string> env_;
};

// Reads the first content item only; the result must hold at least one, with a text.
std::string text_of(const Json& result) { return result["content"][0]["text"].get<std::string>(); }

// Fills a project through the daemon with a pinned rule, a warning, a replaced fact and its
// successor, and a fact linked to a graph edge, then asks for each through the tool that should
// show it.
TEST(ReadToolsEndToEnd, BriefingGetAndRelatedThroughTheToolServer) {
  DaemonChild daemon(real_daemon());
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  tamberlow::testing::TempDir project, home;
  const std::string mem_dir = entry_vault::project_memory_dir(project.path());

  // Stores an entry through the daemon and returns its id. The id comes from the entry built here,
  // not from the reply, so the checks below can name entries exactly.
  auto upsert = [&](const std::string& text, const Json& extra) {
    Json e = entry_vault::new_entry(text, "semantic");
    // The extra fields are laid over those of new_entry, so a field given here wins.
    for (const auto& [k, v] : extra.items()) e[k] = v;
    const Json reply = daemon.call({{"op", "upsert"}, {"ws", "w1"}, {"root", project.path()}, {"entry", e}});
    EXPECT_EQ(reply, Json({{"ok", true}}));
    return e["id"].get<std::string>();
  };
  const std::string rule = upsert("Run make lint before every commit", {{"pinned", true}});
  const std::string warning = upsert("Do not hand-edit the generated protobuf files", {{"polarity", "avoid"}});
  upsert("The staging database moved to eu-west-1", {{"salience", 0.8}});
  const std::string replaced = upsert("Releases are cut on mondays", Json::object());
  // Names the entry it replaces; the "get" of the replaced one must later report this id as
  // superseded_by.
  const std::string replacing = upsert("Releases are cut on tuesdays", {{"supersedes", replaced}});
  const std::string linked = upsert("The billing service owns the invoices table", Json::object());
  // The edge goes straight into the project's graph file, not through the daemon, and names the
  // linked entry as the place it came from. The "related" call has to find it there.
  ASSERT_TRUE(relation_web::append_edge(relation_web::graph_path(mem_dir),
                                        relation_web::new_edge("billing service", "owns", "invoices table",
                                                               {linked, nullptr})));

  const ToolServer tool(daemon, project.path(), home.path());

  const std::string ring = mem_dir + "/injected-recent.jsonl";
  const Json brief = tool("briefing", Json::object());
  EXPECT_EQ(brief["isError"], false);
  const std::string block = text_of(brief);
  const std::size_t rules = block.find("## Always-true rules (pinned)");
  const std::size_t warnings = block.find("## Active warnings \u2014 do NOT repeat these");
  // Both headings must exist before their positions are compared, as npos would make the order
  // checks meaningless.
  ASSERT_NE(rules, std::string::npos) << block;
  ASSERT_NE(warnings, std::string::npos) << block;
  EXPECT_GT(block.find("[m:" + rule + "]"), rules);
  // With the check before it, this places the rule between the two headings. A missing id gives
  // npos, the largest position, which passes the first check but fails this one.
  EXPECT_LT(block.find("[m:" + rule + "]"), warnings);
  EXPECT_GT(block.find("[m:" + warning + "]"), warnings);
  // One briefing has run so far, and it must have left exactly one line in this file.
  EXPECT_EQ(base::split_lines(base::read_file(ring).value_or("")).size(), 1u);

  // The first eight characters of an id are enough to find the entry, and a replaced entry can
  // still be read.
  const Json got = tool("get", {{"id", replaced.substr(0, 8)}});
  EXPECT_EQ(got["isError"], false);
  const std::optional<Json> record = base::parse_json(text_of(got));
  ASSERT_TRUE(record) << text_of(got);
  EXPECT_EQ((*record)["entry"]["id"], replaced);
  EXPECT_EQ((*record)["superseded_by"], replacing);

  // An unknown id comes back as a result flagged isError with a text, not as a reply without a
  // result, which ToolServer itself would report as a failure.
  const Json nope = tool("get", {{"id", "nope"}});
  EXPECT_EQ(nope["isError"], true);
  EXPECT_NE(text_of(nope).find("unknown id"), std::string::npos) << text_of(nope);

  // The query's words seed "billing service", whose edge names the linked entry.
  const Json near = tool("related", {{"query", "what does the billing service own"}});
  EXPECT_EQ(near["isError"], false);
  // The linked entry has to come first in the text, not merely appear somewhere in it.
  EXPECT_TRUE(text_of(near).starts_with("[m:" + linked + "]")) << text_of(near);
  // In a sanitizer build a report on the daemon's stderr fails the test even when every reply was
  // right.
  EXPECT_EQ(daemon.err().find("Sanitizer"), std::string::npos) << daemon.err();
}


// Stores two entries, feeds in a transcript, revises one entry, and then checks that the reading
// tools agree on the outcome. The order matters: history and recap look at what the revise left,
// timeline and file_brief at what the transcript left.
TEST(ReadToolsEndToEnd, ReviseHistoryRecapTimelineAndFileBriefThroughTheToolServer) {
  DaemonChild daemon(real_daemon());
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  tamberlow::testing::TempDir project, home;
  const ToolServer tool(daemon, project.path(), home.path());
  auto upsert = [&](const std::string& text, const Json& extra) {
    Json e = entry_vault::new_entry(text, "semantic");
    for (const auto& [k, v] : extra.items()) e[k] = v;
    EXPECT_EQ(daemon.call({{"op", "upsert"}, {"ws", "w1"}, {"root", project.path()}, {"entry", e}}),
              Json({{"ok", true}}));
    return e["id"].get<std::string>();
  };
  // The subject is the handle by which "history" finds this entry and its later version.
  const std::string port = upsert("The dev server listens on port 8000", {{"subject", "dev-port"}});
  // The files field ties the warning to src/util.py, where file_brief has to show it.
  const std::string dead = upsert("Do not mock the clock in src/util.py tests",
                                  {{"polarity", "avoid"}, {"files", {"src/util.py"}}});

  // A host transcript: an edit of src/util.py, then a failing test run.
  auto line = [](const Json& v) { return base::dump_compact(v) + "\n"; };
  // One assistant record holding a single tool call, stamped with the time `at`.
  auto call = [&](const std::string& tid, const std::string& name, const Json& input, const std::string& at) {
    return line({{"type", "assistant"}, {"timestamp", at},
                 {"message", {{"role", "assistant"},
                              {"content", {{{"type", "tool_use"}, {"id", tid}, {"name", name}, {"input", input}}}}}}});
  };
  // The matching tool result, paired with its call by the id. Every result carries the time 10:30,
  // later than both calls, so a time taken from the result instead of the call would show in the
  // checks below.
  auto result = [&](const std::string& tid, bool error) {
    return line({{"type", "user"}, {"timestamp", "2025-06-01T10:30:00.000Z"},
                 {"message", {{"role", "user"},
                              {"content", {{{"tool_use_id", tid}, {"type", "tool_result"}, {"content", "out"},
                                            {"is_error", error}}}}}}});
  };
  // Four records, but two events: each call and its result count as one. The edit succeeds and the
  // test run fails.
  const std::string transcript =
      call("toolu_1", "Edit", {{"file_path", project.path() + "/src/util.py"}, {"old_string", "a"}, {"new_string", "b"}},
           "2025-06-01T10:20:30.000Z") +
      result("toolu_1", false) +
      call("toolu_2", "Bash", {{"command", "pytest tests/test_util.py"}}, "2025-06-01T10:25:00.000Z") +
      result("toolu_2", true);
  // The transcript travels as text within the request, not as a path to a file.
  const Json ingested = daemon.call({{"op", "ingest_events"}, {"ws", "w1"}, {"root", project.path()},
                                     {"transcript", transcript}});
  ASSERT_EQ(ingested, Json({{"ok", true}, {"events", 2}}))
      << base::read_file(entry_vault::project_memory_dir(project.path()) + "/ledger.jsonl").value_or("");

  const Json revised = tool("revise", {{"id", port}, {"text", "The dev server listens on port 8080"}});
  EXPECT_EQ(revised["isError"], false);
  const std::optional<Json> reply = base::parse_json(text_of(revised));
  ASSERT_TRUE(reply && (*reply)["ok"] == true) << text_of(revised);
  // The revision has an id of its own; the old id stays with the old text.
  const std::string now = (*reply)["id"].get<std::string>();
  // The first id has been replaced by now, so revising it once more must be refused and must not
  // start a second branch from the old version.
  const Json again = tool("revise", {{"id", port}, {"text", "The dev server listens on port 9000"}});
  EXPECT_EQ(again["isError"], true);
  EXPECT_NE(text_of(again).find("not current \u2014 revise the latest version (see get)"), std::string::npos)
      << text_of(again);

  // One line per version (the tool's cost footer after them).
  std::vector<std::string> versions;
  for (std::string& l : base::split_lf(text_of(tool("history", {{"subject", "dev-port"}})))) {
    if (l.starts_with("[m:")) versions.push_back(std::move(l));
  }
  // Two and not three: the refused revision to port 9000 must not have been stored. Checked before
  // the versions are indexed.
  ASSERT_EQ(versions.size(), 2u);
  // The oldest version comes first.
  EXPECT_TRUE(versions[0].starts_with("[m:" + port + "] The dev server listens on port 8000")) << versions[0];
  EXPECT_TRUE(versions[1].starts_with("[m:" + now + "] The dev server listens on port 8080")) << versions[1];

  const std::string recap = text_of(tool("recap", Json::object()));
  // The old text, then an arrow to the text and id that stand now. The count is 1 because only the
  // accepted revision counts.
  EXPECT_NE(recap.find("### Updated or retired (1)\n\u25b8 The dev server listens on port 8000\n  \u2192 now: "
                       "The dev server listens on port 8080 [m:" + now + "]"),
            std::string::npos)
      << recap;

  const std::string timeline = text_of(tool("timeline", Json::object()));
  // The transcript gave the absolute path; the timeline shows it relative to the project.
  EXPECT_NE(timeline.find("\u00b7 [2025-06-01] edited ./src/util.py"), std::string::npos) << timeline;
  // FAILED comes from the is_error flag of the second call's result.
  EXPECT_NE(timeline.find("\u00b7 [2025-06-01] ran tests: pytest tests/test_util.py \u2014 FAILED"), std::string::npos)
      << timeline;

  // Asked by the relative path, the brief must join the warning, stored with that same relative
  // path, and the edit, recorded with the absolute one.
  const std::string brief = text_of(tool("file_brief", {{"file", "src/util.py"}}));
  EXPECT_NE(brief.find("  \u26a0\ufe0f Do not mock the clock in src/util.py tests [m:" + dead + "]"), std::string::npos)
      << brief;
  // The edit call's 10:20:30 cut to the minute, not the 10:30 of its result.
  EXPECT_NE(brief.find("Edit history: 1 recorded edits; last 2025-06-01 10:20"), std::string::npos) << brief;
  EXPECT_EQ(daemon.err().find("Sanitizer"), std::string::npos) << daemon.err();
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
