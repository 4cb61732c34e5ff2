// What a user or an agent is told at the edges, through the real daemon and
// the real tool server: the instructions of a session whose daemon
// extracts nothing, a batch fact whose reason is no text, a listing's limit,
// the files a net result leaves out, an erase or a core edit on a
// read-only or full file system, and a second daemon started on a socket
// that one already serves. Each says what happened and a step that
// applies, and the step is taken here to see that it works.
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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <sstream>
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

// The input schema of the tool `name` as the real tool server lists it to
// the host, which may check an agent's arguments against it.
Json tool_schema(const std::string& name) {
  tamberlow::testing::TempDir data, home;
  const Json list = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  const base::RunResult r = tamberlow::testing::run_with_env(
      {TOOL_SERVER_BIN},
      {{"TAMBERLOW_MEMORY_SOCK", data.file("nobody.sock")}, {"TAMBERLOW_DATA_DIR", data.path()}, {"HOME", home.path()}},
      base::dump_compact(list) + "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::optional<Json> reply = base::parse_json(base::strip(r.out));
  if (reply && reply->contains("result")) {
    for (const Json& tool : (*reply)["result"]["tools"]) {
      if (tool.value("name", "") == name) return tool["inputSchema"];
    }
  }
  ADD_FAILURE() << "no tool " << name << " listed: " << r.out << r.err;
  return Json::object();
}

// Writes to `path` until its file system has no room left.
void fill_file_system(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  const std::string chunk(64 * 1024, 'f');
  ssize_t n = 0;
  while ((n = ::write(fd, chunk.data(), chunk.size())) > 0) {
  }
  const int err = errno;
  ::close(fd);
  ASSERT_EQ(n, -1);
  ASSERT_EQ(err, ENOSPC) << std::strerror(err);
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

// "extracts" is true only when the extractor can start as far as the daemon
// can tell without starting it: not while the program TAMBERLOW_LLM_BIN
// names cannot be run, nor while it has just failed to start for the embed
// model. The reasons say why and what to do, the tool server's
// instructions follow, and once the program is mended it extracts again.
TEST(BoundaryWords, ExtractsOnlyWhileTheExtractorsProgramCanStart) {
  tamberlow::testing::TempDir files, data, home;
  const std::string bin = files.file("llm");
  // The program, written whole in its place with the mode given.
  auto write_program = [&](const std::string& body, mode_t mode) {
    const std::string tmp = files.write("llm.new", "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(::chmod(tmp.c_str(), mode), 0);
    ASSERT_EQ(::rename(tmp.c_str(), bin.c_str()), 0);
  };
  const std::string serves = "exec " + tamberlow::testing::model_server_bin() + " \"$@\"";
  const std::string gguf = files.write("model.gguf", "\n");
  const std::string agent = std::string(tool_server::INSTRUCTIONS_BASE) + std::string(tool_server::AGENT_CAPTURE_TAIL);
  const std::string automatic =
      std::string(tool_server::INSTRUCTIONS_BASE) + std::string(tool_server::AUTO_CAPTURE_TAIL);
  auto status = [](const DaemonChild& d) { return d.call({{"op", "ping"}})["status"]; };

  // A program this user may not run.
  write_program(serves, 0600);
  {
    DaemonChild d(real_daemon({{"TAMBERLOW_LLM_BIN", bin}, {"TAMBERLOW_EXTRACTOR_GGUF", gguf}}));
    ASSERT_TRUE(d.wait_listening()) << d.err();
    Json st = status(d);
    EXPECT_EQ(st["extractor"], true);
    EXPECT_EQ(st["extracts"], false) << st.dump();
    EXPECT_EQ(st["reasons"].value("extractor", ""),
              "the extractor model cannot start: the model server program " + bin +
                  " (TAMBERLOW_LLM_BIN) cannot be run: it has no execute permission for this user \u2014 make it "
                  "runnable (chmod +x " + bin + "), or make TAMBERLOW_LLM_BIN name one that runs; the daemon takes it "
                  "up by itself");
    EXPECT_EQ(instructions(d.sock(), data.path(), home.path()), agent);
    ASSERT_EQ(::chmod(bin.c_str(), 0700), 0);
    st = status(d);
    EXPECT_EQ(st["extracts"], true) << st.dump();
    EXPECT_FALSE(st.value("reasons", Json::object()).contains("extractor")) << st.dump();
    EXPECT_EQ(instructions(d.sock(), data.path(), home.path()), automatic);
  }

  // A program that exits at once: the daemon starts it for the embed model
  // first, and from its failure on the extractor is not said to extract.
  write_program("exit 1", 0700);
  DaemonChild d(
      real_daemon({{"TAMBERLOW_LLM_BIN", bin}, {"TAMBERLOW_EXTRACTOR_GGUF", gguf}, {"TAMBERLOW_EMBED_GGUF", gguf}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  ASSERT_TRUE(d.wait_err("embed server start failed", 60.0)) << d.err();
  Json st = status(d);
  EXPECT_EQ(st["extracts"], false) << st.dump();
  // Its words are the model pool's tests'.
  EXPECT_NE(st["reasons"].value("extractor", "").find(bin + " (TAMBERLOW_LLM_BIN) failed to start for the embed model"),
            std::string::npos)
      << st.dump();
  EXPECT_EQ(instructions(d.sock(), data.path(), home.path()), agent);
  // Mended: what would start now is not what failed.
  write_program(serves, 0700);
  st = status(d);
  EXPECT_EQ(st["extracts"], true) << st.dump();
  EXPECT_EQ(instructions(d.sock(), data.path(), home.path()), automatic);
}

// An extractor whose slot cannot hold the extraction prompt with its
// answer extracts nothing: once a turn meets it, "extract" answers an
// error whose hint names the context a slot needs, the status says it
// does not extract (with that reason), and the tool server tells the agent
// to save facts itself. One whose slot holds it extracts as before.
TEST(BoundaryWords, AnExtractorTooSmallForItsPromptSaysSo) {
  tamberlow::testing::TempDir tmp, data, home;
  const std::string project = tmp.file("proj");
  ASSERT_TRUE(base::make_dirs(project));
  const std::string agent = std::string(tool_server::INSTRUCTIONS_BASE) + std::string(tool_server::AGENT_CAPTURE_TAIL);
  const std::string automatic =
      std::string(tool_server::INSTRUCTIONS_BASE) + std::string(tool_server::AUTO_CAPTURE_TAIL);
  const std::string turn = base::dump_compact(Json{{"type", "user"},
                                                   {"message", {{"role", "user"}, {"content", "ship the parser"}}}}) +
                           "\n";
  struct Case {
    std::vector<std::string> args;
    long long slot;  // a slot's context
    bool fits;
  } cases[] = {
      {{"-c", "1024"}, 1024, false},
      {{"-c", "8192", "-np", "4"}, 2048, false},
      {{"-c", "8192"}, 8192, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::join(c.args, " "));
    tamberlow::testing::TempDir server;
    const std::string url = standin_models::server_with(server, {{"STANDIN_SILENT_CHAT", "1"}}, c.args);
    ASSERT_FALSE(url.empty());
    DaemonChild d(real_daemon({{"TAMBERLOW_LLM_URL", url}, {"HOME", home.path()}}));
    ASSERT_TRUE(d.wait_listening()) << d.err();
    EXPECT_EQ(d.call({{"op", "ping"}})["status"]["extracts"], true);  // nothing known yet

    const Json reply = d.call({{"op", "extract"}, {"ws", ""}, {"root", project}, {"transcript", turn}}, 60.0);
    const Json st = d.call({{"op", "ping"}})["status"];
    if (c.fits) {
      EXPECT_EQ(reply["ok"], true) << reply.dump();
      EXPECT_EQ(st["extracts"], true) << st.dump();
      EXPECT_EQ(instructions(d.sock(), data.path(), home.path()), automatic);
      continue;
    }
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply["error"], "extractor-too-small") << reply.dump();
    EXPECT_TRUE(reply["stats"].is_object()) << reply.dump();
    const std::string hint = reply.value("hint", "");
    EXPECT_TRUE(hint.starts_with("the extractor server at " + url + " cannot take the prompt of extraction: its "
                                 "context of " + std::to_string(c.slot) + " tokens a slot cannot hold the prompt's "))
        << hint;
    EXPECT_NE(hint.find(" tokens that cannot be cut and an answer of 1600 \u2014 start it with a context of at least "),
              std::string::npos)
        << hint;
    EXPECT_TRUE(hint.ends_with(" tokens a slot (its -c is the context of all its slots together)")) << hint;
    EXPECT_EQ(st["extractor"], true) << st.dump();
    EXPECT_EQ(st["extracts"], false) << st.dump();
    EXPECT_EQ(st["reasons"].value("extractor", ""), hint) << st.dump();
    EXPECT_EQ(instructions(d.sock(), data.path(), home.path()), agent);
    // The next turn meets the same, and the log says it once.
    const Json again = d.call({{"op", "extract"}, {"ws", ""}, {"root", project}, {"transcript", turn}}, 60.0);
    EXPECT_EQ(again["hint"], hint) << again.dump();
    EXPECT_EQ(count_of(d.err(), "tamberlow-memory: " + hint), 1u) << d.err();
  }
}

// Through the tool server: a batch fact whose why is no text is the only
// one kept out, named, with the step; a batch that keeps every fact out is
// refused naming each; the listing's limit is checked as search's is and
// cuts what the agent is shown; and a net result past its cap names the
// calls, each one the tool's schema takes, that list the files it left
// out, whose results hold them and nothing else.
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
  // result lists twelve, the story eight. In a second project an edit of
  // the first file comes last, which the host refused.
  const Json events_schema = tool_schema("events");
  tamberlow::testing::TempDir refused_in;
  const ToolServerCalls refused_tool(TOOL_SERVER_BIN, d, refused_in.path());
  const auto at = [](int second) { return fmt::format("2025-06-01T10:00:{:02}Z", second); };
  const auto file = [&](const std::string& root, int i) { return root + fmt::format("/src/mod{:02}.py", i); };
  const auto transcript = [&](const std::string& root, bool refused_last) {
    std::string text;
    for (int i = 0; i < 14; ++i) {
      text += lines::call(fmt::format("toolu_w{}", i), "Write",
                          {{"file_path", file(root, i)}, {"content", fmt::format("value = {}\n", i)}}, at(i));
      text += lines::result(fmt::format("toolu_w{}", i));
    }
    text += lines::call("toolu_e", "Edit",
                        {{"file_path", file(root, 12)}, {"old_string", "value = 12"}, {"new_string", "value = 120"}},
                        at(20));
    text += lines::result("toolu_e");
    if (refused_last) {
      text += lines::call("toolu_r", "Edit",
                          {{"file_path", file(root, 0)}, {"old_string", "value = 0"}, {"new_string", "value = -1"}},
                          at(30));
      text += lines::result("toolu_r", true, "String to replace not found in file.");
    }
    return text;
  };
  for (const auto& [root, events] : {std::pair{project.path(), 15}, std::pair{refused_in.path(), 16}}) {
    ASSERT_EQ(d.call({{"op", "ingest_events"}, {"ws", "w1"}, {"root", root},
                      {"transcript", transcript(root, root == refused_in.path())}}),
              Json({{"ok", true}, {"events", events}}));
  }

  static const base::Regex kLeftOut(
      R"(\n\(([0-9]+) more changed files are not listed: their last changes came after step ([0-9]+); `events` (\{[^}]*\}) and (\{[^}]*\}) list every file change made since\)$)");
  const struct {
    const ToolServerCalls& tool;
    Json view;
    std::string files, after, edits, creations;
  } views[] = {
      {tool, {{"net", true}}, "2", "11", R"({"kind": "file_edit", "limit": 1})",
       R"({"kind": "file_create", "limit": 2})"},
      {tool, {{"story", true}}, "6", "7", R"({"kind": "file_edit", "limit": 1})",
       R"({"kind": "file_create", "limit": 6})"},
      {refused_tool, {{"net", true}}, "2", "11", R"({"kind": "file_edit", "ok": true, "limit": 1})",
       R"({"kind": "file_create", "ok": true, "limit": 2})"},
      {refused_tool, {{"story", true}}, "6", "7", R"({"kind": "file_edit", "ok": true, "limit": 1})",
       R"({"kind": "file_create", "ok": true, "limit": 6})"},
  };
  for (const auto& v : views) {
    SCOPED_TRACE(v.view.dump() + (&v.tool == &refused_tool ? " with a refused edit last" : ""));
    std::string text = v.tool("events", v.view);
    // The story's last section follows the net result's; the cost footer
    // follows the view.
    text = text.substr(0, text.find("\n\n## ", text.find("## Net result")));
    text = text.substr(0, text.rfind("\n\u2014 "));
    const std::optional<base::Match> m = kLeftOut.search(text);
    ASSERT_TRUE(m.has_value()) << text;
    EXPECT_EQ(m->str(1), v.files);
    EXPECT_EQ(m->str(2), v.after);
    EXPECT_EQ(m->str(3), v.edits);
    EXPECT_EQ(m->str(4), v.creations);
    // Each call is one the tool's schema takes, and made through the tool
    // server, they list every change of the files left out, each once,
    // and nothing of those listed.
    std::string listings;
    for (const std::string& named : {m->str(3), m->str(4)}) {
      const std::optional<Json> args = base::parse_json(named);
      ASSERT_TRUE(args.has_value()) << named;
      for (const auto& [key, value] : args->items()) {
        const Json& property = events_schema["properties"][key];
        EXPECT_EQ(property.value("type", ""), value.is_string()    ? "string"
                                              : value.is_boolean() ? "boolean"
                                                                   : "integer")
            << key;
        if (property.contains("enum")) {
          EXPECT_NE(std::find(property["enum"].begin(), property["enum"].end(), value), property["enum"].end());
        }
      }
      listings += v.tool("events", *args);
    }
    const int first_left_out = std::stoi(v.after) + 1;
    for (int i = 0; i < 14; ++i) {
      const std::string name = fmt::format("mod{:02}.py", i);
      const bool left_out = i >= first_left_out;
      // Written once each; the thirteenth edited again.
      EXPECT_EQ(count_of(listings, name), left_out ? (i == 12 ? 2u : 1u) : 0u) << name << "\n" << listings;
      EXPECT_EQ(text.find(name) != std::string::npos, !left_out) << name << "\n" << text;
    }
    EXPECT_NE(listings.find("value = 120"), std::string::npos) << listings;
    EXPECT_EQ(listings.find("FAILED"), std::string::npos) << listings;
  }
}

// An erase or a core edit that cannot write answers "ok": false beside its
// cause and the step that cause calls for, a remember on a read-only file
// system names the same, each says it once in the daemon's log, and the
// entry and the core block stay as they were: on a
// read-only file system where its lock cannot be had (a daemon started on
// the read-only folder, its lock file there or not), where the lock can
// but the write cannot (the folder reached through a read-only bind mount
// of it, after the daemon wrote it by its own path: the lock is the
// folder's, whatever the path), and on a full file system, where the step
// is taken to see that it works.
TEST(BoundaryWords, AWriteThatCannotBeMadeSaysWhatStaysAndTheStep) {
  const std::string& url = standin_models::server_url();
  enum class Where { kReadOnly, kReadOnlyView, kFull };
  struct Case {
    std::string name;
    Where where;
    bool lock_file;  // whether the memory folder keeps its .lock
  };
  const std::vector<Case> cases = {
      {"started on a read-only folder, with its lock file", Where::kReadOnly, true},
      {"started on a read-only folder, without a lock file", Where::kReadOnly, false},
      {"a read-only view of a folder written by its own path", Where::kReadOnlyView, true},
      {"a full file system", Where::kFull, true},
  };
  const std::string fact = "Deploys go out from the ci runner.", old_core = "Release from main only.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tamberlow::testing::TempDir tmp;
    const std::string project = tmp.file("proj"), view = tmp.file("view");
    ASSERT_TRUE(base::make_dirs(project));
    ASSERT_TRUE(base::make_dirs(view));
    // The project as the failed writes name it.
    const std::string written_in = c.where == Where::kReadOnlyView ? view : project;
    const auto in_project = [&](Json req, const std::string& root) {
      req["ws"] = "w1";
      req["root"] = root;
      return req;
    };
    // Its memory, stored by a daemon that can write it: one before the
    // mount, or the daemon under it by the project's own path.
    std::string id;
    const auto store = [&](const DaemonChild& writer) {
      const Json stored = writer.call(in_project({{"op", "remember"}, {"text", fact}}, project));
      ASSERT_TRUE(stored.contains("id")) << stored.dump();
      id = stored["id"].get<std::string>();
      ASSERT_EQ(writer.call(in_project({{"op", "edit_core"}, {"text", old_core}}, project)), Json({{"ok", true}}));
    };
    if (c.where == Where::kReadOnly) {
      DaemonChild writer(real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}}));
      ASSERT_TRUE(writer.wait_listening()) << writer.err();
      ASSERT_NO_FATAL_FAILURE(store(writer));
    }
    const std::string memory = entry_vault::project_memory_dir(written_in);
    if (!c.lock_file) {
      ASSERT_TRUE(base::remove_file(memory + "/.lock"));
    }

    DaemonOptions opts = real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}});
    opts.under = c.where == Where::kFull ? under_small_mount(project) : under_read_only_mount(project);
    if (opts.under.empty()) GTEST_SKIP() << "this machine allows no mount namespace for a mount of the test's own";
    if (c.where == Where::kReadOnlyView) {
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
    // The daemon's own view of a path: a full file system is mounted where
    // only its namespace sees it.
    const auto seen = [&](const std::string& path) {
      return c.where == Where::kFull ? fmt::format("/proc/{}/root{}", d.pid(), path) : path;
    };
    const auto core_block = [&] {
      std::ifstream in(seen(entry_vault::project_memory_dir(project) + "/core.md"));
      return (std::ostringstream() << in.rdbuf()).str();
    };
    if (c.where != Where::kReadOnly) {
      ASSERT_NO_FATAL_FAILURE(store(d));
    }
    if (c.where == Where::kFull) {
      ASSERT_NO_FATAL_FAILURE(fill_file_system(seen(project + "/filler")));
    }

    const std::string erase_head = "not erased, the entry stays: ";
    const std::string lock_words =
        "cannot lock " + memory + ": cannot " +
        (c.lock_file ? "open " + memory + "/.lock to write" : "make " + memory + "/.lock") +
        ": Read-only file system. Nothing is written on a read-only file system: mount it read-write to write there.";
    const std::string cause = c.where == Where::kFull ? "No space left on device" : "Read-only file system";
    const std::string step = c.where == Where::kFull
                                 ? "free space on its file system, then "
                                 : "nothing is written on a read-only file system: mount it read-write, then ";
    const std::string erase_words =
        c.where == Where::kReadOnly ? erase_head + lock_words
                                    : erase_head + "cannot write " + memory + "/.erased: " + cause + " \u2014 " + step +
                                          "erase again";
    const std::string core_words =
        c.where == Where::kReadOnly ? lock_words
                                    : "cannot write " + memory + "/core.md: " + cause +
                                          "; the core block is as it was \u2014 " + step + "write the core block again";
    const std::string remember_words =
        c.where == Where::kReadOnly ? lock_words
                                    : "not remembered: cannot append to " + memory + "/memory.jsonl: " + cause +
                                          " \u2014 " + step + "remember again";
    const Json remember = in_project({{"op", "remember"}, {"text", "Hotfixes are tagged by the release owner."}},
                                     written_in);
    for (int time = 0; time < 2; ++time) {
      EXPECT_EQ(d.call(in_project({{"op", "erase"}, {"id", id}}, written_in)),
                Json({{"ok", false}, {"error", erase_words}}));
      EXPECT_EQ(d.call(in_project({{"op", "edit_core"}, {"text", "Release from any branch."}}, written_in)),
                Json({{"ok", false}, {"error", core_words}}));
      // A full file system may still hold a line as short as a memory's.
      if (c.where != Where::kFull) {
        EXPECT_EQ(d.call(remember), Json({{"error", remember_words}}));
      }
    }
    // Said once each (a lock's refusal without the erase's head).
    for (const std::string& said : {c.where == Where::kReadOnly ? lock_words : erase_words, core_words,
                                    c.where == Where::kFull ? core_words : remember_words}) {
      ASSERT_TRUE(d.wait_err(said, 60.0)) << d.err();
      EXPECT_EQ(count_of(d.err(), said), 1u) << d.err();
    }
    EXPECT_NE(d.call(in_project({{"op", "list"}}, written_in)).dump().find(id), std::string::npos);
    EXPECT_EQ(core_block(), old_core);
    if (c.where != Where::kFull) continue;

    ASSERT_TRUE(base::remove_file(seen(project + "/filler")));
    EXPECT_EQ(d.call(in_project({{"op", "erase"}, {"id", id}}, written_in)), Json({{"ok", true}}));
    EXPECT_EQ(d.call(in_project({{"op", "edit_core"}, {"text", "Release from any branch."}}, written_in)),
              Json({{"ok", true}}));
    EXPECT_EQ(d.call(in_project({{"op", "list"}}, written_in)).dump().find(id), std::string::npos);
    EXPECT_EQ(core_block(), "Release from any branch.");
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
