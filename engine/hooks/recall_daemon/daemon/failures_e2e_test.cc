// Every failure reads as a failure, through a real daemon child (with the
// stand-in model server for embeddings) and the real tool server program:
// a refused write is an error result, a missing or unreadable argument is
// refused rather than read as "nothing", and a request or reply too large
// for the road is told so.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/connection.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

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
      {"pin", {{"id", "no-such-memory"}}, R"({"ok": false, "error": "unknown id"})"},
      {"forget", {{"id", "no-such-memory"}}, R"({"ok": false, "error": "unknown id"})"},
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
      {{{"op", "recap"}, {"since", "2026-13-45"}}, R"(since is not a date on the calendar: "2026-13-45")"},
      {{{"op", "timeline"}, {"since", "2026-02-30"}}, R"(since is not a date on the calendar: "2026-02-30")"},
      {{{"op", "events"}, {"since", "2025-06-01T24:00"}},
       R"(since is not a date on the calendar: "2025-06-01T24:00")"},
      {{{"op", "file_at"}, {"file", "src/a.py"}, {"at", "2026-02-30"}},
       R"(at is not a date on the calendar: "2026-02-30")"},
      {{{"op", "recap"}, {"since", "2025-00"}}, R"(since is not a date on the calendar: "2025-00")"},
      {{{"op", "recap"}, {"since", "7d"}}, ""},
      {{{"op", "timeline"}, {"since", "2024-02-29"}}, ""},
      {{{"op", "events"}, {"since", "2025-12-31T23:59:59.5+05:30"}}, ""},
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

// A yes-or-no argument is read as one: a "no", a "0" or an empty text never
// pins, opens a view or forces a backfill, but is refused naming the
// argument; true, false, 1, 0 and the words "true" and "false" do what
// they say.
TEST_F(Failures, YesOrNoArgumentsTakeOnlyYesOrNo) {
  const std::string id = call({{"op", "remember"}, {"text", "The release train leaves on Thursdays."}})["id"];
  struct Place {
    Json req;
    const char* at;  // where the argument goes, as a JSON pointer
  };
  std::vector<Place> places = {
      {{{"op", "pin"}, {"id", id}}, "/value"},
      {{{"op", "remember"}, {"text", "Staging deploys need two approvals."}}, "/pinned"},
      {{{"op", "remember"}, {"facts", Json::array({{{"text", "Nightly builds start at two."}}})}}, "/facts/0/pinned"},
      {{{"op", "events"}}, "/ok"},
      {{{"op", "backfill"}, {"path", "/nowhere.jsonl"}}, "/force"},
  };
  for (const char* view : {"/first_seen", "/story", "/net", "/resonant", "/connected", "/flips"}) {
    places.push_back({{{"op", "events"}, {"query", "deploy"}}, view});
  }
  const std::vector<Json> wrong = {"no", "yes", "0", "", "off", 2, -1, 0.5, Json::array({true}), Json{{"v", true}}};
  for (const Place& p : places) {
    const std::string key = std::string(p.at).substr(std::string(p.at).rfind('/') + 1);
    for (const Json& v : wrong) {
      Json req = p.req;
      req[Json::json_pointer(p.at)] = v;
      const std::string error = call(req).value("error", "");
      EXPECT_NE(error.find(key + " must be true or false, not " + base::dump_compact(v)), std::string::npos)
          << req.dump() << " -> " << error;
    }
  }
  // Nothing was stored or pinned by any of them.
  const Json listed = call({{"op", "list"}})["entries"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_NE(listed[0].value("pinned", false), true) << listed.dump();

  const std::vector<std::pair<Json, bool>> right = {{true, true},     {"false", false}, {1, true},
                                                    {0, false},       {" TRUE ", true}, {false, false}};
  for (const auto& [v, pinned] : right) {
    ASSERT_EQ(call({{"op", "pin"}, {"id", id}, {"value", v}}), Json({{"ok", true}})) << v;
    EXPECT_EQ(call({{"op", "get"}, {"id", id}})["entry"].value("pinned", false), pinned) << v;
  }
  const Json unpinned = call({{"op", "remember"}, {"text", "Hotfixes branch from the last tag."}, {"pinned", "false"}});
  EXPECT_EQ(call({{"op", "get"}, {"id", unpinned["id"]}})["entry"].value("pinned", false), false);
  EXPECT_TRUE(call({{"op", "events"}, {"story", "false"}}).contains("events"));  // the listing, not the story

  // The tool server reads "verbose" the same way before the daemon is asked.
  const ToolServerCalls tools(TOOL_SERVER_BIN, d_, project_);
  const Json res = tools.result("list", {{"verbose", "no"}});
  EXPECT_EQ(res.value("isError", false), true) << res.dump();
  EXPECT_NE(res["content"][0].value("text", "").find(R"(verbose must be true or false, not \"no\")"), std::string::npos)
      << res.dump();
  EXPECT_EQ(tools("list", {{"verbose", "false"}}).find("\"entries\""), std::string::npos);  // the lean lines
}

// What was not stored is said: a fact kept out as a near-duplicate names
// the memory it matched, in the reply and in words; a fact without a text
// and a write to an entry that is not there are refused, saying why.
TEST_F(Failures, WhatWasNotStoredIsSaid) {
  const std::string kept =
      call({{"op", "remember"}, {"text", "The warehouse in Leeds closes at 18:00 on Fridays."}})["id"];
  // The same fact again, in other words' order and case: another time
  // would be another fact, and stored.
  const Json again = call({{"op", "remember"}, {"text", "On Fridays the warehouse in Leeds closes at 18:00."}});
  EXPECT_EQ(again["ok"], true) << again.dump();
  EXPECT_FALSE(again.contains("id")) << again.dump();
  EXPECT_EQ(again["stats"]["skipped"], 1) << again.dump();
  EXPECT_EQ(again["duplicate_of"], kept) << again.dump();
  EXPECT_EQ(again["note"], "Not stored: it nearly duplicates memory " + kept +
                               ", which stays as it was. To correct a memory, call revise with its id and the "
                               "corrected text.");
  const Json batch = call({{"op", "remember"},
                           {"facts", Json::array({{{"text", "Invoices are numbered per calendar year."}},
                                                  {{"text", "The Leeds warehouse closes at 18:00 on Fridays."}}})}});
  EXPECT_EQ(batch["duplicate_of"], Json::array({nullptr, kept})) << batch.dump();

  const ToolServerCalls tools(TOOL_SERVER_BIN, d_, project_);
  const std::string text = tools("remember", {{"text", "THE WAREHOUSE IN LEEDS CLOSES AT 18:00 ON FRIDAYS."}});
  EXPECT_NE(text.find("Not stored: it nearly duplicates memory " + kept), std::string::npos) << text;

  const std::vector<Json> no_text = {
      {{"op", "remember"}},
      {{"op", "remember"}, {"text", ""}},
      {{"op", "remember"}, {"text", " \n "}},
      {{"op", "remember"}, {"facts", Json::array()}},
      {{"op", "remember"}, {"facts", Json::array({Json::object(), {{"text", "  "}}})}},
  };
  for (const Json& req : no_text) {
    EXPECT_TRUE(call(req).value("error", "").starts_with("text is required")) << req.dump();
  }
  const Json empty_batch = tools.result("remember_batch", Json::object());
  EXPECT_EQ(empty_batch.value("isError", false), true) << empty_batch.dump();
  EXPECT_NE(empty_batch["content"][0].value("text", "").find("text is required"), std::string::npos);

  const Json unknown = {{"ok", false}, {"error", "unknown id"}};
  const Json no_id = {{"ok", false}, {"error", "id is required"}};
  for (const char* op : {"pin", "forget", "erase"}) {
    EXPECT_EQ(call({{"op", op}, {"id", "no-such-memory"}}), unknown) << op;
    EXPECT_EQ(call({{"op", op}}), no_id) << op;
  }
  const Json upsert = call({{"op", "upsert"}, {"entry", {{"text", "an entry without its id"}}}});
  EXPECT_EQ(upsert["ok"], false) << upsert.dump();
  EXPECT_TRUE(upsert.value("error", "").starts_with("id is required")) << upsert.dump();
  EXPECT_EQ(call({{"op", "list"}})["entries"].size(), 2u);
}

// Where an argument takes one of a listed few values, any other is refused
// with the list, before anything is stored; every listed value works, in
// any letter case.
TEST_F(Failures, ValuesOutsideTheirListAreRefused) {
  const std::string types = "type must be one of semantic, procedural, episodic, entity, not ";
  const std::string scopes = "scope must be one of channel, project, user, not ";
  const std::string kinds =
      "kind must be one of file_edit, file_create, file_view, command, test_run, inspect, mcp_call, subagent, tool, "
      "not ";
  const Json fact = {{"op", "remember"}, {"text", "Releases are tagged from main."}};
  auto with = [](Json req, const char* key, const Json& v) {
    req[key] = v;
    return req;
  };
  const std::vector<std::pair<Json, std::string>> refused = {
      {with(fact, "type", "bogus"), types + R"("bogus")"},
      {with(fact, "type", 3), types + "3"},
      {with(fact, "polarity", "negative"), R"(polarity must be avoid, not "negative")"},
      {with(fact, "scope", "team"), scopes + R"("team")"},
      {{{"op", "remember"}, {"scope", "team"}, {"facts", Json::array({{{"text", "Tags are signed."}}})}},
       scopes + R"("team")"},
      {{{"op", "remember"}, {"facts", Json::array({{{"text", "Tags are signed."}, {"type", "rule"}}})}},
       "fact 1: " + types + R"("rule")"},
      {{{"op", "search"}, {"query", "tags"}, {"type", "rule"}}, types + R"("rule")"},
      {{{"op", "search"}, {"query", "tags"}, {"polarity", "warn"}}, R"(polarity must be avoid, not "warn")"},
      {{{"op", "search"}, {"query", "tags"}, {"scope", "team"}}, scopes + R"("team")"},
      {{{"op", "list"}, {"scope", "team"}}, scopes + R"("team")"},
      {{{"op", "edit_core"}, {"text", "Never force-push main."}, {"scope", "team"}}, scopes + R"("team")"},
      {{{"op", "events"}, {"kind", "bogus"}}, kinds + R"("bogus")"},
      {{{"op", "events"}, {"kind", "file_edit,command"}}, kinds + R"("file_edit,command")"},
      {{{"op", "events"}, {"kind", Json::array({"file_edit", "edit"})}}, kinds + R"("edit")"},
  };
  for (const auto& [req, error] : refused) EXPECT_EQ(call(req), Json({{"error", error}})) << req.dump();
  EXPECT_EQ(call({{"op", "list"}})["entries"].size(), 0u);
  EXPECT_FALSE(base::file_exists(core_file()));

  const std::vector<std::pair<std::string, std::string>> typed = {
      {"Semantic", "The billing service owns the invoices table."},
      {"procedural", "Run make migrate before starting the api server."},
      {" episodic ", "The outage on the ninth came from an expired certificate."},
      {"ENTITY", "Quartz is the name of the internal scheduler."}};
  for (const auto& [type, text] : typed) {
    const Json added = call({{"op", "remember"}, {"text", text}, {"type", type}, {"polarity", "Avoid"}});
    ASSERT_TRUE(added.contains("id")) << added.dump();
    const Json entry = call({{"op", "get"}, {"id", added["id"]}})["entry"];
    EXPECT_EQ(entry["type"], base::lower(base::strip(type))) << entry.dump();
    EXPECT_EQ(entry["polarity"], "avoid") << entry.dump();
  }
  for (const char* scope : {"channel", "project", "user"}) {
    EXPECT_TRUE(call({{"op", "remember"}, {"text", std::string("Scoped note kept for the ") + scope + " readers."},
                      {"scope", scope}})
                    .contains("id"))
        << scope;
    EXPECT_FALSE(call({{"op", "list"}, {"scope", scope}})["entries"].empty()) << scope;
    EXPECT_FALSE(call({{"op", "search"}, {"query", "scoped note"}, {"scope", scope}}).contains("error")) << scope;
    EXPECT_EQ(call({{"op", "edit_core"}, {"text", "Core rules."}, {"scope", scope}}), Json({{"ok", true}})) << scope;
  }
  for (const auto& [type, text] : typed) {
    EXPECT_FALSE(call({{"op", "search"}, {"query", text}, {"type", type}})["entries"].empty()) << type;
  }
  for (std::string_view kind : event_journal::EVENT_KINDS) {
    const Json listed = call({{"op", "events"}, {"kind", kind}});
    EXPECT_TRUE(listed.contains("events")) << kind << " " << listed.dump();
  }
  EXPECT_TRUE(call({{"op", "events"}, {"kind", Json::array({"File_Edit", "tool"})}}).contains("events"));
}

// The daemon serves a request line of up to 4,000,000 bytes, its "\n"
// included, and no longer one, however its receives cut it: a longer one is
// told so and what the limit is, having been sent whole. The clients' limit
// is the same.
TEST_F(Failures, ARequestOverTheCapIsToldSo) {
  // A ping line of exactly `bytes` bytes.
  auto ping_of = [](std::size_t bytes) {
    const std::string head = R"({"op": "ping", "pad": ")";
    const std::string tail = "\"}\n";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
  };
  const std::string too_large = base::dump_spaced(Json{{"error", std::string(REQUEST_TOO_LARGE)}}) + "\n";
  struct Case {
    std::string line;
    bool served;
  } cases[] = {
      {ping_of(socket_shim::REQUEST_CAP), true},
      {ping_of(socket_shim::REQUEST_CAP + 1), false},
      {ping_of(4000126), false},
      {R"({"op": "remember", "text": ")" + std::string(4100000, 'x') + "\"}\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.size());
    auto answered = [&](const std::string& reply) {
      return c.served ? reply.starts_with(R"({"ok": true, "status": )") : reply == too_large;
    };
    // The daemon gives a request 2 s to arrive: a machine too busy to hand
    // it 4 MB in that time sees it time out or the connection closed under
    // its send, and the exchange is made again.
    std::string reply;
    for (int attempt = 0; attempt < 5 && !answered(reply); ++attempt) {
      try {
        reply = raw_exchange(d_.sock(), c.line, false, 60.0);
      } catch (const std::exception& e) {
        reply = e.what();
      }
      if (!answered(reply)) std::printf("attempt %d: %.200s\n", attempt, reply.c_str());
    }
    EXPECT_TRUE(answered(reply)) << reply.substr(0, 200);
    // The client refuses to send what the daemon would refuse.
    const Json req = base::parse_json(std::string_view(c.line).substr(0, c.line.size() - 1)).value();
    EXPECT_EQ(socket_shim::request_line(req).size() <= socket_shim::REQUEST_CAP, c.served);
  }
}

// A root that names no project folder is refused by every op that uses one,
// and nothing is written for it; the ops that use none are answered, so a
// client stops the daemon whatever folder it names.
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
    for (Json req : {Json{{"op", "ping"}}, Json{{"op", "backfill_pause"}}}) {
      req["root"] = root;
      const Json reply = d_.call(req, 60.0);
      EXPECT_EQ(reply.value("ok", false), true) << req.dump() << " " << reply.dump();
    }
  }
  EXPECT_FALSE(base::file_exists(tmp_.file("missing")));

  const std::string gone = tmp_.file("gone");
  ASSERT_TRUE(base::make_dirs(gone));
  std::filesystem::remove(gone);
  EXPECT_EQ(d_.call({{"op", "shutdown"}, {"root", gone}}), Json({{"ok", true}, {"shutdown", true}}));
  EXPECT_EQ(d_.wait_exit(60.0), 0) << d_.err();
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

// A heading that echoes the caller's text (a timeline's topic, the file of
// a brief, the subject of a history) shows it on one line, and one longer
// than 300 characters cut with a mark naming its length: a reply to a
// question of three million characters is not three million characters
// long. A text of 300 is shown whole, through the socket and the tool
// server alike.
TEST_F(Failures, AHeadingEchoesALongTextCut) {
  const ToolServerCalls tools(TOOL_SERVER_BIN, d_, project_);
  const std::string q300(300, 'q');
  struct Text {
    std::string sent;
    std::string line;    // the echo on one line, its mark included
    std::string quoted;  // the echo in quoted form
  };
  const std::string cut1 = " \u2026 [cut: 300 of 301 characters]";
  const std::string cut3m = " \u2026 [cut: 300 of 3000000 characters]";
  const std::vector<Text> texts = {
      {q300, q300, "'" + q300 + "'"},
      {q300 + "r", q300 + cut1, "'" + q300 + "'" + cut1},
      {std::string(3000000, 'q'), q300 + cut3m, "'" + q300 + "'" + cut3m},
      {"src/a.py\n## Forged heading", "src/a.py\u23ce## Forged heading", "'src/a.py\\n## Forged heading'"},
  };
  struct Op {
    const char* op;
    const char* key;
    std::function<std::string(const Text&)> heading;  // the block's first line
    bool tool_shows_block;  // the tool server's result is the block
  };
  const std::vector<Op> ops = {
      {"timeline", "query", [](const Text& t) { return "## Timeline \u2014 " + t.line; }, true},
      {"file_brief", "file", [](const Text& t) { return "## Before touching " + t.line; }, true},
      {"history", "subject", [](const Text& t) { return "(no entries with subject " + t.quoted + ")"; }, false},
  };
  for (const Op& op : ops) {
    for (const Text& t : texts) {
      SCOPED_TRACE(std::string(op.op) + " of " + std::to_string(t.sent.size()) + " bytes");
      const std::string heading = op.heading(t);
      const std::string block = call({{"op", op.op}, {op.key, t.sent}}).value("block", "");
      EXPECT_EQ(block.substr(0, block.find('\n')), heading) << block.substr(0, 400);
      EXPECT_LT(block.size(), 2000u);
      // The tool server hands the text on as it is; the megabytes are the
      // socket's to carry once.
      if (!op.tool_shows_block || t.sent.size() > 1000) continue;
      const std::string text = tools(op.op, {{op.key, t.sent}});
      EXPECT_NE(text.find(heading), std::string::npos) << text.substr(0, 400);
    }
  }
}

// file_at names the caller's file and commit back as a heading echoes a
// text: one of 300 characters whole, a longer one on one line and cut with
// the mark naming its length, in every shape of its reply: the step
// replay, the refusal with no commit, and the commit's answer and its note.
TEST_F(Failures, FileAtNamesALongFileOrCommitBackCut) {
  const std::string q300(300, 'q');
  const std::string cut1 = " \u2026 [cut: 300 of 301 characters]";
  const std::string cut3m = " \u2026 [cut: 300 of 3000000 characters]";
  const std::vector<std::pair<std::string, std::string>> texts = {
      {q300, q300}, {q300 + "r", q300 + cut1}, {std::string(3000000, 'q'), q300 + cut3m},
      {"src/a.py\n" + q300, "src/a.py\u23ce" + std::string(291, 'q') + " \u2026 [cut: 300 of 309 characters]"}};
  for (const auto& [sent, echo] : texts) {
    SCOPED_TRACE(std::to_string(sent.size()) + " characters");
    const std::vector<std::pair<Json, std::string>> shapes = {
        {{{"op", "file_at"}, {"file", sent}, {"step", 1}}, "file"},
        {{{"op", "file_at"}, {"file", sent}}, "file"},
        {{{"op", "file_at"}, {"file", sent}, {"commit", "HEAD"}}, "file"},
        {{{"op", "file_at"}, {"file", "a.txt"}, {"commit", sent}}, "commit"},
    };
    for (const auto& [req, key] : shapes) {
      const Json reply = call(req);
      const std::string shown = reply.dump();
      EXPECT_EQ(reply.value(key, Json()), sent.size() == 300 ? sent : echo) << shown.substr(0, 600);
      EXPECT_LT(shown.size(), 3000u) << shown.substr(0, 600);
      if (key == "commit") {
        EXPECT_NE(reply.value("note", "").find(" commit " + echo + " "), std::string::npos) << shown;
      }
    }
  }
}

// A reason ("why") is a text or left out: any other value is refused naming
// the key, in "remember" (alone and in a batch) and in "revise", before
// anything is stored; stored, it would be folded into the memory's text in
// its printed form ("because ['a']"). A text and null store as before.
TEST_F(Failures, AReasonThatIsNoTextIsRefused) {
  const Json kept = call({{"op", "remember"}, {"text", "Deploy with make ship."}});
  ASSERT_TRUE(kept.contains("id")) << kept.dump();
  const std::vector<Json> reasons = {Json::array({"a"}), true, false, 0, 2.5, Json{{"because", "x"}}, Json::array()};
  for (const Json& why : reasons) {
    SCOPED_TRACE(why.dump());
    const std::string words = "why must be text, not " + base::value_text(why);
    const std::vector<std::pair<Json, std::string>> refused = {
        {{{"op", "remember"}, {"text", "Releases are tagged from main."}, {"why", why}}, words},
        {{{"op", "remember"}, {"facts", Json::array({{{"text", "Releases are tagged from main."}, {"why", why}}})}},
         "fact 1: " + words},
        {{{"op", "revise"}, {"id", kept["id"]}, {"text", "Deploy with make release."}, {"why", why}}, words},
    };
    for (const auto& [req, error] : refused) EXPECT_EQ(call(req), Json({{"error", error}})) << req.dump();
  }
  const Json listed = call({{"op", "list"}});
  ASSERT_EQ(listed["entries"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["entries"][0]["id"], kept["id"]);

  const std::vector<std::pair<Json, std::string>> stored = {
      {"the release job reads the tag. ", "Releases are tagged from main \u2014 because the release job reads the tag"},
      {nullptr, "The changelog is written by hand."},
  };
  for (const auto& [why, text] : stored) {
    const std::string sent = why.is_null() ? text : "Releases are tagged from main.";
    const Json added = call({{"op", "remember"}, {"text", sent}, {"why", why}});
    ASSERT_TRUE(added.contains("id")) << added.dump();
    EXPECT_EQ(call({{"op", "get"}, {"id", added["id"]}})["entry"]["text"], text);
  }
}

// The texts a client sends (a transcript path, a project folder's name) or
// the daemon reads (the capture hook's record of its hand-overs)
// reach the daemon's log escaped, whatever they hold: one line per event,
// each the daemon's own, none a client wrote.
TEST_F(Failures, NoClientTextForgesALogLine) {
  const std::string forged = "tamberlow-memory: forged line from a client";
  // A project folder whose name breaks a line, its memory folder a link.
  const std::string odd = tmp_.path() + "/proj\n" + forged;
  ASSERT_TRUE(base::make_dirs(odd));
  ASSERT_TRUE(base::make_dirs(tmp_.file("elsewhere")));
  std::filesystem::create_directory_symlink(tmp_.file("elsewhere"), odd + "/.tamberlow");
  auto send = [&](const Json& req) {
    const std::string reply = raw_exchange(d_.sock(), socket_shim::request_line(req), true, 60.0);
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 1) << reply;
  };
  auto extract = [&](const std::string& path) {
    send({{"op", "extract"}, {"ws", "w1"}, {"root", project_}, {"transcript", ""}, {"transcript_path", path}});
  };
  // The capture hook's record of its hand-overs, naming `path` for the
  // file system's root (which no hand-over is followed into).
  const std::string record = d_.data_root() + "/capture-cursors.json";
  auto hand_over = [&](const std::string& path) {
    const Json rec = {{path, {{"size", 1}, {"at", base::now_unix()}, {"root", "/"}, {"ws", ""}, {"folder", ""}}}};
    ASSERT_TRUE(base::atomic_write(record, rec.dump()));
  };
  struct Case {
    std::string name;
    std::function<void()> act;
    std::string told;  // the log line, as escaped
  };
  const std::vector<Case> cases = {
      {"line feeds in a transcript path", [&] { extract("x\n" + forged + "\n"); },
       "transcript x\\n" + forged + "\\n is not followed: "},
      {"a carriage return, a control and a line separator in a transcript path",
       [&] { extract("/tmp/t\r\x1b[2J\u2028" + forged + ".jsonl"); },
       "transcript /tmp/t\\r\\x1B[2J\\u2028" + forged + ".jsonl is not followed: "},
      {"a project folder's name",
       [&] { send({{"op", "remember"}, {"ws", "w1"}, {"root", odd}, {"text", "The build uses ninja."}}); },
       "project " + tmp_.path() + "/proj\\n" + forged + " is refused: "},
      {"controls in a hand-over record the daemon reads", [&] { hand_over("/tmp/h\n" + forged + "\x1b\u0085"); },
       "hands transcript /tmp/h\\n" + forged + "\\x1B\\u0085 over to a root that is refused ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    EXPECT_TRUE(d_.wait_err(c.told, 60.0)) << d_.err();
  }
  // A request line with ill-formed UTF-8 (bytes no JSON writer makes) in
  // its transcript path is refused whole: no part of it reaches the log.
  const std::string ill_formed = fmt::format(
      "{{\"op\": \"extract\", \"ws\": \"w1\", \"root\": {}, \"transcript\": \"\", "
      "\"transcript_path\": \"/tmp/u\xff\xc3(\\n{}\"}}\n",
      Json(project_).dump(), forged);
  EXPECT_EQ(raw_exchange(d_.sock(), ill_formed, true, 60.0), "{\"error\": \"not valid UTF-8\"}\n");
  EXPECT_EQ(d_.call({{"op", "ping"}}).value("ok", false), true);
  EXPECT_EQ(d_.err().find("/tmp/u"), std::string::npos) << d_.err();
  for (const std::string& line : base::split_lines(d_.err())) {
    EXPECT_TRUE(line.starts_with("tamberlow-memory: ")) << line;
    EXPECT_NE(line, forged);
    EXPECT_TRUE(base::is_valid_utf8(line)) << line;
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
