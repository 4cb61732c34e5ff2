// Every failure reads as a failure, through a real daemon child (with the
// stand-in model server for embeddings) and the real tool server program:
// a refused write is an error result, a missing or unreadable argument is
// refused rather than read as "nothing", and a request or reply too large
// for the road is told so.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/connection.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

class Failures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::make_dirs(project_));
    ASSERT_TRUE(d_.wait_listening()) << d_.err();
    ASSERT_TRUE(tamberlow::testing::wait_until([&] { return d_.call({{"op", "ping"}}).value("embedder", false); }, 60.0))
        << d_.err();
  }
  void TearDown() override { model_runtime::kill_spawned_llms(); }

  Json call(Json req) const {
    req["root"] = project_;
    req["ws"] = "w1";
    return d_.call(req, 60.0);
  }
  std::string core_file() const {
    return entry_vault::core_path(entry_vault::scope_dir(project_, "w1", "channel"));
  }

  tamberlow::testing::TempDir tmp_;
  const std::string project_ = tmp_.file("proj");
  DaemonChild d_{real_daemon({{"TAMBERLOW_EMBED_URL", standin_models::server_url()},
                              {"TAMBERLOW_RERANK_URL", standin_models::server_url()},
                              {"HOME", tmp_.file("home")}})};
};

// An agent host that keys on isError sees a refused pin or forget, a core
// block edit without its text, and a request too large to send as failed;
// the text of each result stays the daemon's. The block is kept as it was,
// and only an explicit empty text clears it.
TEST_F(Failures, RefusedCallsAreToolErrors) {
  const ToolServerCalls tools(TOOL_SERVER_BIN, d_, project_);
  struct Case {
    const char* tool;
    Json args;
    std::string text;  // in the result's text
  };
  const std::vector<Case> cases = {
      {"pin", {{"id", "no-such-memory"}}, R"({"ok": false})"},
      {"forget", {{"id", "no-such-memory"}}, R"({"ok": false})"},
      {"edit_core", Json::object(), std::string(EDIT_CORE_NO_TEXT)},
      {"remember", {{"text", std::string(4100000, 'x')}}, "limit of 4000000 bytes"},
  };
  tools("edit_core", {{"text", "Build with ninja; never commit generated files."}});
  for (const Case& c : cases) {
    const Json res = tools.result(c.tool, c.args);
    EXPECT_EQ(res.value("isError", false), true) << c.tool << ": " << res.dump();
    EXPECT_NE(res["content"][0].value("text", "").find(c.text), std::string::npos) << c.tool << ": " << res.dump();
  }
  EXPECT_EQ(base::read_file(core_file()), "Build with ninja; never commit generated files.");
  tools("edit_core", {{"text", ""}});
  EXPECT_EQ(base::read_file(core_file()), "");
}

// A time that cannot be read is refused with its value; the forms each op
// reads keep working.
TEST_F(Failures, TimesThatAreNoTimesAreRefused) {
  struct Case {
    Json req;
    std::string error;  // "" when it must be answered
  };
  const std::vector<Case> cases = {
      {{{"op", "recap"}, {"since", "garbage"}}, R"(since is not a time or a span: "garbage")"},
      {{{"op", "recap"}, {"since", 5}}, "since is not a time or a span: 5"},
      {{{"op", "recap"}, {"since", "  "}}, R"(since is not a time or a span: "  ")"},
      {{{"op", "timeline"}, {"since", "7d"}}, R"(since is not a time: "7d")"},
      {{{"op", "events"}, {"since", "yesterday"}}, R"(since is not a time: "yesterday")"},
      {{{"op", "file_at"}, {"file", "src/a.py"}, {"at", "garbage"}}, R"(at is not a time: "garbage")"},
      {{{"op", "recap"}, {"since", "7d"}}, ""},
      {{{"op", "recap"}, {"since", " 48 H "}}, ""},
      {{{"op", "recap"}, {"since", "2025-06-01"}}, ""},
      {{{"op", "timeline"}, {"since", "2025-06-01T10:00:00Z"}}, ""},
      {{{"op", "events"}, {"since", "2025-06-01 10:00"}}, ""},
      {{{"op", "events"}, {"since", nullptr}}, ""},
  };
  for (const Case& c : cases) {
    const Json reply = call(c.req);
    const std::string error = reply.value("error", "");
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.req.dump();
      EXPECT_TRUE(reply.contains("block")) << c.req.dump() << " " << reply.dump();
    } else {
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.req.dump();
    }
  }
}

// The daemon reads no request past its size cap: the client is told so and
// what the limit is, having sent the whole of it.
TEST_F(Failures, ARequestOverTheCapIsToldSo) {
  const std::string line = R"({"op": "remember", "text": ")" + std::string(4100000, 'x') + "\"}\n";
  const std::string too_large = base::dump_spaced(Json{{"error", std::string(REQUEST_TOO_LARGE)}}) + "\n";
  // The daemon gives a request 2 s to arrive: a machine too busy to hand it
  // 4 MB in that time sees it time out or the connection closed under its
  // send, and the exchange is made again.
  std::string reply;
  for (int attempt = 0; attempt < 5 && reply != too_large; ++attempt) {
    try {
      reply = raw_exchange(d_.sock(), line, false, 60.0);
    } catch (const std::exception& e) {
      reply = e.what();
    }
    if (reply != too_large) std::printf("attempt %d: %s\n", attempt, reply.c_str());
  }
  EXPECT_EQ(reply, too_large);
}

// A root that names no project folder is refused by every op alike, and
// nothing is written for it.
TEST_F(Failures, RootsThatNameNoProjectAreRefused) {
  const std::string file = tmp_.write("plain-file", "not a folder");
  const std::vector<std::string> roots = {"relative/dir", "/", "//", file, tmp_.file("missing"),
                                          std::string("/tmp/a\0b", 8)};
  const std::vector<Json> ops = {{{"op", "remember"}, {"text", "The build uses ninja."}},
                                 {{"op", "file_at"}, {"file", "src/a.py"}, {"step", 1}},
                                 {{"op", "related"}, {"query", "build"}},
                                 {{"op", "events"}},
                                 {{"op", "retrieve"}, {"query", "build"}},
                                 {{"op", "list"}}};
  for (const std::string& root : roots) {
    for (Json req : ops) {
      req["root"] = root;
      const Json reply = d_.call(req, 60.0);
      EXPECT_EQ(reply.value("error", "").rfind("project root ", 0), 0u) << req.dump() << " " << reply.dump();
    }
  }
  EXPECT_FALSE(base::file_exists(tmp_.file("missing")));
}

// A revision's empty detail drops the old one, and a reason of blanks adds
// no "because" with nothing after it.
TEST_F(Failures, ReviseDropsAnEmptyDetailAndABlankReason) {
  const Json added = call({{"op", "remember"}, {"text", "Deploy with make ship."}, {"detail", "from the repo root"}});
  ASSERT_TRUE(added.contains("id")) << added.dump();
  const Json revised = call({{"op", "revise"}, {"id", added["id"]}, {"text", "Deploy with make release."},
                             {"detail", ""}, {"why", "   "}});
  ASSERT_EQ(revised.value("ok", false), true) << revised.dump();
  const Json entry = call({{"op", "get"}, {"id", revised["id"]}})["entry"];
  EXPECT_EQ(entry["text"], "Deploy with make release.") << entry.dump();
  EXPECT_FALSE(entry.contains("detail")) << entry.dump() << revised.dump();
}

// A core block of 112 KB takes half the budget of an injected block, cut at
// a line with a mark saying so, and the memories the rest; the file keeps
// the whole text.
TEST_F(Failures, ALongCoreBlockIsCutToItsShareOfTheBudget) {
  std::string core;
  for (int i = 0; core.size() < 112000; ++i) core += "Core rule " + std::to_string(i) + ": keep the parser streaming.\n";
  ASSERT_EQ(call({{"op", "edit_core"}, {"text", core}})["ok"], true);
  ASSERT_TRUE(call({{"op", "remember"}, {"text", "Deploys go out with make release."}}).contains("id"));
  for (const char* query : {"", "how do deploys go out?"}) {
    const std::string block = call({{"op", "retrieve"}, {"query", query}, {"budget", 600}})["block"];
    EXPECT_LE(base::cp_len(block), 600u) << query;
    EXPECT_NE(block.find("Core rule 0: keep the parser streaming.\n"), std::string::npos) << block;
    EXPECT_NE(block.find(std::string(entry_vault::CORE_CUT_MARKER)), std::string::npos) << block;
    EXPECT_NE(block.find("Deploys go out with make release."), std::string::npos) << block;
  }
  EXPECT_EQ(base::read_file(core_file()), core);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
