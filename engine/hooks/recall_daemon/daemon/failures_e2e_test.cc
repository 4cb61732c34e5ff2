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

#include <algorithm>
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

// The core block heads every retrieval: whole while it fits the budget,
// else as many of its first lines as fit, then a line saying it was cut; a
// budget of 0 still carries its head, and deep recall (as "ask") has the
// room of its own budget. The file keeps the whole text.
TEST_F(Failures, TheCoreBlockKeepsWhatTheBudgetAllows) {
  // n lines of 42 code points, 43 with the break between two.
  auto rules = [](int n) {
    std::string out;
    char line[64];
    for (int i = 0; i < n; ++i) {
      std::snprintf(line, sizeof line, "%sCore rule %04d: keep the parser streaming.", i ? "\n" : "", i);
      out += line;
    }
    return out;
  };
  const std::string mark(entry_vault::CORE_CUT_MARKER);
  ASSERT_TRUE(call({{"op", "remember"}, {"text", "Deploys go out with make release."}}).contains("id"));
  struct Case {
    int lines;
    long long budget;
    bool whole;
  } cases[] = {
      {34, 1500, true},     // 1,461 code points
      {35, 1500, false},    // 1,504
      {2700, 1500, false},  // 116 KB
      {3, 0, true},         // 128
      {35, 0, false},
  };
  for (const Case& c : cases) {
    const std::string core = rules(c.lines);
    ASSERT_EQ(call({{"op", "edit_core"}, {"text", core + "\n"}})["ok"], true);
    for (const char* query : {"", "how do deploys go out?"}) {
      SCOPED_TRACE(std::to_string(c.lines) + " lines at " + std::to_string(c.budget) + ", query \"" + query + "\"");
      const std::string block = call({{"op", "retrieve"}, {"query", query}, {"budget", c.budget}})["block"];
      if (c.whole) {
        EXPECT_TRUE(block.starts_with(core)) << block;
        EXPECT_EQ(block.find(mark), std::string::npos) << block;
        continue;
      }
      const std::size_t at = block.find("\n" + mark);
      ASSERT_NE(at, std::string::npos) << block;
      const std::string head = block.substr(0, at);
      // Whole lines of the core, as many as leave room for the mark and no more.
      const long long room = std::max(c.budget, entry_vault::CORE_HEAD_MIN);
      EXPECT_TRUE(core.starts_with(head + "\n")) << block;
      EXPECT_LE(static_cast<long long>(base::cp_len(head + "\n" + mark)), room);
      EXPECT_GT(static_cast<long long>(base::cp_len(head + "\n" + mark)) + 43, room);
    }
  }
  // 57 lines (2,450) fit the 2,500 of deep recall whole.
  const std::string core = rules(57);
  ASSERT_EQ(call({{"op", "edit_core"}, {"text", core}})["ok"], true);
  const std::string deep = call({{"op", "deep_recall"}, {"query", "how do deploys go out?"}})["block"];
  EXPECT_NE(deep.find(core), std::string::npos) << deep;
  EXPECT_EQ(deep.find(mark), std::string::npos) << deep;
  EXPECT_EQ(base::read_file(core_file()), core);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
