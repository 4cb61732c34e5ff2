// The capture hook end to end: the real hook program reads a host transcript
// and hands the new turn to a real daemon child, whose event ledger then
// holds the turn's tool calls, and those of every other turn of the session;
// also when the daemon's extractor hangs and turns of many sessions come at
// once.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/_event_journal/transcript_follow.h"
#include "engine/hooks/_statedir/host_transcripts.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/ledger_follow.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/hooks/transcript_hook/capture_cursors.h"
#include "engine/hooks/transcript_hook/fake_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"
#include "engine/testing/processes.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace tamberlow::transcript_hook {
namespace {

namespace rd = recall_daemon::testing;
namespace lines = event_journal::test_lines;
using base::Json;

TEST(TranscriptHookEndToEnd, ATurnWithAToolCallReachesTheProjectLedger) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  const std::string home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(project));
  ASSERT_TRUE(base::make_dirs(home));
  const std::string transcript = tmp.write(
      "session-1.jsonl",
      R"({"type": "user", "message": {"role": "user", "content": "run the parser tests"}})" "\n" +
          lines::call("toolu_77", "Bash", {{"command", "pytest -q tests/test_parser.py"}}) +
          lines::result("toolu_77", true, "1 failed"));

  // No model server: the turn still reaches the ledger before extraction.
  rd::DaemonChild d(rd::real_daemon({{"HOME", home}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();

  base::SpawnOptions opts;
  opts.env = rd::clean_env({{"HOME", home},
                            {"TAMBERLOW_DATA_DIR", d.data_root()},
                            {"TAMBERLOW_MEMORY_SOCK", d.sock()},
                            {"CLAUDE_PROJECT_DIR", project}});
  const std::string payload = base::dump_spaced(Json{{"transcript_path", transcript}, {"cwd", project}});
  const base::RunResult r = base::run_capture({TRANSCRIPT_HOOK_BIN}, std::chrono::milliseconds(120000), opts, payload);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // The hook does not wait for the daemon; the ledger fills shortly after.
  const std::string ledger = event_journal::ledger_path(entry_vault::scope_dir(project, "", "channel"));
  std::vector<Json> events;
  tamberlow::testing::wait_until([&] {
    events = tamberlow::testing::read_json_lines(ledger);
    return !events.empty();
  }, 60.0);
  ASSERT_EQ(events.size(), 1u) << d.err();
  EXPECT_EQ(events[0]["tid"], "toolu_77");
  EXPECT_EQ(events[0]["ev"], "test_run");
  EXPECT_EQ(events[0]["ok"], false);
}

// Where a host keeps its transcripts: a folder below the home the hook runs
// with, named to the host by CLAUDE_CONFIG_DIR or not.
struct HostLayout {
  std::string name;
  std::string folder;       // below the hook's home
  std::string config_dir;   // CLAUDE_CONFIG_DIR below the hook's home, "" when unset
};
const HostLayout kDotClaude{"~/.claude/projects", ".claude/projects", ""};

// Which session of which project: the project folder's name in the temporary
// folder, the host's folder of its transcripts, the session's id.
struct SessionNames {
  std::string project = "proj";
  std::string folder = "-proj";
  std::string id = "0b5e6c1d-2f3a-4c8e-9d7b-1a2b3c4d5e6f";
};

// A host session: its transcript (and its sub-agents') below the host's
// transcript folder in `home`, the hook run after each turn as the host runs
// it.
class Session {
 public:
  Session(const tamberlow::testing::TempDir& tmp, std::string data_root, const HostLayout& layout = kDotClaude,
          const SessionNames& names = {})
      : project_(tmp.file(names.project)),
        home_(tmp.file("home")),
        folder_(home_ + "/" + layout.folder + "/" + names.folder),
        id_(names.id),
        transcript_(folder_ + "/" + id_ + ".jsonl"),
        config_dir_(layout.config_dir.empty() ? "" : home_ + "/" + layout.config_dir),
        data_root_(std::move(data_root)) {
    base::make_dirs(project_);
    base::make_dirs(folder_);
  }

  const std::string& project() const { return project_; }
  const std::string& home() const { return home_; }
  const std::string& id() const { return id_; }
  const std::string& transcript() const { return transcript_; }
  std::string ledger() const { return event_journal::ledger_path(entry_vault::scope_dir(project_, "", "channel")); }

  void append(const std::string& text) {
    whole_ += text;
    ASSERT_TRUE(base::append_locked(transcript_, text));
  }

  // Appends to the transcript of the session's sub-agent `id`.
  void append_subagent(const std::string& id, const std::string& text) {
    agents_[id] += text;
    const std::string folder = transcript_.substr(0, transcript_.size() - 6) + "/subagents";
    ASSERT_TRUE(base::make_dirs(folder));
    ASSERT_TRUE(base::append_locked(folder + "/agent-" + id + ".jsonl", text));
  }

  // Appends to the transcript of the session's sub-agent `id` as hosts of
  // version 2.0 keep it: beside the session's, in the project's folder.
  void append_beside_agent(const std::string& id, const std::string& text) {
    agents_[id] += text;
    ASSERT_TRUE(base::append_locked(folder_ + "/agent-" + id + ".jsonl", text));
  }

  // The host runs the hook at the end of a turn.
  void run_hook(const rd::DaemonChild& d) const { run_hook(d.sock(), project_); }

  // The same, with the daemon at `sock`, in the project `root`.
  void run_hook(const std::string& sock, const std::string& root) const {
    base::SpawnOptions opts;
    std::map<std::string, std::string> env = {{"HOME", home_},
                                              {"TAMBERLOW_DATA_DIR", data_root_},
                                              {"TAMBERLOW_MEMORY_SOCK", sock},
                                              {"CLAUDE_PROJECT_DIR", root}};
    if (!config_dir_.empty()) env["CLAUDE_CONFIG_DIR"] = config_dir_;
    opts.env = rd::clean_env(env);
    const std::string payload = base::dump_spaced(
        Json{{"session_id", id_}, {"transcript_path", transcript_}, {"cwd", root}, {"hook_event_name", "Stop"}});
    const base::RunResult r = base::run_capture({TRANSCRIPT_HOOK_BIN}, std::chrono::milliseconds(120000), opts, payload);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // The last hand-over was long ago: the hook's 90 s rule lets the next
  // turn through.
  void age_cursor() const {
    const std::string cf = data_root_ + "/" + CURSOR_FILE_NAME;
    Json cur = _load_cursors(cf);
    ASSERT_TRUE(cur.contains(transcript_));
    cur[transcript_]["at"] = static_cast<long long>(std::floor(base::now_unix())) - 200;
    base::atomic_write(cf, base::dump_spaced(cur));
  }

  // Where the hook's cursor stands: how much of the transcript it handed over.
  long long handed_over() const {
    const Json cur = _load_cursors(data_root_ + "/" + CURSOR_FILE_NAME);
    return cur.contains(transcript_) ? cur[transcript_]["size"].get<long long>() : 0;
  }

  // The parsed ledger the whole transcript and its sub-agents' give, read at
  // once in this process: what the daemon's ledger must come to.
  std::vector<std::string> expected() const {
    std::size_t bytes = whole_.size();
    for (const auto& [id, text] : agents_) bytes += text.size();
    const std::string dir = project_ + "/.tamberlow/reference-" + std::to_string(bytes);
    event_journal::ingest_raw(dir, whole_);
    for (const auto& [id, text] : agents_) event_journal::ingest_raw(dir, text);
    return parsed(event_journal::ledger_path(dir));
  }

  static std::vector<std::string> parsed(const std::string& lpath) {
    event_journal::_clear_ledger_memo();
    std::vector<std::string> out;
    for (const event_journal::LedgerRecord* e : *event_journal::_parsed_ledger(lpath).all) {
      out.push_back(event_journal::line(*e));
    }
    return out;
  }

  // Waits until the daemon's ledger is the expected one; its last state.
  std::vector<std::string> wait_for_ledger(const std::vector<std::string>& want, double cap_sec) const {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> got = parsed(ledger());
    while (got != want && rd::since(start) < cap_sec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      got = parsed(ledger());
    }
    return got;
  }

  // No tool call has more ledger lines than its first one and, when that
  // had no outcome, the one with it.
  void expect_no_call_doubled() const {
    std::map<std::string, std::vector<Json>> oks;
    for (const Json& rec : tamberlow::testing::read_json_lines(ledger())) oks[rec["tid"].get<std::string>()].push_back(rec["ok"]);
    for (const auto& [tid, v] : oks) {
      EXPECT_TRUE(v.size() == 1 || (v.size() == 2 && v[0].is_null() && !v[1].is_null())) << tid << ": " << v.size();
    }
  }

 private:
  std::string project_, home_, folder_, id_, transcript_, config_dir_, data_root_;
  std::string whole_;
  std::map<std::string, std::string> agents_;
};

// A session replayed turn by turn through the real hook and the real daemon
// program, with the hook's rules in force: it sends a turn's last 60,000
// bytes (results are longer), 2,000 bytes before its cursor (inputs are
// longer), and nothing within 90 s of its last hand-over (the last turns of
// the session come sooner). Every tool call, the sub-agent's among them,
// is in the ledger once, in step order, without a backfill, and the last
// ones within a minute of the session's end.
TEST(TranscriptHookEndToEnd, EveryToolCallOfASessionReachesTheLedgerOnce) {
  tamberlow::testing::TempDir tmp;
  const std::string data = tmp.file("data");
  Session s(tmp, data);
  rd::DaemonChild d(rd::real_daemon({{"HOME", s.home()}, {"TAMBERLOW_DATA_DIR", data}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();

  std::mt19937 rng(15107);
  const std::vector<std::string> turns = lines::session_turns(rng, 30);
  for (std::size_t i = 0; i < turns.size(); ++i) {
    s.append(turns[i]);
    if (i % 4 == 3) s.age_cursor();
    s.run_hook(d);
  }
  ASSERT_LT(s.handed_over(), static_cast<long long>(base::file_size(s.transcript()).value()))
      << "the last turns should not have been handed over";

  const std::vector<std::string> want = s.expected();
  ASSERT_GT(want.size(), 40u);
  const std::vector<std::string> got = s.wait_for_ledger(want, 60.0);
  ASSERT_EQ(got, want) << d.err();
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NE(got[i].find("\"step\": " + std::to_string(i) + "}"), std::string::npos) << got[i];
  }
  s.expect_no_call_doubled();
  // No backfill ran: the sessions ledger has no record of one.
  const std::string sessions = history_sweep::_sessions_ledger_path(entry_vault::scope_dir(s.project(), "", "channel"));
  for (const Json& rec : tamberlow::testing::read_json_lines(sessions)) EXPECT_NE(rec.value("src", ""), "backfill");
}

// A daemon killed halfway through reading a long session it never saw
// (some pieces of it in the ledger, the rest not): the next daemon goes on
// from where the first one recorded it stopped, without a turn of the
// session to start it. Nothing is lost, nothing doubled. The first daemon
// ends itself right after it records its first piece, so the kill falls
// halfway however fast the machine reads.
TEST(TranscriptHookEndToEnd, ADaemonKilledInACatchUpLosesAndDoublesNothing) {
  tamberlow::testing::TempDir tmp;
  const std::string data = tmp.file("data");
  Session s(tmp, data);
  std::mt19937 rng(4104);
  std::string text;
  for (const std::string& turn : lines::session_turns(rng, 420)) text += turn;
  ASSERT_GT(text.size(), static_cast<std::size_t>(event_journal::FOLLOW_PIECE_BYTES));
  s.append(text);
  const std::string follow_file = data + "/" + std::string(recall_daemon::LEDGER_FOLLOW_FILE);
  auto read_so_far = [&]() -> long long {
    const std::optional<std::string> f = base::read_file(follow_file);
    const std::optional<Json> doc = f ? base::parse_json(*f) : std::nullopt;
    if (!doc || !doc->contains(s.transcript())) return 0;
    return (*doc)[s.transcript()].value("read", 0LL);
  };
  {
    rd::DaemonChild first(rd::quick_daemon(
        {{"HOME", s.home()}, {"TAMBERLOW_DATA_DIR", data}, {"TAMBERLOW_QUICK_DIE_AFTER_FOLLOW_READ", "1"}}));
    ASSERT_TRUE(first.wait_listening()) << first.err();
    s.run_hook(first);
    ASSERT_EQ(first.wait_exit(120.0), 128 + SIGKILL) << first.err();
  }
  const long long at_kill = read_so_far();
  ASSERT_GT(at_kill, 0);
  ASSERT_LT(at_kill, static_cast<long long>(text.size()));

  // More turns come; the hook hands none over (its last hand-over is recent).
  for (const std::string& turn : lines::session_turns(rng, 3)) s.append(turn);
  rd::DaemonChild second(rd::quick_daemon({{"HOME", s.home()}, {"TAMBERLOW_DATA_DIR", data}}));
  ASSERT_TRUE(second.wait_listening()) << second.err();
  const std::vector<std::string> want = s.expected();
  EXPECT_EQ(s.wait_for_ledger(want, 120.0), want) << second.err();
  s.expect_no_call_doubled();
}

// Wherever the host keeps its transcripts, the daemon follows them, also
// when it runs with another home than the host's (a user service, a daemon
// another host started): it learns the folder from the hook. The hook hands
// over only the first turn here (the others come within its 90 s); every
// call reaches the ledger all the same.
TEST(TranscriptHookEndToEnd, EveryHostTranscriptFolderIsFollowed) {
  const std::vector<HostLayout> layouts = {
      kDotClaude,
      {"$CLAUDE_CONFIG_DIR/projects", "host-config/projects", "host-config"},
      {"~/.config/claude/projects", ".config/claude/projects", ""},
  };
  for (const HostLayout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    tamberlow::testing::TempDir tmp;
    const std::string data = tmp.file("data");
    Session s(tmp, data, layout);
    const std::string daemon_home = tmp.file("daemon-home");
    ASSERT_TRUE(base::make_dirs(daemon_home));
    rd::DaemonChild d(rd::quick_daemon({{"HOME", daemon_home}, {"TAMBERLOW_DATA_DIR", data}}));
    ASSERT_TRUE(d.wait_listening()) << d.err();

    std::mt19937 rng(1);
    for (const std::string& turn : lines::session_turns(rng, 8)) {
      s.append(turn);
      s.run_hook(d);
    }
    const std::vector<std::string> want = s.expected();
    ASSERT_GT(want.size(), 8u);
    EXPECT_EQ(s.wait_for_ledger(want, 60.0), want) << d.err();
    s.expect_no_call_doubled();
    EXPECT_EQ(d.err().find("is not followed"), std::string::npos) << d.err();
  }
}

// A sub-agent's own transcript beside the session's: its calls reach the
// ledger whether or not the host also copied them into the session's
// transcript as progress records, each call once.
TEST(TranscriptHookEndToEnd, SubAgentTranscriptsAreFollowedWithTheirSession) {
  tamberlow::testing::TempDir tmp;
  const std::string data = tmp.file("data");
  Session s(tmp, data);
  rd::DaemonChild d(rd::quick_daemon({{"HOME", s.home()}, {"TAMBERLOW_DATA_DIR", data}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();

  auto at = [](int minute, int second) {
    char ts[40];
    std::snprintf(ts, sizeof ts, "2025-06-01T11:%02d:%02d.500Z", minute, second);
    return std::string(ts);
  };
  std::mt19937 rng(2);
  const std::vector<std::string> turns = lines::session_turns(rng, 6);
  for (int t = 0; t < static_cast<int>(turns.size()); ++t) {
    s.append(turns[t]);
    // Each turn starts two sub-agents: one the host copies into the session
    // as progress records, one it does not.
    const std::string task = "toolu_task" + std::to_string(t);
    s.append(lines::call(task, "Task", {{"description", "explore"}}, at(t, 0)));
    for (const bool copied : {true, false}) {
      const std::string id = std::string(copied ? "c" : "n") + std::to_string(t);
      for (int k = 0; k < 3; ++k) {
        const std::string tid = "toolu_" + id + "_" + std::to_string(k);
        const std::string call = lines::call(tid, "Read", {{"file_path", "/p/src/" + tid + ".py"}}, at(t, 1 + 2 * k + (copied ? 0 : 1)));
        const std::string result = lines::result(tid, false, std::string(k == 2 ? 61000 : 2500, 'r'));
        s.append_subagent(id, call + result);
        if (copied) s.append(lines::progress(call, task, at(t, 20)) + lines::progress(result, task, at(t, 20)));
      }
    }
    s.append(lines::result(task));
    s.run_hook(d);
  }
  const std::vector<std::string> want = s.expected();
  ASSERT_GT(want.size(), 6u * 7u);
  EXPECT_EQ(s.wait_for_ledger(want, 60.0), want) << d.err();
  s.expect_no_call_doubled();
}

// The name a host gives the folder of a project's transcripts: its path
// with every character but a letter or digit made "-", so that two projects
// may share one ("my.app" and "my-app").
std::string host_folder_name(const std::string& project) {
  std::string out = project;
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return out;
}

// The transcript of a sub-agent as hosts of version 2.0 write it, beside its
// session's: the task's prompt, the sub-agent's calls seconds apart (a
// result longer than the hook's tail among them) and its answer, each line
// stamped with the session's id as a side chain. `minute` keeps the
// sub-agent's times apart from every other's.
std::string agent_transcript(const std::string& session_id, const std::string& agent, int minute) {
  auto at = [minute](int second) {
    char ts[40];
    std::snprintf(ts, sizeof ts, "2025-06-01T13:%02d:%02d.250Z", minute, second);
    return std::string(ts);
  };
  auto message = [](const char* role, const Json& content, const std::string& ts) {
    return base::dump_compact(Json{{"type", role}, {"message", {{"role", role}, {"content", content}}}, {"timestamp", ts}}) +
           "\n";
  };
  std::string text = message("user", "Survey the parser module. " + std::string(2500, 'p'), at(0));
  const char* tools[] = {"Read", "Bash", "Grep"};
  for (int k = 0; k < 3; ++k) {
    const std::string tid = "toolu_" + agent + "_" + std::to_string(k);
    const Json input = k == 1 ? Json{{"command", "pytest -q tests/" + tid + ".py"}} : Json{{"file_path", "/p/src/" + tid + ".py"}};
    text += lines::call(tid, tools[k], input, at(1 + 2 * k));
    text += lines::result(tid, false, std::string(k == 1 ? 61000 : 300, 'o'));
  }
  text += message("assistant", Json::array({{{"type", "text"}, {"text", "The parser is in good shape."}}}), at(9));
  return lines::stamped(text, session_id, agent);
}

// Hosts of version 2.0 keep a sub-agent's calls only in its own transcript,
// "agent-<id>.jsonl" in the project's folder beside the session's (which
// holds the task's call and result alone), where the sub-agents of every
// session of that folder lie; its lines carry its session's id. Two sessions
// of two projects whose folders the host names alike are replayed turn by
// turn through the real hook and daemon, their turns interleaved: each
// project's ledger holds every call of its session and of that session's
// sub-agents once, and nothing of the other's. The same holds when a fresh
// daemon, which knows nothing of what was read, takes over for the last
// turns.
TEST(TranscriptHookEndToEnd, SubAgentFilesBesideTheSessionAreFollowedWithTheirSession) {
  tamberlow::testing::TempDir tmp;
  const std::string data = tmp.file("data");
  const std::string folder = host_folder_name(tmp.file("my-app"));
  Session a(tmp, data, kDotClaude, {"my-app", folder, "6d1f3a20-0000-4000-8000-00000000000a"});
  Session b(tmp, data, kDotClaude, {"my.app", folder, "6d1f3a20-0000-4000-8000-00000000000b"});
  ASSERT_NE(a.project(), b.project());
  std::mt19937 rng(2055);
  const std::vector<std::string> turns_a = lines::session_turns(rng, 8);
  const std::vector<std::string> turns_b = lines::session_turns(rng, 8);

  // A turn of `s` (`t` counts every session's turns): its lines, every
  // third time with a task the session hands a sub-agent.
  int agents = 0;
  auto play = [&](Session& s, const std::string& turn, int t) {
    s.append(lines::stamped(turn, s.id()));
    if (t % 3 != 1) return;
    const std::string agent = s.id().substr(s.id().size() - 1) + std::to_string(++agents);
    const std::string task = "toolu_task_" + agent;
    s.append(lines::stamped(lines::call(task, "Task", {{"description", "survey"}, {"prompt", "Survey the parser."}},
                                        "2025-06-01T12:" + std::string(agents < 10 ? "0" : "") + std::to_string(agents) + ":00.000Z"),
                            s.id()));
    s.append_beside_agent(agent, agent_transcript(s.id(), agent, agents));
    s.append(lines::stamped(lines::result(task, false, "Surveyed."), s.id()));
  };
  {
    rd::DaemonChild d(rd::quick_daemon({{"HOME", a.home()}, {"TAMBERLOW_DATA_DIR", data}}));
    ASSERT_TRUE(d.wait_listening()) << d.err();
    for (Session* s : {&a, &b}) {
      // The host starts a warm-up sub-agent with each session.
      s->append_beside_agent("w" + s->id().substr(s->id().size() - 1),
                             agent_transcript(s->id(), "w" + s->id().substr(s->id().size() - 1), 40 + (s == &b)));
    }
    for (int t = 0; t < 8; ++t) {
      for (Session* s : {&a, &b}) {
        play(*s, (s == &a ? turns_a : turns_b)[t], t);
        if (t % 4 == 3) s->age_cursor();
        s->run_hook(d);
      }
    }
    for (Session* s : {&a, &b}) {
      const std::vector<std::string> want = s->expected();
      EXPECT_EQ(s->wait_for_ledger(want, 60.0), want) << d.err();
      s->expect_no_call_doubled();
    }
    d.signal(SIGTERM);
    ASSERT_TRUE(d.wait_exit(60.0).has_value());
  }

  base::remove_file(data + "/" + std::string(recall_daemon::LEDGER_FOLLOW_FILE));
  rd::DaemonChild fresh(rd::quick_daemon({{"HOME", a.home()}, {"TAMBERLOW_DATA_DIR", data}}));
  ASSERT_TRUE(fresh.wait_listening()) << fresh.err();
  for (Session* s : {&a, &b}) {
    const std::string tid = "toolu_last_" + s->id();
    play(*s, lines::call(tid, "Bash", {{"command", "make"}}, "2025-06-01T14:00:00.000Z") + lines::result(tid), 1);
    s->age_cursor();
    s->run_hook(fresh);
  }
  for (Session* s : {&a, &b}) {
    const std::vector<std::string> want = s->expected();
    EXPECT_EQ(s->wait_for_ledger(want, 60.0), want) << fresh.err();
    s->expect_no_call_doubled();
  }
}

// The hook's record of a hand-over names the root its request was for. A
// daemon that takes the record up (the request lost with a daemon that never
// read it) checks that root as it checks a request's: a hook run in the
// file system's root makes it write nothing there, and says so once in its
// log. A good hand-over beside such records is followed.
TEST(TranscriptHookEndToEnd, AHandOverIsFollowedOnlyIntoARootARequestMayName) {
  tamberlow::testing::TempDir tmp;
  const std::string data = tmp.file("data");
  const std::vector<std::string> roots = {"/", "//", "/./", ""};  // "": the session's own project
  std::vector<std::unique_ptr<Session>> sessions;
  {
    // Takes every request and serves none, as a daemon killed before it
    // read them.
    test::FakeDaemon lost(tmp.file("lost.sock"));
    for (std::size_t i = 0; i < roots.size(); ++i) {
      sessions.push_back(std::make_unique<Session>(tmp, data, kDotClaude, SessionNames{"proj", "-proj", "5e55-" + std::to_string(i)}));
      Session& s = *sessions.back();
      const std::string tid = "toolu_root" + std::to_string(i);
      s.append(lines::call(tid, "Bash", {{"command", "make"}}) + lines::result(tid));
      s.run_hook(tmp.file("lost.sock"), roots[i].empty() ? s.project() : roots[i]);
    }
    ASSERT_EQ(lost.arrivals(roots.size(), std::chrono::milliseconds(60000)).size(), roots.size());
  }
  rd::DaemonChild d(rd::quick_daemon({{"HOME", sessions[0]->home()}, {"TAMBERLOW_DATA_DIR", data}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  const Session& good = *sessions.back();
  EXPECT_TRUE(tamberlow::testing::wait_until(
      [&] { return tamberlow::testing::read_json_lines(good.ledger()).size() == 1; }, 60.0))
      << d.err();
  for (std::size_t i = 0; i + 1 < roots.size(); ++i) {
    SCOPED_TRACE(roots[i]);
    const std::string told = "hands transcript " + sessions[i]->transcript() +
                             " over to a root that is refused (project root cannot be the file system root: " + roots[i] +
                             "): it is not followed while the refusal lasts";
    ASSERT_TRUE(d.wait_err(told, 60.0)) << d.err();
    const std::string log = d.err();
    EXPECT_EQ(log.find(told, log.find(told) + 1), std::string::npos) << log;
  }
  // Nothing of them in a ledger of the file system's root (which a run
  // without the check, as the root user, made).
  for (const Json& e : tamberlow::testing::read_json_lines("/.tamberlow/memory/ledger.jsonl")) {
    EXPECT_EQ(e.value("tid", "").rfind("toolu_root", 0), std::string::npos) << e.dump();
  }
}

// A turn handed over while its project's memory folder is refused (a link
// where .tamberlow should be) is not lost: once the user moves the link
// away, the next pass follows the transcript, with no further turn and no
// restart, and the refusal was said once.
TEST(TranscriptHookEndToEnd, ATurnHandedOverWhileItsProjectIsRefusedIsFollowedOnceItIsMended) {
  tamberlow::testing::TempDir tmp;
  const std::string data = tmp.file("data");
  Session s(tmp, data);
  const std::string link = s.project() + "/.tamberlow";
  ASSERT_TRUE(base::make_dirs(tmp.file("elsewhere")));
  std::filesystem::create_directory_symlink(tmp.file("elsewhere"), link);
  rd::DaemonChild d(rd::quick_daemon({{"HOME", s.home()}, {"TAMBERLOW_DATA_DIR", data}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();

  std::mt19937 rng(7804);
  for (const std::string& turn : lines::session_turns(rng, 4)) s.append(turn);
  s.run_hook(d);
  const std::string told = data + "/" + statedir::CAPTURE_CURSORS_FILE + " hands transcript " + s.transcript() +
                           " over to a root that is refused (" + link + " is a symbolic link";
  ASSERT_TRUE(d.wait_err(told, 60.0)) << d.err();
  EXPECT_TRUE(tamberlow::testing::tree_of(tmp.file("elsewhere")).empty());

  std::filesystem::remove(link);
  const std::vector<std::string> want = s.expected();
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(s.wait_for_ledger(want, 60.0), want) << d.err();
  s.expect_no_call_doubled();
  const std::string log = d.err();
  EXPECT_EQ(log.find(told, log.find(told) + 1), std::string::npos) << log;
}

// The daemon stops or dies after the hook handed over the one turn of a
// long session: with the request still in the socket's queue (the daemon
// held still meanwhile), or at a random instant after the hook ended (the
// request read and not handled, or the catch-up halfway). The next daemon
// has every call in the ledger within a minute of its start, once, with no
// further hook run (later turns would send nothing: the hook's cursor is at
// the end).
TEST(TranscriptHookEndToEnd, NoTurnIsLostToADaemonStopOrKill) {
  std::mt19937 rng(60);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int sig = attempt % 2 == 0 ? SIGKILL : SIGTERM;
    const bool queued = attempt < 4;
    const auto instant = std::chrono::microseconds(rng() % 20000);
    SCOPED_TRACE("signal " + std::to_string(sig) + (queued ? " with the request queued" : " " + std::to_string(instant.count()) + " us after the hook"));
    tamberlow::testing::TempDir tmp;
    const std::string data = tmp.file("data");
    Session s(tmp, data);
    std::string text;
    for (const std::string& turn : lines::session_turns(rng, 30)) text += turn;
    s.append(text);
    {
      rd::DaemonChild first(rd::quick_daemon({{"HOME", s.home()}, {"TAMBERLOW_DATA_DIR", data}}));
      ASSERT_TRUE(first.wait_listening()) << first.err();
      if (queued) first.signal(SIGSTOP);
      s.run_hook(first);
      if (!queued) std::this_thread::sleep_for(instant);  // the instant of the stop is the case, not a wait
      first.signal(sig);
      if (queued) first.signal(SIGCONT);
      ASSERT_TRUE(first.wait_exit(60.0).has_value());
    }
    ASSERT_EQ(s.handed_over(), static_cast<long long>(text.size()));
    rd::DaemonChild second(rd::quick_daemon({{"HOME", s.home()}, {"TAMBERLOW_DATA_DIR", data}}));
    ASSERT_TRUE(second.wait_listening()) << second.err();
    const std::vector<std::string> want = s.expected();
    EXPECT_EQ(s.wait_for_ledger(want, 60.0), want) << second.err();
    s.expect_no_call_doubled();
  }
}

// Turns of more sessions than the daemon once served at once arrive while
// its extractor hangs: every turn reaches the ledger at once, the short ops
// are answered meanwhile, and once the extractor answers again every
// extraction is done (each writes its session's live record).
TEST(TranscriptHookEndToEnd, ABusyDaemonLosesNoTurn) {
  constexpr int kSessions = 80;
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  const std::string home = tmp.file("home");
  const std::string sessions = home + "/.claude/projects/p";
  ASSERT_TRUE(base::make_dirs(project));
  ASSERT_TRUE(base::make_dirs(sessions));

  const std::string extractor = recall_daemon::standin_models::scripted_server(
      tmp, Json::array({{{"match", "TRANSCRIPT:"}, {"reply", "[]"}}}));
  ASSERT_FALSE(extractor.empty()) << "the stand-in model server did not start";
  const std::vector<pid_t> extractor_pid = tamberlow::testing::pids_with_arg(tmp.file("model.gguf"));
  ASSERT_EQ(extractor_pid.size(), 1u);
  const std::string& models = recall_daemon::standin_models::server_url();
  rd::DaemonChild d(rd::real_daemon({{"HOME", home},
                                     {"TAMBERLOW_LLM_URL", extractor},
                                     {"TAMBERLOW_EMBED_URL", models},
                                     {"TAMBERLOW_RERANK_URL", models}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  // Stopped, the extractor takes every request and answers none: each
  // extraction waits until it goes on.
  ASSERT_EQ(::kill(extractor_pid[0], SIGSTOP), 0);
  struct GoOn {
    pid_t pid;
    ~GoOn() { ::kill(pid, SIGCONT); }
  } go_on{extractor_pid[0]};

  base::SpawnOptions opts;
  opts.env = rd::clean_env({{"HOME", home},
                            {"TAMBERLOW_DATA_DIR", d.data_root()},
                            {"TAMBERLOW_MEMORY_SOCK", d.sock()},
                            {"CLAUDE_PROJECT_DIR", project}});
  std::vector<std::future<int>> hooks;
  for (int i = 0; i < kSessions; ++i) {
    const std::string tid = "toolu_" + std::to_string(i);
    const std::string transcript = sessions + "/session-" + std::to_string(i) + ".jsonl";
    ASSERT_TRUE(base::atomic_write(
        transcript, R"({"type": "user", "message": {"role": "user", "content": "build part )" + std::to_string(i) +
                        R"("}})" "\n" + lines::call(tid, "Bash", {{"command", "make part-" + std::to_string(i)}}) +
                        lines::result(tid)));
    const std::string payload = base::dump_spaced(Json{{"transcript_path", transcript}, {"cwd", project}});
    // Eighty sanitized programs starting at once take their processor time
    // in turns: the cap only ends a hook that hangs.
    hooks.push_back(std::async(std::launch::async, [opts, payload] {
      return base::run_capture({TRANSCRIPT_HOOK_BIN}, std::chrono::milliseconds(300000), opts, payload).exit_code;
    }));
  }
  for (std::future<int>& h : hooks) EXPECT_EQ(h.get(), 0);

  const std::string dir = entry_vault::scope_dir(project, "", "channel");
  auto tids = [&] {
    std::set<std::string> seen;
    for (const Json& e : tamberlow::testing::read_json_lines(event_journal::ledger_path(dir))) seen.insert(e["tid"]);
    return seen.size();
  };
  EXPECT_TRUE(tamberlow::testing::wait_until([&] { return tids() == kSessions; }, 60.0)) << tids();
  // The backlog of extractions holds up none of the short ops.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(d.call(Json{{"op", "ping"}}, 60.0)["ok"], true);
  const Json got = d.call({{"op", "retrieve"}, {"root", project}, {"query", "how is part 3 built?"}}, 60.0);
  EXPECT_TRUE(got.contains("block")) << got.dump();

  ::kill(extractor_pid[0], SIGCONT);
  auto extracted = [&] {
    std::set<std::string> live;
    for (const Json& r : tamberlow::testing::read_json_lines(history_sweep::_sessions_ledger_path(dir))) {
      if (r.value("src", "") == "live") live.insert(r["session"]);
    }
    return live.size();
  };
  EXPECT_TRUE(tamberlow::testing::wait_until([&] { return extracted() == kSessions; }, 120.0))
      << extracted() << "\n" << d.err();
  EXPECT_EQ(tamberlow::testing::read_json_lines(event_journal::ledger_path(dir)).size(), std::size_t{kSessions});
}

}  // namespace
}  // namespace tamberlow::transcript_hook
