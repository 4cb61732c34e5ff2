// What a user or an agent is told at the edges, through the real daemon and
// the real tool server: the instructions of a session whose daemon
// extracts nothing, a batch fact whose reason is no text, a listing's limit,
// the files a net result leaves out, an erase on a read-only file system,
// and a second daemon started on a socket that one already serves. Each
// says what happened and a step that applies, and the step is taken here
// to see that it works.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"
#include "engine/tool_server/instructions.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace lines = event_journal::test_lines;

using tamberlow::testing::count_of;

// The instructions the real tool server gives at initialize, reaching the
// daemon at `sock`, with the data root `data` (which holds the switch
// file).
std::string instructions(const std::string& sock, const std::string& data, const std::string& home) {
  const Json init = {{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "initialize"},
                     {"params", {{"protocolVersion", "2024-11-05"}, {"capabilities", Json::object()}}}};
  const base::RunResult r = tamberlow::testing::run_with_env(
      {TOOL_SERVER_BIN}, {{"TAMBERLOW_MEMORY_SOCK", sock}, {"TAMBERLOW_DATA_DIR", data}, {"HOME", home}},
      base::dump_compact(init) + "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::optional<Json> reply = base::parse_json(base::strip(r.out));
  EXPECT_TRUE(reply.has_value()) << r.out << r.err;
  return reply ? (*reply)["result"].value("instructions", "") : "";
}

// The agent is told to save facts itself whenever no model captures them:
// extraction switched off, or a daemon that says it extracts nothing
// (the default set-up, which has no extractor), whatever the switch asks.
// A daemon that extracts, or none that answers, leaves the switch's word.
TEST(BoundaryWords, TheInstructionsFollowWhetherTheDaemonExtracts) {
  DaemonChild none(real_daemon());
  // An extractor by URL counts as extracting until a call to it fails.
  DaemonChild extracting(real_daemon({{"TAMBERLOW_LLM_URL", "http://127.0.0.1:9"}}));
  ASSERT_TRUE(none.wait_listening()) << none.err();
  ASSERT_TRUE(extracting.wait_listening()) << extracting.err();
  ASSERT_EQ(none.call({{"op", "ping"}})["status"]["extracts"], false);
  ASSERT_EQ(extracting.call({{"op", "ping"}})["status"]["extracts"], true);

  tamberlow::testing::TempDir data, home;
  const std::string agent = std::string(tool_server::INSTRUCTIONS_BASE) + std::string(tool_server::AGENT_CAPTURE_TAIL);
  const std::string automatic =
      std::string(tool_server::INSTRUCTIONS_BASE) + std::string(tool_server::AUTO_CAPTURE_TAIL);
  struct Case {
    std::string name;
    std::string sock;
    std::optional<std::string> switch_file;
    const std::string& want;
  } cases[] = {
      {"a daemon that extracts nothing", none.sock(), std::nullopt, agent},
      {"a daemon that extracts nothing, the switch local", none.sock(), "local", agent},
      {"a daemon that extracts", extracting.sock(), std::nullopt, automatic},
      {"a daemon that extracts, the switch off", extracting.sock(), "off\n", agent},
      {"no daemon answering", data.file("nobody.sock"), std::nullopt, automatic},
      {"no daemon answering, the switch off", data.file("nobody.sock"), "off", agent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::remove_file(data.file("memory-extraction-mode"));
    if (c.switch_file) {
      ASSERT_TRUE(base::atomic_write(data.file("memory-extraction-mode"), *c.switch_file));
    }
    EXPECT_EQ(instructions(c.sock, data.path(), home.path()), c.want);
  }
}

// Through the tool server: a batch fact whose why is no text is the only
// one kept out, named, with the step; a batch that keeps every fact out is
// refused naming each; the listing's limit is checked as search's is and
// cuts what the agent is shown; and a net result past its cap names the
// listing that shows the files it left out, whose result holds them.
TEST(BoundaryWords, ToolRepliesSayWhatWasNotDoneAndTheStep) {
  DaemonChild d(real_daemon());
  ASSERT_TRUE(d.wait_listening()) << d.err();
  tamberlow::testing::TempDir project;
  const ToolServerCalls tool(TOOL_SERVER_BIN, d, project.path());
  const auto stored_texts = [&] {
    return d.call({{"op", "list"}, {"ws", "w1"}, {"root", project.path()}}).dump();
  };

  const std::vector<Json> reasons = {Json::array({"a"}), true, 0, 2.5, Json{{"because", "x"}}};
  unsigned seed = 1;
  for (const Json& why : reasons) {
    SCOPED_TRACE(why.dump());
    const std::string kept = random_fact(seed++), refused = random_fact(seed++), reasoned = random_fact(seed++);
    const Json facts = Json::array({{{"text", kept}}, {{"text", refused}, {"why", why}},
                                    {{"text", reasoned}, {"why", "the release job reads it."}}});
    const std::optional<Json> reply = base::parse_json(tool("remember_batch", {{"facts", facts}}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE((*reply)["ids"][0].is_string()) << reply->dump();
    EXPECT_TRUE((*reply)["ids"][1].is_null()) << reply->dump();
    EXPECT_TRUE((*reply)["ids"][2].is_string()) << reply->dump();
    EXPECT_EQ((*reply)["added"], 2);
    EXPECT_EQ((*reply)["skipped"], 1);
    EXPECT_EQ(reply->value("note", ""), "Fact 2 was not stored: why must be text, not " + base::value_text(why) +
                                            "; send it again with its why as one text, or without a why.");
    const std::string listed = stored_texts();
    EXPECT_NE(listed.find(kept), std::string::npos);
    EXPECT_NE(listed.find(reasoned.substr(0, reasoned.size() - 1) + " \u2014 because the release job reads it"),
              std::string::npos)
        << listed;
    EXPECT_EQ(listed.find(refused), std::string::npos);
  }
  const std::string words = "why must be text, not " + base::value_text(Json(true));
  const struct {
    Json facts;
    std::string error;
  } refusals[] = {
      {Json::array({{{"text", "The nightly job prunes caches."}, {"why", true}}}), "fact 1: " + words},
      {Json::array({{{"text", "The nightly job prunes caches."}, {"why", true}}, {{"text", " "}}}),
       "fact 1: " + words + "; fact 2: text is required: the fact, one self-contained sentence"},
  };
  for (const auto& r : refusals) {
    const Json result = tool.result("remember_batch", {{"facts", r.facts}});
    EXPECT_EQ(result["isError"], true) << result.dump();
    EXPECT_EQ(result["content"][0]["text"], base::dump_spaced(Json{{"error", r.error}}));
  }
  EXPECT_EQ(stored_texts().find("nightly job"), std::string::npos);

  // Ten memories stand: a limit below, at and above their count.
  ASSERT_EQ(d.call({{"op", "list"}, {"ws", "w1"}, {"root", project.path()}})["entries"].size(), 10u);
  const struct {
    Json limit;
    std::optional<std::string> error;
    std::size_t shown;
  } limits[] = {
      {"x", "limit is not a whole number: x", 0}, {Json::array({1}), "limit is not a whole number: [1]", 0},
      {1, std::nullopt, 1},  {"2", std::nullopt, 2},  {10, std::nullopt, 10}, {40, std::nullopt, 10},
  };
  for (const auto& l : limits) {
    SCOPED_TRACE(l.limit.dump());
    const Json result = tool.result("list", {{"limit", l.limit}});
    const std::string text = result["content"][0].value("text", "");
    if (l.error) {
      EXPECT_EQ(result["isError"], true);
      EXPECT_EQ(text, base::dump_spaced(Json{{"error", *l.error}}));
      continue;
    }
    EXPECT_EQ(result["isError"], false) << text;
    EXPECT_EQ(count_of(text, "[m:"), l.shown) << text;
    const std::string more = fmt::format("\u2026 +{} more \u2014 raise `limit`", 10 - l.shown);
    EXPECT_EQ(count_of(text, more), l.shown < 10 ? 1u : 0u) << text;
  }

  // Fourteen files written, the thirteenth edited again last: the net
  // result lists twelve, the story eight.
  std::string transcript;
  const auto at = [](int second) { return fmt::format("2025-06-01T10:00:{:02}Z", second); };
  const auto file = [&](int i) { return project.path() + fmt::format("/src/mod{:02}.py", i); };
  for (int i = 0; i < 14; ++i) {
    transcript += lines::call(fmt::format("toolu_w{}", i), "Write",
                              {{"file_path", file(i)}, {"content", fmt::format("value = {}\n", i)}}, at(i));
    transcript += lines::result(fmt::format("toolu_w{}", i));
  }
  transcript += lines::call("toolu_e", "Edit",
                            {{"file_path", file(12)}, {"old_string", "value = 12"}, {"new_string", "value = 120"}},
                            at(20));
  transcript += lines::result("toolu_e");
  ASSERT_EQ(d.call({{"op", "ingest_events"}, {"ws", "w1"}, {"root", project.path()}, {"transcript", transcript}}),
            Json({{"ok", true}, {"events", 15}}));

  static const base::Regex kLeftOut(
      R"(\n\(([0-9]+) more changed files are not listed: their last changes came after step ([0-9]+); `events` with kind \["file_edit", "file_create"\] and limit ([0-9]+) lists the ([0-9]+) file changes made since\)\n)");
  const struct {
    Json view;
    std::string files, after, changes;
  } views[] = {{{{"net", true}}, "2", "11", "3"}, {{{"story", true}}, "6", "7", "7"}};
  for (const auto& v : views) {
    SCOPED_TRACE(v.view.dump());
    const std::string text = tool("events", v.view);
    const std::optional<base::Match> m = kLeftOut.search(text);
    ASSERT_TRUE(m.has_value()) << text;
    EXPECT_EQ(m->str(1), v.files);
    EXPECT_EQ(m->str(2), v.after);
    EXPECT_EQ(m->str(3), v.changes);
    EXPECT_EQ(m->str(4), v.changes);
    const std::string listing = tool("events", {{"kind", Json::array({"file_edit", "file_create"})},
                                                {"limit", std::stoi(v.changes)}});
    const int first_left_out = std::stoi(v.after) + 1;
    for (int i = 0; i < 14; ++i) {
      const bool left_out = i >= first_left_out;
      EXPECT_EQ(listing.find(fmt::format("mod{:02}.py", i)) != std::string::npos, left_out) << i << "\n" << listing;
      EXPECT_EQ(text.find(fmt::format("mod{:02}.py", i)) != std::string::npos, !left_out) << i << "\n" << text;
    }
    EXPECT_NE(listing.find("value = 120"), std::string::npos) << listing;
  }
}

// An erase that cannot write on a read-only file system answers "ok":
// false beside its cause and the step, says it once in the daemon's log,
// and leaves the entry: where its lock cannot be had (a daemon started on
// the read-only folder, its lock file there or not), and where the lock
// can but the erase's own note cannot be written (the folder reached
// through a read-only bind mount of it, after the daemon wrote it by its
// own path: the lock is the folder's, whatever the path).
TEST(BoundaryWords, AnEraseOnAReadOnlyFileSystemSaysTheEntryStays) {
  const std::string& url = standin_models::server_url();
  struct Case {
    std::string name;
    bool lock_file;   // whether the memory folder keeps its .lock
    bool other_path;  // erased through a read-only view, written through its own path
  };
  const std::vector<Case> cases = {{"started on it, with its lock file", true, false},
                                   {"started on it, without a lock file", false, false},
                                   {"a read-only view of a folder written by its own path", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tamberlow::testing::TempDir tmp;
    const std::string project = tmp.file("proj"), view = tmp.file("view");
    ASSERT_TRUE(base::make_dirs(project));
    ASSERT_TRUE(base::make_dirs(view));
    // The project as the erase names it.
    const std::string erased_in = c.other_path ? view : project;
    const auto in_project = [&](Json req, const std::string& root) {
      req["ws"] = "w1";
      req["root"] = root;
      return req;
    };
    const std::string fact = "Deploys go out from the ci runner.";
    std::string id;
    if (!c.other_path) {
      DaemonChild writer(real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}}));
      ASSERT_TRUE(writer.wait_listening()) << writer.err();
      const Json stored = writer.call(in_project({{"op", "remember"}, {"text", fact}}, project));
      ASSERT_TRUE(stored.contains("id")) << stored.dump() << writer.err();
      id = stored["id"].get<std::string>();
    }
    const std::string memory = entry_vault::project_memory_dir(erased_in);
    if (!c.lock_file) {
      ASSERT_TRUE(base::remove_file(memory + "/.lock"));
    }

    DaemonOptions opts = real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}});
    opts.under = under_read_only_mount(project);
    if (opts.under.empty()) GTEST_SKIP() << "this machine allows no mount namespace for a read-only bind mount";
    if (c.other_path) {
      // The project writable by its own path and read-only by the view's,
      // in a mount namespace of the daemon's own.
      std::vector<std::string> words = opts.under;
      const auto script = std::find(words.begin(), words.end(), "sh");
      ASSERT_NE(script, words.end());
      words.erase(script, words.end());
      words.insert(words.end(), {"sh", "-c",
                                 "mount --bind \"$1\" \"$2\" && mount -o remount,bind,ro \"$2\" && shift 2 && "
                                 "exec \"$@\"",
                                 "view", project, view});
      opts.under = words;
    }
    DaemonChild d(opts);
    ASSERT_TRUE(d.wait_listening()) << d.err();
    if (c.other_path) {
      const Json stored = d.call(in_project({{"op", "remember"}, {"text", fact}}, project));
      ASSERT_TRUE(stored.contains("id")) << stored.dump() << d.err();
      id = stored["id"].get<std::string>();
    }
    const std::string head = "not erased, the entry stays: ";
    std::string said;  // what the daemon's log holds once
    for (int time = 0; time < 2; ++time) {
      const Json reply = d.call(in_project({{"op", "erase"}, {"id", id}}, erased_in));
      const std::string error = reply.value("error", "");
      EXPECT_EQ(reply, Json({{"ok", false}, {"error", error}}));
      ASSERT_TRUE(base::starts_with(error, head)) << error;
      if (c.other_path) {
        EXPECT_EQ(error, head + "cannot write " + memory + "/.erased: Read-only file system \u2014 nothing is written "
                                                           "on a read-only file system: mount it read-write, then "
                                                           "erase again");
        said = error;
      } else {
        EXPECT_EQ(error, head + "cannot lock " + memory + ": cannot " +
                             (c.lock_file ? "open " + memory + "/.lock to write" : "make " + memory + "/.lock") +
                             ": Read-only file system. Nothing is written on a read-only file system: mount it "
                             "read-write to write there.");
        said = error.substr(head.size());
      }
    }
    ASSERT_TRUE(d.wait_err(said, 60.0)) << d.err();
    EXPECT_EQ(count_of(d.err(), said), 1u) << d.err();
    EXPECT_NE(d.call(in_project({{"op", "list"}}, erased_in)).dump().find(id), std::string::npos);
  }
}

// `bash scripts/start-daemon` (what `bash scripts/run` ends with) while a
// daemon serves its socket: the start stops, saying which daemon serves,
// that it takes up the model files the script has just made, and how to
// stop it. Each is so: that daemon serves on and starts its embed model
// from the new file, the kill it names stops it, and the start then works.
TEST(BoundaryWords, ASecondStartSaysWhichDaemonServesTheSocketAndHowToStopIt) {
  tamberlow::testing::TempDir data, home;
  const std::string sock = data.file("memory.sock");
  DaemonOptions first = real_daemon({{"TAMBERLOW_DATA_DIR", data.path()},
                                     {"TAMBERLOW_LLM_BIN", tamberlow::testing::model_server_bin()},
                                     {"TAMBERLOW_EMBED_GGUF", data.file("standin-models/embed/model.gguf")},
                                     {"TAMBERLOW_RERANK_GGUF", data.file("standin-models/rerank/model.gguf")},
                                     {"STANDIN_SILENT_CHAT", "1"}});
  first.args = std::vector<std::string>{sock};
  DaemonChild serving(first);
  ASSERT_TRUE(serving.wait_listening()) << serving.err();
  const Json before = socket_shim::call(sock, Json{{"op", "ping"}}, 30.0);
  ASSERT_EQ(before["embedder"], false) << before.dump();

  base::SpawnOptions script;
  script.env = clean_env({{"TAMBERLOW_DATA_DIR", data.path()}, {"HOME", home.path()}});
  const base::RunResult r =
      base::run_capture({"/bin/bash", START_DAEMON_SCRIPT, BUILD_DIR}, std::chrono::seconds(120), script);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string pid = std::to_string(serving.pid());
  const std::string words =
      "tamberlow-memory: daemon stopped: a memory daemon already serves " + sock + " (process " + pid +
      ") and goes on serving it. It takes up by itself, within seconds or at its next use, a model server program "
      "or model file that comes to exist where its own variables name it (TAMBERLOW_LLM_BIN, TAMBERLOW_EMBED_GGUF "
      "and the other model files, or a reader in the models folder); it keeps the variables and the build it was "
      "started with. To start it anew with this start's, stop it (`kill " + pid +
      "`, or {\"op\": \"shutdown\"} on its socket) and start again\n";
  EXPECT_NE(r.err.find(words), std::string::npos) << r.err;

  const auto ping = [&] { return socket_shim::call(sock, Json{{"op", "ping"}}, 30.0); };
  ASSERT_TRUE(tamberlow::testing::wait_until([&] { return ping().value("embedder", false); }, 180.0))
      << ping().dump() << serving.err();

  EXPECT_EQ(base::run_capture({"/bin/sh", "-c", "kill " + pid}, std::chrono::seconds(20)).exit_code, 0);
  EXPECT_EQ(serving.wait_exit(60.0), 0) << serving.err();
  DaemonOptions again;
  again.bin = "/bin/bash";
  again.args = std::vector<std::string>{START_DAEMON_SCRIPT, BUILD_DIR};
  again.env = {{"TAMBERLOW_DATA_DIR", data.path()}, {"HOME", home.path()}};
  DaemonChild restarted(again);
  ASSERT_TRUE(restarted.wait_listening()) << restarted.err();
  EXPECT_NE(restarted.err().find("tamberlow-memory: listening on " + sock + "\n"), std::string::npos)
      << restarted.err();
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
