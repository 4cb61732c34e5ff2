// What an agent is shown of the event record, asking a real daemon child
// through its socket, the real prompt hook and the real tool server: only
// what the record holds, one line per record, and nothing at all from a
// record that cannot be read, which every ledger view says instead, naming
// the file; the views that show memories beside the record still show them.
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/prompt_hook/prompt_hook.h"
#include "engine/hooks/prompt_hook/test_env.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/testing/other_user.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamberlow::prompt_hook {
namespace {

namespace fs = std::filesystem;
namespace rd = recall_daemon::testing;
namespace lines = event_journal::test_lines;
using base::Json;
using tamberlow::testing::kOtherUid;

using tamberlow::testing::count_of;

// A daemon with the stand-in models and event recall, run as `uid` (this
// process's own, or another user's), and the prompt hook run as that user
// too: the daemon answers its own user only.
class Agent {
 public:
  explicit Agent(uid_t uid) : uid_(uid), d_(options(uid)) {
    EXPECT_TRUE(d_.wait_listening()) << d_.err();
    EXPECT_EQ(::chmod(home_.path().c_str(), 0755), 0);
    EXPECT_EQ(::chown(home_.path().c_str(), uid, uid), 0);
  }

  bool other() const { return uid_ != ::geteuid(); }
  rd::DaemonChild& daemon() { return d_; }

  // A request for `project` (workspace "").
  Json call(const std::string& project, Json req) const {
    req["ws"] = "";
    req["root"] = project;
    return other() ? rd::call_as_user(uid_, d_, req) : d_.call(req);
  }

  // The block the hook prints under its header for `prompt` in `project`,
  // asked again while the models are not up yet (the hook then prints
  // nothing).
  std::string hook(const std::string& project, const std::string& prompt) {
    base::SpawnOptions opts;
    opts.env = rd::clean_env(test::daemon_hook_env(home_.path(), d_.data_root(), d_.sock(), project));
    std::vector<std::string> argv;
    if (other()) argv = tamberlow::testing::as_user(uid_);
    argv.push_back(other() ? tamberlow::testing::runnable_copy(PROMPT_HOOK_BIN) : std::string(PROMPT_HOOK_BIN));
    const std::string payload = base::dump_spaced(Json{{"prompt", prompt}, {"cwd", project}});
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const base::RunResult r = base::run_capture(argv, std::chrono::milliseconds(120000), opts, payload);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      const std::string_view header = kInjectHeader;
      if (r.out.starts_with(header) && r.out.ends_with("\n")) {
        return r.out.substr(header.size(), r.out.size() - header.size() - 1);
      }
      EXPECT_TRUE(r.out.empty()) << r.out;
      if (rd::since(start) > 120.0) {
        ADD_FAILURE() << "the hook showed nothing for two minutes\n" << d_.err();
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The text the real tool server gives the agent for the tool `name`
  // called with `args` in `project`.
  std::string tool(const std::string& project, const std::string& name, const Json& args) {
    base::SpawnOptions opts;
    opts.env = rd::clean_env(test::daemon_hook_env(home_.path(), d_.data_root(), d_.sock(), project));
    std::vector<std::string> argv;
    if (other()) argv = tamberlow::testing::as_user(uid_);
    argv.push_back(other() ? tamberlow::testing::runnable_copy(TOOL_SERVER_BIN) : std::string(TOOL_SERVER_BIN));
    const Json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                       {"params", {{"name", name}, {"arguments", args}}}};
    const base::RunResult r =
        base::run_capture(argv, std::chrono::milliseconds(120000), opts, base::dump_compact(call) + "\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::optional<Json> reply = base::parse_json(base::strip(r.out));
    const Json* content = reply ? base::find((*reply)["result"], "content") : nullptr;
    if (content == nullptr || !content->is_array() || content->empty()) {
      ADD_FAILURE() << name << ": " << r.out << r.err;
      return {};
    }
    EXPECT_FALSE((*reply)["result"].value("isError", false)) << r.out;
    return (*content)[0].value("text", "");
  }

  // The retrieval's block for `query`, asked again while the models are not
  // up yet.
  std::string retrieve(const std::string& project, const std::string& query) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const Json reply = call(project, {{"op", "retrieve"}, {"query", query}});
      if (reply.contains("block") && !reply.value("unavailable", false)) return reply["block"].get<std::string>();
      if (rd::since(start) > 120.0) {
        ADD_FAILURE() << reply.dump() << "\n" << d_.err();
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // A project folder that the daemon's user owns.
  std::string project(const tamberlow::testing::TempDir& tmp) const {
    EXPECT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string dir = tmp.file("proj");
    fs::create_directories(dir);
    EXPECT_EQ(::chown(dir.c_str(), uid_, uid_), 0);
    return dir;
  }

 private:
  static rd::DaemonOptions options(uid_t uid) {
    const std::string& url = recall_daemon::standin_models::server_url();
    rd::DaemonOptions opts = rd::real_daemon(
        {{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}, {"TAMBERLOW_EVENT_RECALL", "1"}});
    return uid == ::geteuid() ? opts : rd::daemon_as_user(uid, opts);
  }

  uid_t uid_;
  tamberlow::testing::TempDir home_;
  rd::DaemonChild d_;
};

// Three calls a minute apart: src/app.py written as "x = 1" (step 0), edited
// to "x = 2" (step 1), and the tests run (step 2).
std::string three_calls() {
  return lines::call("toolu_w", "Write", {{"file_path", "src/app.py"}, {"content", "x = 1\n"}}, "2025-06-01T10:00:00Z") +
         lines::result("toolu_w") +
         lines::call("toolu_e", "Edit", {{"file_path", "src/app.py"}, {"old_string", "x = 1"}, {"new_string", "x = 2"}},
                     "2025-06-01T10:01:00Z") +
         lines::result("toolu_e") +
         lines::call("toolu_t", "Bash", {{"command", "pytest -q"}}, "2025-06-01T10:02:00Z") + lines::result("toolu_t");
}

constexpr std::string_view kMemory = "The zorblax deploy runs from the release branch";
// What is known about src/app.py: a fact and a dead end.
constexpr std::string_view kAppFact = "src/app.py reads the zorblax window length from config/rate.toml";
constexpr std::string_view kAppDeadEnd = "Caching the window in src/app.py broke the config reload";
constexpr std::string_view kStateQuestion = "What did src/app.py contain at step 2 of the zorblax deploy work?";
constexpr std::string_view kStateHeader = "STATE AS OF STEP 2 (exact, replayed from the event record):";
constexpr std::string_view kActivityHeader = "## Relevant recorded activity (exact — the actual captured events)";

// A ledger that is there and cannot be read (the user's own at mode 000,
// root's at 0600, a folder in its place) is never read as an empty one:
// every ledger view answers the refusal naming the file and the next step,
// an ingestion does not answer ok for calls it could not record, the
// daemon's log says each once, and the retrieval and the hook show no
// ledger evidence (what they showed while it could be read) while the
// memories still serve. The timeline and the file brief, which show
// memories beside the record, serve their memories and say beside them,
// and under "ledger_error", why the recorded calls are missing: through
// the socket and the real tool server alike.
TEST(LedgerEvidence, ALedgerThatCannotBeReadIsSaidNeverShownAsEmpty) {
  const std::optional<std::string> no_other = tamberlow::testing::cannot_run_as(kOtherUid);
  // Root reads any file whatever its mode: a daemon of another user meets
  // the modes, and one of this user where that cannot be had.
  const uid_t uid = no_other ? ::geteuid() : kOtherUid;
  const std::string user = tamberlow::testing::user_name(uid);
  struct Case {
    std::string name;
    std::function<void(const std::string& ledger)> make;
    // The words after the ledger's path, for a read and for a write.
    std::function<std::string(const std::string& ledger, const std::string& project)> read, write;
  };
  const auto mode_words = [](const char* verb) {
    return [verb](const std::string& ledger, const std::string&) {
      return fmt::format(" cannot be {}: its mode is 000, which does not let its owner read and write it; run "
                         "`chmod u+rw {}` to use this project's memory again",
                         verb, ledger);
    };
  };
  const auto root_words = [user](const char* use) {
    return [user, use](const std::string&, const std::string& project) {
      return fmt::format(" is owned by root and {} may not {}; run `sudo chown -R {} {}/.tamberlow` to use this "
                         "project's memory again",
                         user, use, user, project);
    };
  };
  const auto not_a_file = [](const std::string&, const std::string&) {
    return std::string(" is not a regular file; move it away to use this project's memory again");
  };
  std::vector<Case> cases;
  if (uid != 0) {
    cases.push_back({"the user's own at mode 000",
                     [](const std::string& ledger) { ASSERT_EQ(::chmod(ledger.c_str(), 0), 0); }, mode_words("read"),
                     mode_words("written")});
  }
  if (!no_other) {
    cases.push_back({"root's at 0600",
                     [](const std::string& ledger) {
                       ASSERT_EQ(::chown(ledger.c_str(), 0, 0), 0);
                       ASSERT_EQ(::chmod(ledger.c_str(), 0600), 0);
                     },
                     root_words("read it"), root_words("write it")});
  } else {
    std::cout << "skipped root's ledger: " << *no_other << "\n";
  }
  cases.push_back({"a folder in its place",
                   [uid](const std::string& ledger) {
                     fs::remove(ledger);
                     ASSERT_EQ(::mkdir(ledger.c_str(), 0700), 0);
                     ASSERT_EQ(::chown(ledger.c_str(), uid, uid), 0);
                   },
                   not_a_file, not_a_file});

  const std::vector<Json> views = {
      {{"op", "file_at"}, {"file", "src/app.py"}, {"step", 2}},
      {{"op", "file_at"}, {"file", "src/app.py"}},
      {{"op", "events"}},
      {{"op", "events"}, {"query", "src/app.py"}},
      {{"op", "events"}, {"steps", "0-2"}},
      {{"op", "events"}, {"story", true}},
      {{"op", "events"}, {"flips", true}},
  };
  const Json later_call = {
      {"op", "ingest_events"},
      {"transcript", lines::call("toolu_l", "Bash", {{"command", "make"}}, "2025-06-01T10:03:00Z") +
                         lines::result("toolu_l")}};

  Agent agent(uid);
  std::vector<std::string> logged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tamberlow::testing::TempDir tmp;
    const std::string project = agent.project(tmp);
    const std::string ledger = project + "/.tamberlow/memory/ledger.jsonl";
    for (const Json& fact : {Json{{"text", kMemory}}, Json{{"text", kAppFact}},
                             Json{{"text", kAppDeadEnd}, {"polarity", "avoid"}}}) {
      Json req = fact;
      req["op"] = "remember";
      ASSERT_EQ(agent.call(project, req).value("ok", false), true) << fact.dump();
    }
    ASSERT_EQ(agent.call(project, {{"op", "ingest_events"}, {"transcript", three_calls()}}),
              Json({{"ok", true}, {"events", 3}}));
    // While the ledger can be read, the evidence serves.
    const std::string served = agent.retrieve(project, std::string(kStateQuestion));
    EXPECT_NE(served.find(std::string(kStateHeader) + "\n· as of step 2 — last edit to src/app.py was at step 1"),
              std::string::npos)
        << served;
    EXPECT_NE(served.find(kActivityHeader), std::string::npos) << served;

    c.make(ledger);
    const std::string read_error = ledger + c.read(ledger, project);
    const std::string write_error = ledger + c.write(ledger, project);
    for (const Json& view : views) {
      EXPECT_EQ(agent.call(project, view), Json({{"error", read_error}})) << view.dump();
    }
    // The memories beside the record still serve, and the block says why
    // the recorded calls are not there.
    const std::string timeline_note = "(recorded tool calls not shown: " + read_error + ")";
    const std::string brief_note = "Edit history not shown: " + read_error;
    const Json timeline = agent.call(project, {{"op", "timeline"}});
    EXPECT_EQ(timeline.value("ledger_error", ""), read_error) << timeline.dump();
    EXPECT_EQ(timeline.value("n", -1), 3) << timeline.dump();
    const Json brief = agent.call(project, {{"op", "file_brief"}, {"file", "src/app.py"}});
    EXPECT_EQ(brief.value("ledger_error", ""), read_error) << brief.dump();
    EXPECT_EQ(brief.value("memories", -1), 2) << brief.dump();
    EXPECT_FALSE(brief.contains("edits") || brief.contains("coverage")) << brief.dump();
    const std::string tool_timeline = agent.tool(project, "timeline", Json::object());
    const std::string tool_brief = agent.tool(project, "file_brief", {{"file", "src/app.py"}});
    for (const std::string& block : {timeline.value("block", ""), tool_timeline}) {
      EXPECT_NE(block.find("## Timeline\n" + timeline_note + "\n"), std::string::npos) << block;
      for (std::string_view memory : {kMemory, kAppFact, kAppDeadEnd}) {
        EXPECT_NE(block.find(memory), std::string::npos) << block;
      }
    }
    for (const std::string& block : {brief.value("block", ""), tool_brief}) {
      EXPECT_NE(block.find("  ⚠️ " + std::string(kAppDeadEnd)), std::string::npos) << block;
      EXPECT_NE(block.find("  ▸ " + std::string(kAppFact)), std::string::npos) << block;
      EXPECT_NE(block.find("\n" + brief_note), std::string::npos) << block;
    }
    EXPECT_EQ(agent.call(project, later_call), Json({{"error", write_error}}));
    for (const std::string& block : {agent.retrieve(project, std::string(kStateQuestion)),
                                     agent.hook(project, std::string(kStateQuestion))}) {
      EXPECT_NE(block.find(kMemory), std::string::npos) << block;
      for (std::string_view evidence : {std::string_view("exact"), std::string_view("step 2"), kActivityHeader}) {
        EXPECT_EQ(block.find(evidence), std::string::npos) << block;
      }
    }
    logged.push_back(fmt::format("project {}: {}\n", project, read_error));
    if (write_error != read_error) logged.push_back(fmt::format("project {}: {}\n", project, write_error));
  }
  // The log is one stream: once its last line is read, so is every line.
  ASSERT_TRUE(agent.daemon().wait_err(logged.back(), 60.0)) << agent.daemon().err();
  const std::string log = agent.daemon().err();
  for (const std::string& line : logged) EXPECT_EQ(count_of(log, line), 1u) << line << log;
}

// A session as the host writes it, turns seconds apart: a prompt, a Write
// the host refused (the file was not read first), the Read and the same
// Write made after it, a README whose text has markdown headings and blank
// lines, an Edit the host refused, a test run whose output is one long
// line, a sub-agent whose calls come in progress records, and an Edit of a
// file the session never wrote whole.
// Steps: 0 refused Write (a first draft), 1 Read, 2 Write, 3 README, 4
// refused Edit, 5 tests, 6 the sub-agent, 7 its Read, 8 the Edit.
constexpr std::string_view kApp = "import os\n\n# Entry point\ndef main():\n    return 1\n";
constexpr std::string_view kReadme = "# Zorblax\n\n## Project Overview\nDeploys the zorblax service.\n\n## Commands\n- just deploy\n";

std::string refused_write_session() {
  const std::string app(kApp), readme(kReadme);
  const Json prompt = {{"type", "user"},
                       {"message", {{"role", "user"}, {"content", "Set up src/app.py and the README"}}},
                       {"timestamp", "2025-06-01T10:00:00.000Z"}};
  std::string out = base::dump_compact(prompt) + "\n";
  out += lines::call("toolu_w0", "Write", {{"file_path", "src/app.py"}, {"content", "import sys\n\ndef main():\n    pass\n"}},
                     "2025-06-01T10:00:01.000Z");
  out += lines::result("toolu_w0", true, "<tool_use_error>File has not been read yet. Read it first before writing to it.</tool_use_error>");
  out += lines::call("toolu_r1", "Read", {{"file_path", "src/app.py"}}, "2025-06-01T10:00:04.000Z");
  out += lines::result("toolu_r1", false, "     1\timport os");
  out += lines::call("toolu_w2", "Write", {{"file_path", "src/app.py"}, {"content", app}}, "2025-06-01T10:00:09.000Z");
  out += lines::result("toolu_w2");
  out += lines::call("toolu_w3", "Write", {{"file_path", "README.md"}, {"content", readme}}, "2025-06-01T10:00:15.000Z");
  out += lines::result("toolu_w3");
  out += lines::call("toolu_e4", "Edit",
                     {{"file_path", "src/app.py"}, {"old_string", "return 1"}, {"new_string", "return 2"}},
                     "2025-06-01T10:00:22.000Z");
  out += lines::result("toolu_e4", true, "<tool_use_error>String to replace not found in file.</tool_use_error>");
  out += lines::call("toolu_t5", "Bash", {{"command", "pytest -q"}}, "2025-06-01T10:00:30.000Z");
  out += lines::result("toolu_t5", false, std::string(70000, '.') + " 12 passed");
  out += lines::call("toolu_task", "Task", {{"description", "look around"}}, "2025-06-01T10:00:40.000Z");
  out += lines::progress(lines::call("toolu_s7", "Read", {{"file_path", "README.md"}}, "2025-06-01T10:00:43.000Z"),
                         "toolu_task", "2025-06-01T10:00:43.000Z");
  out += lines::progress(lines::result("toolu_s7", false, readme), "toolu_task", "2025-06-01T10:00:44.000Z");
  out += lines::result("toolu_task");
  out += lines::call("toolu_e8", "Edit",
                     {{"file_path", "src/cfg.py"}, {"old_string", "retries = 3"}, {"new_string", "retries = 5"}},
                     "2025-06-01T10:00:50.000Z");
  out += lines::result("toolu_e8");
  return out;
}

// The recorded activity block and the state digest show only what
// happened, one line per record, through the retrieval and the hook: a
// refused Write or Edit is not shown as made, nor taken as the file's last
// edit, and a file's text is one line with its line breaks shown as "⏎".
TEST(LedgerEvidence, TheEvidenceShowsOnlyWhatHappenedOneLinePerRecord) {
  Agent agent(::geteuid());
  tamberlow::testing::TempDir tmp;
  const std::string project = agent.project(tmp);
  ASSERT_EQ(agent.call(project, {{"op", "remember"}, {"text", kMemory}}).value("ok", false), true);
  const Json ingested = agent.call(project, {{"op", "ingest_events"}, {"transcript", refused_write_session()}});
  ASSERT_EQ(ingested.value("ok", false), true) << ingested.dump();

  // The block's part from `header` to the next blank line, by lines.
  auto section = [](const std::string& block, std::string_view header) {
    const std::size_t at = block.find(header);
    EXPECT_NE(at, std::string::npos) << block;
    if (at == std::string::npos) return std::vector<std::string>{};
    const std::size_t end = block.find("\n\n", at);
    return base::split_lf(block.substr(at, end == std::string::npos ? std::string::npos : end - at));
  };
  const std::string app_line = "file_create: src/app.py → " + base::replace_all(base::strip(kApp), "\n", "⏎");
  const std::string readme_line = "file_create: README.md → " + base::replace_all(base::strip(kReadme), "\n", "⏎");
  for (const std::string_view way : {"retrieve", "hook"}) {
    SCOPED_TRACE(way);
    auto ask = [&](const std::string& q) {
      return way == "hook" ? agent.hook(project, q) : agent.retrieve(project, q);
    };
    const std::string latest = ask("What is the current state of src/app.py, and of the README?");
    const std::vector<std::string> activity = section(latest, kActivityHeader);
    ASSERT_GT(activity.size(), 1u) << latest;
    bool app_shown = false, readme_shown = false;
    for (std::size_t i = 1; i < activity.size(); ++i) {
      const std::string& line = activity[i];
      EXPECT_TRUE(line.starts_with("· [step ")) << line;  // one line per record
      EXPECT_FALSE(line.starts_with("· [step 0]") || line.starts_with("· [step 4]")) << line;  // refused
      EXPECT_EQ(line.find("import sys"), std::string::npos) << line;
      EXPECT_EQ(line.find("return 2"), std::string::npos) << line;
      app_shown = app_shown || line.ends_with("] " + app_line);
      readme_shown = readme_shown || line.ends_with("] " + readme_line);
    }
    EXPECT_TRUE(app_shown && readme_shown) << latest;
    EXPECT_EQ(section(latest, "LATEST STATE (exact, from the event record):"),
              (std::vector<std::string>{"LATEST STATE (exact, from the event record):",
                                        "· last creation of src/app.py at step 2 — now contains: " +
                                            base::replace_all(std::string(kApp), "\n", "⏎")}))
        << latest;

    const std::string as_of = ask("What did src/app.py contain at step 3?");
    EXPECT_EQ(section(as_of, "STATE AS OF STEP 3"),
              (std::vector<std::string>{"STATE AS OF STEP 3 (exact, replayed from the event record):",
                                        "· as of step 3 — last edit to src/app.py was at step 2",
                                        "  src/app.py at step 3 contains: " +
                                            base::replace_all(std::string(kApp), "\n", "⏎")}))
        << as_of;
    // A file seen only through an edit: its replayed text says it is not
    // the whole file.
    const std::string region = ask("What did src/cfg.py contain at step 8?");
    EXPECT_EQ(section(region, "STATE AS OF STEP 8"),
              (std::vector<std::string>{"STATE AS OF STEP 8 (exact, replayed from the event record):",
                                        "· as of step 8 — last edit to src/cfg.py was at step 8",
                                        "  src/cfg.py at step 8 contains: retries = 5 [not the whole file: the ledger "
                                        "did not see it created, so this is only what its recorded edits wrote, from "
                                        "the first one on]"}))
        << region;
  }
}

// A session whose texts run over lines, as real ones do, turns seconds
// apart: a commit whose message is a here-document, a Write of a draft with
// markdown headings the host refused (the file was not read first), the
// Read and the Write made after it, a failing test run, an Edit the host
// refused, the Edit that fixed the test and the passing run.
// Steps: 0 commit, 1 refused Write, 2 Read, 3 Write, 4 failing tests, 5
// refused Edit, 6 Edit, 7 passing tests.
constexpr std::string_view kCommit =
    "git commit -m \"$(cat <<'EOF'\nFix the zorblax deploy window read from config/rate.toml\n\nThe window length "
    "now comes from the config file.\nEOF\n)\"";
constexpr std::string_view kDraft = "import sys\n\n## Draft notes\nzorblax = None\n";
constexpr std::string_view kMain = "import os\n\n## Entry point\ndef main():\n    return 1\n";
constexpr std::string_view kFix = "return 3\n    # zorblax window from config";
// How each text above goes on after its first line: a block line that
// begins so is a record spread over lines.
const std::vector<std::string> kInnerLines = {"Fix the zorblax deploy", "The window length", "EOF", ")\"",
                                              "## Draft notes", "zorblax = None", "## Entry point", "def main():",
                                              "return 1", "# zorblax window from config"};

std::string multi_line_session() {
  const std::string unread = "<tool_use_error>File has not been read yet. Read it first before writing to it.</tool_use_error>";
  std::string out;
  out += lines::call("toolu_c0", "Bash", {{"command", kCommit}}, "2025-06-01T10:00:01.000Z");
  out += lines::result("toolu_c0", false, "[main 1a2b3c4] Fix the zorblax deploy window");
  out += lines::call("toolu_w1", "Write", {{"file_path", "src/app.py"}, {"content", kDraft}}, "2025-06-01T10:00:05.000Z");
  out += lines::result("toolu_w1", true, unread);
  out += lines::call("toolu_r2", "Read", {{"file_path", "src/app.py"}}, "2025-06-01T10:00:09.000Z");
  out += lines::result("toolu_r2", false, "     1\timport os");
  out += lines::call("toolu_w3", "Write", {{"file_path", "src/app.py"}, {"content", kMain}}, "2025-06-01T10:00:14.000Z");
  out += lines::result("toolu_w3");
  out += lines::call("toolu_t4", "Bash", {{"command", "pytest -q"}}, "2025-06-01T10:00:20.000Z");
  out += lines::result("toolu_t4", true, "1 failed");
  out += lines::call("toolu_e5", "Edit", {{"file_path", "src/app.py"}, {"old_string", "return 0"}, {"new_string", "return 2"}},
                     "2025-06-01T10:00:27.000Z");
  out += lines::result("toolu_e5", true, "<tool_use_error>String to replace not found in file.</tool_use_error>");
  out += lines::call("toolu_e6", "Edit", {{"file_path", "src/app.py"}, {"old_string", "return 1"}, {"new_string", kFix}},
                     "2025-06-01T10:00:33.000Z");
  out += lines::result("toolu_e6");
  out += lines::call("toolu_t7", "Bash", {{"command", "pytest -q"}}, "2025-06-01T10:00:41.000Z");
  out += lines::result("toolu_t7", false, "1 passed");
  return out;
}

// Every record of `block` on its line: no line begins with a text's later
// line, a body's later lines stand indented under its arrow, a command
// shown cut says so, and a refused call (steps 1 and 5, their texts) shows
// only where its record is marked FAILED.
void expect_each_record_on_its_lines(const std::string& block) {
  static const base::Regex refused_step(R"(\bsteps? (?:\d+,)*[15]\b)");
  const std::string commit = base::one_line(kCommit);
  std::string head;  // the line of the record a body line belongs to
  bool in_body = false;
  for (const std::string& line : base::split_lf(block)) {
    SCOPED_TRACE(line);
    const bool body_line = line.starts_with("      ");
    if (body_line) {
      EXPECT_TRUE(in_body) << "an indented line outside a body";
    } else {
      const std::string text = base::lstrip(line);
      for (const std::string& inner : kInnerLines) EXPECT_FALSE(text.starts_with(inner)) << "a record over lines";
    }
    in_body = line.starts_with(std::string(4, ' ') + "\u2192 ") || (body_line && in_body);
    if (!line.starts_with(" ")) head = line;
    if (refused_step.contains(line) || line.find("import sys") != std::string::npos ||
        line.find("return 2") != std::string::npos) {
      EXPECT_NE(head.find("FAILED"), std::string::npos) << "a refused call shown as made";
    }
    if (const std::size_t at = line.find("git commit -m"); at != std::string::npos) {
      EXPECT_TRUE(line.find(commit, at) != std::string::npos || line.find("[cut: ", at) != std::string::npos ||
                  line.find(" chars omitted]", at) != std::string::npos)
          << "a command cut without a mark";
    }
  }
}

// Every block of evidence an agent is shown, each view of `events`, the
// timeline, the file brief and the retrieval's digests and activity block,
// shows each record on one line (a body under its arrow), marks every cut
// and never shows a call the host refused as made: refused edits are
// marked FAILED or passed over.
TEST(LedgerEvidence, EveryBlockShowsEachRecordOnItsLineAndNoRefusedCallAsMade) {
  Agent agent(::geteuid());
  tamberlow::testing::TempDir tmp;
  const std::string project = agent.project(tmp);
  ASSERT_EQ(agent.call(project, {{"op", "remember"}, {"text", kMemory}}).value("ok", false), true);
  const Json ingested = agent.call(project, {{"op", "ingest_events"}, {"transcript", multi_line_session()}});
  ASSERT_EQ(ingested, Json({{"ok", true}, {"events", 8}}));

  const std::string topic = "When did we first see the zorblax deploy window in src/app.py?";
  const std::vector<Json> views = {
      {{"op", "events"}},
      {{"op", "events"}, {"query", topic}},
      {{"op", "events"}, {"steps", "0-7"}},
      {{"op", "events"}, {"story", true}},
      {{"op", "events"}, {"net", true}},
      {{"op", "events"}, {"flips", true}, {"query", "What fixed the failing pytest run?"}},
      {{"op", "events"}, {"first_seen", true}, {"query", topic}},
      {{"op", "events"}, {"resonant", true}, {"query", topic}},
      {{"op", "events"}, {"connected", true}, {"query", topic}},
      {{"op", "timeline"}},
      {{"op", "file_brief"}, {"file", "src/app.py"}},
  };
  std::map<std::string, std::string> blocks;
  for (const Json& view : views) {
    const Json reply = agent.call(project, view);
    ASSERT_TRUE(reply.contains("block")) << view.dump() << ": " << reply.dump();
    blocks[view.dump()] = reply["block"].get<std::string>();
  }
  for (const std::string& question :
       {topic, std::string("What is the current state of 'src/app.py'?"), std::string("What fixed the failing pytest run?"),
        std::string("What did src/app.py contain at step 4?")}) {
    blocks[question] = agent.retrieve(project, question);
  }
  // The deep context of a question over a record: its story, resonance
  // profile and tallies.
  const Json deep = agent.call(project, {{"op", "deep_recall"}, {"query", "How many times was src/app.py edited?"}});
  ASSERT_TRUE(deep.contains("block")) << deep.dump();
  blocks["deep_recall"] = deep["block"].get<std::string>();
  for (const auto& [what, block] : blocks) {
    SCOPED_TRACE(what + "\n" + block);
    expect_each_record_on_its_lines(block);
  }

  // The lines the faults were seen in, as they read now.
  const std::size_t commit_chars = base::cp_len(kCommit);
  const std::string first_line = fmt::format("· 'zorblax' first appears at [step 0] command: {} … [cut: 100 of {} characters]",
                                             base::one_line(base::cp_head(kCommit, 100)), commit_chars);
  const std::string first_seen = blocks[Json({{"op", "events"}, {"first_seen", true}, {"query", topic}}).dump()];
  EXPECT_NE(first_seen.find(first_line + "\n"), std::string::npos) << first_seen;
  EXPECT_NE(blocks[topic].find(first_line + "\n"), std::string::npos) << blocks[topic];
  const std::string& state = blocks["What is the current state of 'src/app.py'?"];
  EXPECT_NE(state.find("· `src/app.py` last seen: file_edit src/app.py at step 5 — FAILED\n"
                       "· `src/app.py` last seen: file_edit src/app.py at step 6\n"),
            std::string::npos)
      << state;
  EXPECT_NE(blocks[Json({{"op", "events"}, {"net", true}}).dump()].find(
                "\n[step 6] src/app.py (supersedes earlier edits at steps 3)\n    → return 3\n          # zorblax window"),
            std::string::npos);
  const Json brief = agent.call(project, {{"op", "file_brief"}, {"file", "src/app.py"}});
  EXPECT_EQ(brief.value("edits", -1), 2) << brief.dump();  // steps 3 and 6
  EXPECT_NE(brief.value("block", "").find("Edit history: 2 recorded edits;"), std::string::npos)
      << brief.dump();
}

// An Edit of src/rates.py, applied or refused by the host. Unless `from`
// is given, each one's old text is its own, so no two of them read as an
// edit and its undoing.
struct RatesEdit {
  std::string to;
  bool refused = false;
  std::string from = {};
};

// The calls `edits` five seconds apart (tids toolu_r0, toolu_r1, ...), the
// last one without its outcome unless `last_outcome`.
std::string rates_session(const std::vector<RatesEdit>& edits, bool last_outcome = true) {
  std::string out;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const std::string tid = fmt::format("toolu_r{}", i);
    out += lines::call(tid, "Edit",
                       {{"file_path", "src/rates.py"},
                        {"old_string", edits[i].from.empty() ? fmt::format("BASE = {}", 100 + i) : edits[i].from},
                        {"new_string", edits[i].to}},
                       fmt::format("2025-06-01T10:00:{:02}.000Z", 5 * i));
    if (i + 1 == edits.size() && !last_outcome) break;
    out += edits[i].refused
               ? lines::result(tid, true, "<tool_use_error>String to replace not found in file.</tool_use_error>")
               : lines::result(tid);
  }
  return out;
}

// A refused edit changed nothing: the net result of a file is its last
// applied change, superseding only applied ones, and a file whose every
// edit was refused has no standing change. The same in the net result,
// the story and the deep context.
TEST(LedgerEvidence, TheNetResultIsEachFilesLastAppliedChange) {
  constexpr std::string_view kNetTitle =
      "## Net result (the LAST standing change per file — the record's final state of each touched file):";
  struct Case {
    std::string name;
    std::vector<RatesEdit> edits;
    // The net result's lines under its title; none: no standing change.
    std::vector<std::string> net;
  };
  const std::vector<Case> cases = {
      {"applied, then refused", {{"BASE = 550"}, {"BASE = 600", true}}, {"[step 0] src/rates.py", "    → BASE = 550"}},
      {"refused, then applied", {{"BASE = 600", true}, {"BASE = 550"}}, {"[step 1] src/rates.py", "    → BASE = 550"}},
      {"only refused", {{"BASE = 600", true}, {"BASE = 650", true}}, {}},
      {"several applied, refused between and after",
       {{"BASE = 510"}, {"BASE = 600", true}, {"BASE = 520"}, {"BASE = 530"}, {"BASE = 650", true}},
       {"[step 3] src/rates.py (supersedes earlier edits at steps 0,2)", "    → BASE = 530"}},
  };
  Agent agent(::geteuid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tamberlow::testing::TempDir tmp;
    const std::string project = agent.project(tmp);
    ASSERT_EQ(agent.call(project, {{"op", "ingest_events"}, {"transcript", rates_session(c.edits)}}),
              Json({{"ok", true}, {"events", c.edits.size()}}));
    // The deep context tells the story once the models are up.
    (void)agent.retrieve(project, "What is BASE in src/rates.py now?");

    const std::string net = c.net.empty() ? "" : std::string(kNetTitle) + "\n" + base::join(c.net, "\n");
    EXPECT_EQ(agent.call(project, {{"op", "events"}, {"net", true}}),
              Json({{"block", net.empty() ? "(no recorded file changes)" : net}}));
    // Nothing else happened: the story is the net result alone.
    EXPECT_EQ(agent.call(project, {{"op", "events"}, {"story", true}}),
              Json({{"block", net.empty() ? "(no recorded story)" : net}}));
    const Json deep = agent.call(project, {{"op", "deep_recall"}, {"query", "What is BASE in src/rates.py now?"}});
    const std::string block = deep.value("block", "");
    if (net.empty()) {
      EXPECT_EQ(block.find(kNetTitle), std::string::npos) << deep.dump();
    } else {
      EXPECT_NE(block.find("## THE STORY (problem -> causal chain -> net result -> verification):\n" + net + "\n\n"),
                std::string::npos)
          << deep.dump();
    }
  }
}

// An edit and a later one that puts its old text back undo each other and
// leave the record's durable view, but only when both were applied: an
// edit the host refused changed nothing, so it neither undoes an applied
// edit nor is undone by one, and the applied edit stays the file's
// standing change. An edit whose outcome is not known yet still pairs, and
// once its refusal arrives in a later line the views read as if the whole
// record had been read at once: each case is ingested whole, and with the
// last call's outcome ingested later after the views were read.
TEST(LedgerEvidence, ARefusedEditNeverUndoesNorIsUndone) {
  constexpr std::string_view kNetTitle =
      "## Net result (the LAST standing change per file — the record's final state of each touched file):";
  const RatesEdit to_200{"BASE = 200", false, "BASE = 100"};
  const RatesEdit to_200_refused{"BASE = 200", true, "BASE = 100"};
  const RatesEdit to_100{"BASE = 100", false, "BASE = 200"};
  const RatesEdit to_100_refused{"BASE = 100", true, "BASE = 200"};
  struct Views {
    std::vector<std::string> durable;  // tids
    std::vector<std::string> net;      // lines under the title
    int brief_edits;                   // the file brief counts edits not refused
  };
  struct Case {
    std::string name;
    std::vector<RatesEdit> edits;
    Views done;
    // While the last call's outcome is not known.
    Views unknown_last;
  };
  const std::vector<Case> cases = {
      {"applied, then a refused undo",
       {to_200, to_100_refused},
       {{"toolu_r0", "toolu_r1"}, {"[step 0] src/rates.py", "    → BASE = 200"}, 1},
       {{}, {}, 0}},
      {"refused, then an applied undo",
       {to_200_refused, to_100},
       {{"toolu_r0", "toolu_r1"}, {"[step 1] src/rates.py", "    → BASE = 100"}, 1},
       {{"toolu_r0", "toolu_r1"}, {"[step 1] src/rates.py", "    → BASE = 100"}, 1}},
      {"applied, refused undo, applied undo",
       {to_200, to_100_refused, to_100},
       {{"toolu_r1"}, {}, 0},
       {{"toolu_r1"}, {}, 0}},
      {"applied, then an applied undo", {to_200, to_100}, {{}, {}, 0}, {{}, {}, 0}},
  };
  Agent agent(::geteuid());
  const auto expect_views = [&](const std::string& project, const Views& want) {
    const Json listed = agent.call(project, {{"op", "events"}});
    std::vector<std::string> durable;
    for (const Json& e : listed.value("events", Json::array())) durable.push_back(e.value("tid", ""));
    EXPECT_EQ(durable, want.durable) << listed.dump();
    const std::string net = want.net.empty() ? "(no recorded file changes)"
                                             : std::string(kNetTitle) + "\n" + base::join(want.net, "\n");
    EXPECT_EQ(agent.call(project, {{"op", "events"}, {"net", true}}), Json({{"block", net}}));
    const Json brief = agent.call(project, {{"op", "file_brief"}, {"file", "src/rates.py"}});
    EXPECT_EQ(brief.value("edits", -1), want.brief_edits) << brief.dump();
  };
  for (const Case& c : cases) {
    for (const bool outcome_later : {false, true}) {
      SCOPED_TRACE(c.name + (outcome_later ? ", outcome later" : ", whole"));
      tamberlow::testing::TempDir tmp;
      const std::string project = agent.project(tmp);
      if (outcome_later) {
        const Json first =
            agent.call(project, {{"op", "ingest_events"}, {"transcript", rates_session(c.edits, false)}});
        ASSERT_EQ(first.value("ok", false), true) << first.dump();
        expect_views(project, c.unknown_last);
      }
      const Json done = agent.call(project, {{"op", "ingest_events"}, {"transcript", rates_session(c.edits)}});
      ASSERT_EQ(done.value("ok", false), true) << done.dump();
      expect_views(project, c.done);
    }
  }
}

// A command longer than the ledger keeps (it records the first 200 of its
// 708 characters) and a path longer than it keeps (300): every view that
// shows them whole marks what the record keeps, and every view that cuts
// them again says how much it shows and what the record keeps, never the
// record's length as theirs.
TEST(LedgerEvidence, ATextTheLedgerCutIsNeverGivenTheRecordsLength) {
  std::string command = "pytest -q tests/test_rates.py -k zorblax_window";
  for (int i = 0; command.size() < 708; ++i) command += fmt::format(" --case=rate_{:03}", i);
  command.resize(708);
  std::string path = "src/deep_zorblax_dir";
  while (path.size() < 340) path += "/nested_level";
  path += "/rates.py";
  const std::string session =
      lines::call("toolu_t0", "Bash", {{"command", command}}, "2025-06-01T10:00:00.000Z") +
      lines::result("toolu_t0", false, "1 passed") +
      lines::call("toolu_r1", "Read", {{"file_path", path}}, "2025-06-01T10:00:05.000Z") + lines::result("toolu_r1");

  Agent agent(::geteuid());
  tamberlow::testing::TempDir tmp;
  const std::string project = agent.project(tmp);
  ASSERT_EQ(agent.call(project, {{"op", "remember"}, {"text", kMemory}}).value("ok", false), true);
  ASSERT_EQ(agent.call(project, {{"op", "ingest_events"}, {"transcript", session}}),
            Json({{"ok", true}, {"events", 2}}));
  // What the record keeps of each.
  const Json listed = agent.call(project, {{"op", "events"}});
  ASSERT_EQ(listed.value("events", Json::array()).size(), 2u) << listed.dump();
  const std::string cmd = listed["events"][0].value("cmd", "");
  const std::string kept_path = listed["events"][1].value("path", "");
  ASSERT_EQ(base::cp_len(cmd), 200u) << cmd;
  ASSERT_EQ(base::cp_len(kept_path), 300u) << kept_path;
  const auto whole = [](const std::string& text, int kept) {
    return fmt::format("{} … [cut: the record keeps the first {} characters]", text, kept);
  };
  const auto cut = [](const std::string& text, int chars, int kept) {
    return fmt::format("{} … [cut: {} shown; the record keeps the first {} characters]", base::cp_head(text, chars),
                       chars, kept);
  };

  const std::string topic = "When did the zorblax_window run first show?";
  const std::string state = "What is the current state of 'zorblax_window' and of 'deep_zorblax_dir'?";
  struct View {
    std::string name;
    std::function<std::string()> block;
    std::vector<std::string> shows;
  };
  const auto events = [&](Json req) {
    return [&agent, &project, req]() mutable {
      req["op"] = "events";
      return agent.call(project, req).value("block", "");
    };
  };
  const std::vector<View> views = {
      {"the events listing", events(Json::object()), {"$ " + whole(cmd, 200), "file_view " + whole(kept_path, 300)}},
      {"the relevant events", events({{"query", topic}}),
       {"`" + cmd + "` … [cut: the record keeps the first 200 characters]"}},
      {"the step window", events({{"steps", "0-1"}}),
       {"test_run: " + whole(cmd, 200), "file_view: " + whole(kept_path, 300)}},
      {"the first evidence", events({{"first_seen", true}, {"query", topic}}), {"test_run: " + cut(cmd, 100, 200)}},
      {"the story", events({{"story", true}}),
       {"## Final verification: [step 0] " + cut(cmd, 120, 200) + " → exit ok"}},
      {"the timeline", [&] { return agent.call(project, {{"op", "timeline"}}).value("block", ""); },
       {whole(cmd, 200)}},
      {"the state digest", [&] { return agent.retrieve(project, state); },
       {"last seen: test_run " + cut(cmd, 80, 200), "last seen: file_view " + cut(kept_path, 80, 300)}},
      // Asked after the retrieval, which waits for the models.
      {"the deep context",
       [&] { return agent.call(project, {{"op", "deep_recall"}, {"query", topic}}).value("block", ""); },
       {"## Final verification: [step 0] " + cut(cmd, 120, 200)}},
  };
  static const base::Regex record_length(R"(\[cut: \d+ of (200|300) characters\])");
  for (const View& view : views) {
    SCOPED_TRACE(view.name);
    const std::string block = view.block();
    for (const std::string& part : view.shows) EXPECT_NE(block.find(part), std::string::npos) << part << "\n" << block;
    EXPECT_FALSE(record_length.contains(block)) << block;
  }
}

}  // namespace
}  // namespace tamberlow::prompt_hook
