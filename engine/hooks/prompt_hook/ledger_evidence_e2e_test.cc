// What an agent is shown of the event record, asking a real daemon child
// through its socket and through the real prompt hook: only what the record
// holds, one line per record, and nothing at all from a record that cannot
// be read, which every ledger view says instead, naming the file.
#include "engine/base/json_text.h"
#include "engine/base/process.h"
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

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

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
constexpr std::string_view kStateQuestion = "What did src/app.py contain at step 2 of the zorblax deploy work?";
constexpr std::string_view kStateHeader = "STATE AS OF STEP 2 (exact, replayed from the event record):";
constexpr std::string_view kActivityHeader = "## Relevant recorded activity (exact — the actual captured events)";

// A ledger that is there and cannot be read (the user's own at mode 000,
// root's at 0600, a folder in its place) is never read as an empty one:
// every ledger view answers the refusal naming the file and the next step,
// an ingestion does not answer ok for calls it could not record, the
// daemon's log says each once, and the retrieval and the hook show no
// ledger evidence (what they showed while it could be read) while the
// memories still serve.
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
      {{"op", "timeline"}},
      {{"op", "file_brief"}, {"file", "src/app.py"}},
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
    ASSERT_EQ(agent.call(project, {{"op", "remember"}, {"text", kMemory}}).value("ok", false), true);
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

}  // namespace
}  // namespace tamberlow::prompt_hook
