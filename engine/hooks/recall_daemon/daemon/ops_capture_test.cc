// The capture ops through the router in process.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/recall_daemon/common/config.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/hooks/recall_daemon/daemon/ledger_follow.h"
#include "engine/hooks/recall_daemon/daemon/router.h"
#include "engine/hooks/recall_daemon/test_support.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"
#include "engine/testing/stderr_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace lines = event_journal::test_lines;

class CaptureOpsTest : public StoreTest {
 protected:
  std::string channel() const { return entry_vault::scope_dir(root(), "w", "channel"); }
  std::size_t ledger_lines() const { return lines_of(event_journal::ledger_path(channel())).size(); }
  static std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    for (std::string& l : base::split_lf(base::read_file(path).value_or(""))) {
      if (!l.empty()) out.push_back(std::move(l));
    }
    return out;
  }
  static std::string two_calls() {
    return lines::call("t1", "Bash", {{"command", "make"}}) + lines::result("t1") +
           lines::call("t2", "Read", {{"file_path", "README.md"}}) + lines::result("t2");
  }
  tamberlow::testing::EnvGuard env_;
};

TEST_F(CaptureOpsTest, IngestEventsAppendsOnlyNewEvents) {
  Json req = {{"op", "ingest_events"}, {"ws", "w"}, {"root", root()}, {"transcript", two_calls()}};
  EXPECT_EQ(route(engine, req), Json({{"ok", true}, {"events", 2}}));
  EXPECT_EQ(route(engine, req), Json({{"ok", true}, {"events", 0}}));  // the same turn again
  EXPECT_EQ(route(engine, Json{{"op", "ingest_events"}, {"ws", "w"}, {"root", root()}}),
            Json({{"ok", true}, {"events", 0}}));
  EXPECT_EQ(ledger_lines(), 2u);
}

TEST_F(CaptureOpsTest, UpsertAppendsTheRecordAsItIs) {
  Json entry = entry_vault::new_entry("kept as sent", "semantic");
  entry["custom"] = {{"x", 1}};
  EXPECT_EQ(route(engine, Json{{"op", "upsert"}, {"ws", "w"}, {"root", root()}, {"entry", entry}}),
            Json({{"ok", true}}));
  std::vector<std::string> log = lines_of(entry_vault::jsonl_path(channel()));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(base::parse_json(log[0])->at("custom"), entry["custom"]);
  // Without an entry, or one without an id, nothing is appended, and the
  // reply says why.
  Json no_id = entry;
  no_id.erase("id");
  for (const Json& req : {Json{{"op", "upsert"}, {"ws", "w"}, {"root", root()}},
                          Json{{"op", "upsert"}, {"ws", "w"}, {"root", root()}, {"entry", no_id}}}) {
    const Json reply = route(engine, req);
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_TRUE(reply.value("error", "").starts_with("id is required")) << reply.dump();
  }
  EXPECT_EQ(lines_of(entry_vault::jsonl_path(channel())).size(), 1u);
}

TEST_F(CaptureOpsTest, OnlyExtractPausesWhileTheMemoryIsSwitchedOff) {
  env_.set("TAMBERLOW_MEMORY_DISABLED", "1");
  Json off = route(engine, Json{{"op", "extract"}, {"ws", "w"}, {"root", root()}, {"transcript", two_calls()}});
  EXPECT_EQ(off["error"], "memory-disabled");
  EXPECT_EQ(ledger_lines(), 0u);
  EXPECT_EQ(route(engine, Json{{"op", "ingest_events"}, {"ws", "w"}, {"root", root()}, {"transcript", two_calls()}}),
            Json({{"ok", true}, {"events", 2}}));
}

TEST_F(CaptureOpsTest, ExtractAnswersWithTheStatsAndSaysWhenATurnStaysBackfillable) {
  env_.unset("TAMBERLOW_LLM_URL");
  env_.set("TAMBERLOW_MEMORY_MODELS", root() + "/no-models");
  const std::string transcript_path = root() + "/session-1.jsonl";
  ASSERT_TRUE(base::atomic_write(transcript_path, two_calls()));
  Json req = {{"op", "extract"}, {"ws", "w"}, {"root", root()}, {"transcript", two_calls()},
              {"transcript_path", transcript_path}};
  tamberlow::testing::StderrCapture err;
  Json reply = route(engine, req);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["stats"]["added"], 0);
  EXPECT_EQ(reply["stats"]["confirmed"], 0);
  EXPECT_EQ(ledger_lines(), 2u);
  EXPECT_NE(err.text().find("tamberlow-memory: live turn NOT marked covered \u2014 extractor unavailable; it remains "
                            "backfillable\n"),
            std::string::npos)
      << err.text();

  // Ready candidates run no extraction and are ingested as given.
  Json given = {{"op", "extract"}, {"ws", "w"}, {"root", root()},
                {"candidates", Json::array({{{"text", "The build runs with make -j4"}}})}};
  EXPECT_EQ(route(engine, given)["stats"]["added"], 1);
  given["candidates"] = "not a list";
  EXPECT_THROW(route(engine, given), std::invalid_argument);
}

// The live record of a turn, against the session's previous record.
TEST_F(CaptureOpsTest, ExtractRecordsTheLiveCoverageOfItsTranscript) {
  namespace hs = history_sweep;
  auto ago = [](double s) { return base::iso_from_unix(base::now_unix() - s, false); };
  struct Case {
    std::string name;
    Json prev;  // null: no record before
    std::int64_t size;
    std::int64_t turn;
    std::int64_t want_covered;
    std::int64_t want_from;  // -1: size - turn
  };
  const std::vector<Case> cases = {
      {"first turn", nullptr, 6000, 500, 0, -1},
      {"turn longer than the file", nullptr, 300, 500, 0, 0},
      {"ten minutes later", {{"covered_bytes", 1000}, {"live_from", 4000}, {"live_end", 5000}, {"live_at", ago(600)},
                             {"src", "live"}}, 6000, 500, 1000, 4000},
      {"stale span joins the prefix", {{"covered_bytes", 5000}, {"live_from", 4000}, {"live_end", 9000},
                                       {"live_at", ago(10800)}, {"src", "live"}}, 12000, 700, 9000, -1},
      {"stale span left uncovered", {{"covered_bytes", 3000}, {"live_from", 4000}, {"live_end", 9000},
                                     {"live_at", ago(10800)}, {"src", "live"}}, 12000, 700, 3000, -1},
      {"stale span, file not grown", {{"covered_bytes", 3000}, {"live_from", 4000}, {"live_end", 9000},
                                      {"at", ago(10800)}, {"src", "live"}}, 9000, 700, 3000, 4000},
      {"live record without live_from", {{"covered_bytes", 2500}, {"src", "live"}}, 6000, 500, 0, -1},
      {"after a backfill", {{"covered_bytes", 7000}, {"live_from", nullptr}, {"src", "backfill"}}, 9000, 400, 7000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = "sess-" + std::to_string(&c - cases.data());
    const std::string tp = root() + "/" + sid + ".jsonl";
    ASSERT_TRUE(base::atomic_write(tp, std::string(static_cast<std::size_t>(c.size), 'x')));
    if (!c.prev.is_null()) {
      Json prev = {{"session", sid}, {"path", tp}};
      prev.update(c.prev);
      hs::_ledger_append(channel(), prev);
    }
    Json req = {{"op", "extract"}, {"ws", "w"}, {"root", root()}, {"candidates", Json::array()},
                {"transcript", std::string(static_cast<std::size_t>(c.turn), 't')}, {"transcript_path", tp}};
    ASSERT_EQ(route(engine, req)["ok"], true);
    Json rec = hs::_latest_session_record(channel(), sid);
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"session", "path", "covered_bytes", "live_from", "live_end", "live_at",
                                              "total_bytes", "at", "src"}));
    EXPECT_EQ(rec["path"], tp);
    EXPECT_EQ(rec["src"], "live");
    EXPECT_EQ(rec["covered_bytes"], c.want_covered);
    EXPECT_EQ(rec["live_from"], c.want_from < 0 ? c.size - c.turn : c.want_from);
    EXPECT_EQ(rec["live_end"], c.size);
    EXPECT_EQ(rec["total_bytes"], c.size);
    EXPECT_EQ(rec["live_at"].get<std::string>().size(), 25u);
  }

  // A folder counts (its size is measured); a missing file and a failed
  // extraction record nothing; a stored count that is no number fails.
  const std::size_t before = lines_of(hs::_sessions_ledger_path(channel())).size();
  Json req = {{"op", "extract"}, {"ws", "w"}, {"root", root()}, {"candidates", Json::array()},
              {"transcript_path", root() + "/gone.jsonl"}};
  EXPECT_EQ(route(engine, req)["ok"], true);
  EXPECT_EQ(lines_of(hs::_sessions_ledger_path(channel())).size(), before);
  engine.for_tests().state._last_extract_failed = 2;
  req["transcript_path"] = root();
  EXPECT_EQ(route(engine, req)["ok"], true);
  EXPECT_EQ(lines_of(hs::_sessions_ledger_path(channel())).size(), before);
  engine.for_tests().state._last_extract_failed = 0;
  EXPECT_EQ(route(engine, req)["ok"], true);
  EXPECT_EQ(lines_of(hs::_sessions_ledger_path(channel())).size(), before + 1);

  const std::string tp = root() + "/bad.jsonl";
  ASSERT_TRUE(base::atomic_write(tp, "x"));
  hs::_ledger_append(channel(), {{"session", "bad"}, {"live_from", 0}, {"live_end", "many"}});
  req["transcript_path"] = tp;
  EXPECT_THROW(route(engine, req), std::invalid_argument);
}

// A transcript below a host's transcript folder: "extract" puts the tool
// calls of the whole file in the ledger, not only those of the text sent
// for extraction, and the background pass keeps the ledger level with the
// file while the session was captured live lately and live capture is on.
TEST_F(CaptureOpsTest, ExtractAndThePassFollowAHostTranscript) {
  const std::string follow_file = data_root() + "/" + std::string(LEDGER_FOLLOW_FILE);
  auto forget = [&] {
    _forget_followed_transcripts();
    base::remove_file(follow_file);
  };
  forget();
  env_.set("HOME", root() + "/home");
  env_.unset("TAMBERLOW_LLM_URL");
  env_.set("TAMBERLOW_MEMORY_MODELS", root() + "/no-models");
  const std::string tp = root() + "/home/.claude/projects/-p/5f0c.jsonl";
  ASSERT_TRUE(base::atomic_write(tp, two_calls()));
  auto add_call = [&](const std::string& tid) {
    ASSERT_TRUE(base::append_locked(tp, lines::call(tid, "Bash", {{"command", "make " + tid}}) + lines::result(tid)));
  };
  add_call("t3");
  tamberlow::testing::StderrCapture err;
  Json req = {{"op", "extract"}, {"ws", "w"}, {"root", root()}, {"transcript", lines::result("t3")},
              {"transcript_path", tp}};
  ASSERT_EQ(route(engine, req)["ok"], true);
  EXPECT_EQ(ledger_lines(), 3u);

  add_call("t4");
  EXPECT_EQ(ledger_follow_pass(), 1);
  EXPECT_EQ(ledger_follow_pass(), 0);
  const std::string mode = data_root() + "/memory-extraction-mode";
  ASSERT_TRUE(base::atomic_write(mode, "off"));
  add_call("t5");
  EXPECT_EQ(ledger_follow_pass(), 0);
  base::remove_file(mode);
  EXPECT_EQ(ledger_follow_pass(), 1);

  // Last captured longer ago than the live gap: left to a backfill.
  Json doc = base::parse_json(base::read_file(follow_file).value()).value();
  doc[tp]["live_at"] = base::now_unix() - kLiveGapSec - 10;
  ASSERT_TRUE(base::atomic_write(follow_file, base::dump_compact(doc)));
  _forget_followed_transcripts();
  add_call("t6");
  EXPECT_EQ(ledger_follow_pass(), 0);
  // A capture request makes it live again; the file says where to go on.
  req["transcript"] = "";
  ASSERT_EQ(route(engine, req)["ok"], true);
  EXPECT_EQ(ledger_lines(), 6u);

  // Outside the host folders the turn's own text is what is recorded.
  const std::string elsewhere = root() + "/s.jsonl";
  ASSERT_TRUE(base::atomic_write(elsewhere, lines::call("x1", "Read", {}) + lines::call("x2", "Read", {})));
  req = {{"op", "extract"}, {"ws", "w"}, {"root", root()}, {"transcript", lines::call("x2", "Read", {})},
         {"transcript_path", elsewhere}};
  ASSERT_EQ(route(engine, req)["ok"], true);
  EXPECT_EQ(ledger_lines(), 7u);
  forget();
}

// A transcript is followed wherever the host keeps them: below a folder of
// the daemon's own environment, or below one the hook says it found when
// that has the host's shape. Anything else is refused, once in the log.
TEST_F(CaptureOpsTest, ExtractFollowsTranscriptsOnlyInTheHostsFolders) {
  const std::string follow_file = data_root() + "/" + std::string(LEDGER_FOLLOW_FILE);
  _forget_followed_transcripts();
  base::remove_file(follow_file);
  env_.set("HOME", root() + "/home");
  env_.unset("CLAUDE_CONFIG_DIR");
  env_.unset("TAMBERLOW_LLM_URL");
  env_.set("TAMBERLOW_MEMORY_MODELS", root() + "/no-models");
  // A CLAUDE_CONFIG_DIR of the host's that the daemon does not share.
  const std::string folder = root() + "/cfg/projects";
  const std::string outside = root() + "/outside/o.jsonl";
  ASSERT_TRUE(base::atomic_write(outside, lines::call("o1", "Read", {}) + lines::result("o1")));

  struct Case {
    std::string name;
    std::string path;
    std::string folder;  // the hook's "transcript_folder"
    std::string refusal;  // empty: followed
  };
  const std::vector<Case> cases = {
      {"the folder the hook found", folder + "/-p/s.jsonl", folder, ""},
      {"a sub-agent's beside a session", folder + "/-p/s/subagents/agent-a1.jsonl", folder, ""},
      {"the daemon's own ~/.config/claude", root() + "/home/.config/claude/projects/-p/s.jsonl", "", ""},
      {"the daemon's own ~/.claude", root() + "/home/.claude/projects/-p/s.jsonl", "", ""},
      {"a folder the hook did not name", folder + "/-p/t.jsonl", "", "not below a host transcript folder"},
      {"a named folder not called projects", root() + "/cfg/notes/-p/s.jsonl", root() + "/cfg/notes",
       "not below a host transcript folder"},
      {"deeper than the host's layout", folder + "/-p/x/y/s.jsonl", folder, "not below a host transcript folder"},
      {"a link leading outside", folder + "/-p/link.jsonl", folder, "not below a host transcript folder"},
      {"a pipe", folder + "/-p/pipe.jsonl", folder, "not a regular file"},
      {"not a transcript", folder + "/-p/s.txt", folder, "not a .jsonl file"},
  };
  ASSERT_TRUE(base::make_dirs(folder + "/-p"));
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/-p/link.jsonl").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder + "/-p/pipe.jsonl").c_str(), 0600), 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string tid = "c" + std::to_string(i);
    if (!base::file_exists(cases[i].path)) {
      ASSERT_TRUE(base::atomic_write(cases[i].path, lines::call(tid, "Bash", {{"command", "make " + tid}}) +
                                                        lines::result(tid)));
    }
  }

  tamberlow::testing::StderrCapture err;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      route(engine, Json{{"op", "extract"}, {"ws", "w"}, {"root", root()}, {"transcript", ""},
                         {"transcript_path", c.path}, {"transcript_folder", c.folder}});
    }
  }
  std::set<std::string> in_ledger;
  for (const std::string& l : lines_of(event_journal::ledger_path(channel()))) {
    in_ledger.insert(base::parse_json(l).value()["tid"].get<std::string>());
  }
  const std::string log = err.text();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(in_ledger.count("c" + std::to_string(i)), cases[i].refusal.empty() ? 1u : 0u);
    const std::string told = "transcript " + cases[i].path + " is not followed: " + cases[i].refusal + "\n";
    std::size_t times = 0;
    for (std::size_t at = log.find(told); at != std::string::npos; at = log.find(told, at + 1)) ++times;
    EXPECT_EQ(times, cases[i].refusal.empty() ? 0u : 1u) << log;
  }
  EXPECT_EQ(in_ledger.count("o1"), 0u);
  _forget_followed_transcripts();
  base::remove_file(follow_file);
}

// A follow file far bigger than the daemon writes (restored or hand-made)
// holds up no capture: one over the size the daemon writes is not read, and
// of more entries than the daemon keeps, those captured last stay. Each is
// said in the log. (Read whole as one JSON object, a file of this many
// entries took minutes.)
TEST_F(CaptureOpsTest, AHugeFollowFileIsPassedOverOrCut) {
  const std::string follow_file = data_root() + "/" + std::string(LEDGER_FOLLOW_FILE);
  env_.set("HOME", root() + "/home");
  env_.unset("TAMBERLOW_LLM_URL");
  env_.set("TAMBERLOW_MEMORY_MODELS", root() + "/no-models");
  const std::string tp = root() + "/home/.claude/projects/-p/live.jsonl";
  ASSERT_TRUE(base::atomic_write(tp, two_calls()));
  auto key = [](std::size_t i) { return "/home/u/.claude/projects/-home-u-p/session-" + std::to_string(i) + ".jsonl"; };
  struct Case {
    std::string name;
    std::size_t entries;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"over the size the daemon writes", 300000, "bytes, over the"},
      {"more entries than the daemon keeps", 40000, "lists 40000 transcripts, more than this daemon keeps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _forget_followed_transcripts();
    const std::string value_head = "\": {\"dir\": \"" + channel() + "\", \"read\": 0, \"resume\": 0, \"mark\": 0, \"live_at\": ";
    std::string text = "{";
    text.reserve(c.entries * (value_head.size() + 80));
    for (std::size_t i = 0; i < c.entries; ++i) {
      if (i > 0) text += ", ";
      ((text += '"') += key(i)) += value_head;
      (text += std::to_string(1700000000 + i)) += '}';
    }
    text += "}";
    ASSERT_TRUE(base::atomic_write(follow_file, text));
    tamberlow::testing::StderrCapture err;
    ASSERT_EQ(route(engine, Json{{"op", "extract"}, {"ws", "w"}, {"root", root()}, {"transcript", ""},
                                 {"transcript_path", tp}})["ok"],
              true);
    EXPECT_EQ(ledger_lines(), 2u);
    EXPECT_NE(err.text().find(c.told), std::string::npos) << err.text();

    const Json doc = base::parse_json(base::read_file(follow_file).value()).value();
    EXPECT_TRUE(doc.contains(tp));
    EXPECT_LE(doc.size(), LEDGER_FOLLOW_LIMIT);
    if (c.entries * 100 < static_cast<std::size_t>(LEDGER_FOLLOW_FILE_CAP)) {
      EXPECT_TRUE(doc.contains(key(c.entries - 1)));
      EXPECT_FALSE(doc.contains(key(0)));
    }
  }
  _forget_followed_transcripts();
  base::remove_file(follow_file);
}

// A session of more sub-agents than the follow file keeps, in either of the
// host's layouts: the first capture writes the follow state once, a pass
// with nothing new writes nothing, one that reads a new call writes once,
// and every call of the session's sub-agents is in the ledger once, also
// after a restart (those the file could not keep are read again and found
// there). A sub-agent file beside the session is the session's only when
// its lines carry the session's id; one whose first line is not complete
// yet is looked at again.
TEST_F(CaptureOpsTest, ManySubAgentsWriteTheFollowStateOncePerPass) {
  constexpr int kAgents = 1100;
  static_assert(kAgents > static_cast<int>(LEDGER_FOLLOW_AGENT_LIMIT));
  const std::string follow_file = data_root() + "/" + std::string(LEDGER_FOLLOW_FILE);
  env_.set("HOME", root() + "/home");
  env_.unset("TAMBERLOW_LLM_URL");
  env_.set("TAMBERLOW_MEMORY_MODELS", root() + "/no-models");
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "agent-<id>.jsonl beside the session" : "<session>/subagents/agent-<id>.jsonl");
    _forget_followed_transcripts();
    base::remove_file(follow_file);
    const std::string project = root() + (beside ? "/p20" : "/p21");
    ASSERT_TRUE(base::make_dirs(project));
    const std::string ledger = event_journal::ledger_path(entry_vault::scope_dir(project, "w", "channel"));
    const std::string sid = beside ? "3c1d0e6f-20" : "9a8b7c6d-21";
    const std::string folder = root() + "/home/.claude/projects/-p" + (beside ? "20" : "21");
    const std::string tp = folder + "/" + sid + ".jsonl";
    const std::string agents = beside ? folder : folder + "/" + sid + "/subagents";
    ASSERT_TRUE(base::make_dirs(agents));
    ASSERT_TRUE(base::atomic_write(tp, lines::stamped(lines::call("task", "Task", {{"description", "fan out"}}) +
                                                          lines::result("task"), sid)));
    // Plain writes: the fixture needs no durability, and a sync per file
    // would make most of the test's time.
    auto put = [](const std::string& path, const std::string& text) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
      ASSERT_TRUE(out.flush()) << path;
    };
    auto agent_call = [&](const std::string& tid) {
      return lines::call(tid, "Read", {{"file_path", "/p/src/" + tid + ".py"}}) + lines::result(tid);
    };
    for (int i = 0; i < kAgents; ++i) {
      const std::string id = fmt::format("a{}", i);
      put(agents + "/agent-" + id + ".jsonl", lines::stamped(agent_call(fmt::format("s{}", i)), sid, id));
    }
    // Beside the sessions of the project, in either layout: another
    // session's sub-agent, and one of this session's whose first line the
    // host is still writing.
    put(folder + "/agent-other.jsonl", lines::stamped(agent_call("other"), "5e55-other", "other"));
    const std::string late = lines::stamped(agent_call("late"), sid, "late");
    put(folder + "/agent-late.jsonl", late.substr(0, 40));

    std::size_t writes = _follow_file_writes();
    ASSERT_EQ(route(engine, Json{{"op", "extract"}, {"ws", "w"}, {"root", project}, {"transcript", ""},
                                 {"transcript_path", tp}})["ok"],
              true);
    EXPECT_EQ(lines_of(ledger).size(), kAgents + 1u);
    EXPECT_EQ(_follow_file_writes() - writes, 1u);

    writes = _follow_file_writes();
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(ledger_follow_pass(), 0);
    EXPECT_EQ(_follow_file_writes() - writes, 0u);

    ASSERT_TRUE(base::append_locked(agents + "/agent-a7.jsonl", lines::stamped(agent_call("s7b"), sid, "a7")));
    put(folder + "/agent-late.jsonl", late);
    writes = _follow_file_writes();
    EXPECT_EQ(ledger_follow_pass(), 2);
    EXPECT_EQ(_follow_file_writes() - writes, 1u);
    const Json doc = base::parse_json(base::read_file(follow_file).value()).value();
    EXPECT_EQ(doc.size(), 1 + LEDGER_FOLLOW_AGENT_LIMIT);

    // A daemon started again.
    _forget_followed_transcripts();
    EXPECT_EQ(ledger_follow_pass(), 0);
    std::multiset<std::string> tids;
    for (const std::string& l : lines_of(ledger)) tids.insert(base::parse_json(l).value()["tid"].get<std::string>());
    EXPECT_EQ(tids.size(), kAgents + 3u);
    EXPECT_EQ(tids.count("s7b"), 1u);
    EXPECT_EQ(tids.count("late"), 1u);
    EXPECT_EQ(tids.count("other"), 0u);
    for (const std::string& tid : tids) ASSERT_EQ(tids.count(tid), 1u) << tid;
  }
  _forget_followed_transcripts();
  base::remove_file(follow_file);
}

// A project deleted while its transcript is followed stays deleted: the
// pass that finds a new call makes nothing where it was, and a capture
// request naming it is refused.
TEST_F(CaptureOpsTest, ADeletedProjectStaysDeleted) {
  _forget_followed_transcripts();
  env_.set("HOME", root() + "/home");
  env_.unset("TAMBERLOW_LLM_URL");
  env_.set("TAMBERLOW_MEMORY_MODELS", root() + "/no-models");
  const std::string project = root() + "/gone";
  ASSERT_TRUE(base::make_dirs(project));
  const std::string tp = root() + "/home/.claude/projects/-gone/7a1e.jsonl";
  ASSERT_TRUE(base::atomic_write(tp, two_calls()));
  const Json req = {{"op", "extract"}, {"ws", "w"}, {"root", project}, {"transcript", lines::result("t2")},
                    {"transcript_path", tp}};
  ASSERT_EQ(route(engine, req)["ok"], true);
  ASSERT_TRUE(base::file_exists(event_journal::ledger_path(entry_vault::scope_dir(project, "w", "channel"))));

  std::filesystem::remove_all(project);
  ASSERT_TRUE(base::append_locked(tp, lines::call("t3", "Bash", {{"command", "make"}}) + lines::result("t3")));
  EXPECT_EQ(ledger_follow_pass(), 0);
  EXPECT_FALSE(std::filesystem::exists(project));
  EXPECT_THROW(route(engine, req), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(project));
  _forget_followed_transcripts();
  base::remove_file(data_root() + "/" + std::string(LEDGER_FOLLOW_FILE));
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
