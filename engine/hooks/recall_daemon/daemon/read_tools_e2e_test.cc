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

namespace tamberlow::recall_daemon::testing {
namespace {

TEST(ReadToolsEndToEnd, BriefingGetAndRelatedThroughTheToolServer) {
  DaemonChild daemon(real_daemon());
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  tamberlow::testing::TempDir project, home;
  const std::string mem_dir = entry_vault::project_memory_dir(project.path());

  auto upsert = [&](const std::string& text, const Json& extra) {
    Json e = entry_vault::new_entry(text, "semantic");
    for (const auto& [k, v] : extra.items()) e[k] = v;
    const Json reply = daemon.call({{"op", "upsert"}, {"ws", "w1"}, {"root", project.path()}, {"entry", e}});
    EXPECT_EQ(reply, Json({{"ok", true}}));
    return e["id"].get<std::string>();
  };
  const std::string rule = upsert("Run make lint before every commit", {{"pinned", true}});
  const std::string warning = upsert("Do not hand-edit the generated protobuf files", {{"polarity", "avoid"}});
  upsert("The staging database moved to eu-west-1", {{"salience", 0.8}});
  const std::string replaced = upsert("Releases are cut on mondays", Json::object());
  const std::string replacing = upsert("Releases are cut on tuesdays", {{"supersedes", replaced}});
  const std::string linked = upsert("The billing service owns the invoices table", Json::object());
  ASSERT_TRUE(relation_web::append_edge(relation_web::graph_path(mem_dir),
                                        relation_web::new_edge("billing service", "owns", "invoices table",
                                                               {linked, nullptr})));

  const std::map<std::string, std::string> env = {{"TAMBERLOW_MEMORY_SOCK", daemon.sock()},
                                                  {"TAMBERLOW_DATA_DIR", daemon.data_root()},
                                                  {"TAMBERLOW_WORKSPACE_ID", "w1"},
                                                  {"CLAUDE_PROJECT_DIR", project.path()},
                                                  {"HOME", home.path()}};
  // One tool server run: initialize, then the call; the call's result.
  auto tool = [&](const std::string& name, const Json& args) {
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
        {TOOL_SERVER_BIN}, env, base::dump_compact(init) + "\n" + base::dump_compact(call) + "\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Json result;
    for (const std::string& line : base::split_lines(r.out)) {
      std::optional<Json> msg = base::parse_json(line);
      if (msg && msg->value("id", 0) == 2) result = (*msg)["result"];
    }
    EXPECT_TRUE(result.is_object()) << name << ": " << r.out;
    return result;
  };
  auto text_of = [](const Json& result) { return result["content"][0]["text"].get<std::string>(); };

  const std::string ring = mem_dir + "/injected-recent.jsonl";
  const Json brief = tool("briefing", Json::object());
  EXPECT_EQ(brief["isError"], false);
  const std::string block = text_of(brief);
  const std::size_t rules = block.find("## Always-true rules (pinned)");
  const std::size_t warnings = block.find("## Active warnings \u2014 do NOT repeat these");
  ASSERT_NE(rules, std::string::npos) << block;
  ASSERT_NE(warnings, std::string::npos) << block;
  EXPECT_GT(block.find("[m:" + rule + "]"), rules);
  EXPECT_LT(block.find("[m:" + rule + "]"), warnings);
  EXPECT_GT(block.find("[m:" + warning + "]"), warnings);
  EXPECT_EQ(base::split_lines(base::read_file(ring).value_or("")).size(), 1u);

  const Json got = tool("get", {{"id", replaced.substr(0, 8)}});
  EXPECT_EQ(got["isError"], false);
  const std::optional<Json> record = base::parse_json(text_of(got));
  ASSERT_TRUE(record) << text_of(got);
  EXPECT_EQ((*record)["entry"]["id"], replaced);
  EXPECT_EQ((*record)["superseded_by"], replacing);

  const Json nope = tool("get", {{"id", "nope"}});
  EXPECT_EQ(nope["isError"], true);
  EXPECT_NE(text_of(nope).find("unknown id"), std::string::npos) << text_of(nope);

  // The query's words seed "billing service", whose edge names the linked entry.
  const Json near = tool("related", {{"query", "what does the billing service own"}});
  EXPECT_EQ(near["isError"], false);
  EXPECT_TRUE(text_of(near).starts_with("[m:" + linked + "]")) << text_of(near);
  EXPECT_EQ(daemon.err().find("Sanitizer"), std::string::npos) << daemon.err();
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
