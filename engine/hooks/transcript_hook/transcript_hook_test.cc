// The built program, run as the host runs it, against a fake daemon on a
// real socket.
#include "engine/hooks/transcript_hook/transcript_hook.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_socket_shim/socket_shim.h"
#include "engine/hooks/transcript_hook/capture_cursors.h"
#include "engine/hooks/transcript_hook/cursor_journal.h"
#include "engine/hooks/transcript_hook/fake_daemon.h"
#include "engine/hooks/transcript_hook/test_env.h"
#include "engine/testing/hostile_payloads.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <cstring>
#include <fstream>

namespace tamberlow::transcript_hook {
namespace {

using test::Arrival;
using test::FakeDaemon;
using tamberlow::testing::TempDir;

// Transcript bytes that differ from offset to offset, so a text read from the
// wrong start cannot match.
std::string pattern(std::size_t n) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 31 + i / 26) % 26);
  return s;
}

// How long a test waits for a connection that must not come: the hook has
// exited by then, so only the fake daemon's accept can still be pending.
constexpr std::chrono::milliseconds kGrace(150);

long long now_sec() { return static_cast<long long>(std::floor(base::now_unix())); }

class HookRun : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root = dir.file("data");
  std::string sock = root + "/memory.sock";
  std::string tpath = dir.file("session.jsonl");
  std::string cursor_file = root + "/capture-cursors.json";
  std::map<std::string, std::string> env = {{"TAMBERLOW_DATA_DIR", root}, {"HOME", dir.path()}};

  void SetUp() override { ASSERT_TRUE(base::make_dirs(root)); }

  std::string payload() const { return base::dump_spaced(Json{{"transcript_path", tpath}, {"cwd", dir.path()}}); }

  // Runs the program; it must exit 0 and print nothing.
  base::RunResult run(const std::string& input, const std::vector<std::string>& wrapper = {}) {
    base::RunResult r = test::run_hook(env, input, wrapper);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    if (wrapper.empty()) {
      EXPECT_EQ(r.out, "");
    }
    return r;
  }
  base::RunResult run() { return run(payload()); }

  void write_cursor(const Json& rec) {
    ASSERT_TRUE(base::atomic_write(cursor_file, base::dump_spaced(Json{{tpath, rec}})));
  }
  std::string cursor_text() const { return base::read_file(cursor_file).value_or("<missing>"); }
  Json cursor() const {
    Json all = Json::parse(base::read_file(cursor_file).value_or("{}"));
    return all.contains(tpath) ? all[tpath] : Json();
  }

  // The one request line that arrived, decoded.
  static Json request_of(const Arrival& a) {
    EXPECT_TRUE(a.end_of_input) << "the client did not end its sending side";
    EXPECT_EQ(std::count(a.bytes.begin(), a.bytes.end(), '\n'), 1);
    EXPECT_TRUE(base::ends_with(a.bytes, "\n"));
    return Json::parse(a.bytes);
  }
};

// The transcript-tail rules, each through one run of the program.
TEST_F(HookRun, CursorTable) {
  struct Case {
    const char* name;
    std::size_t file_size;
    std::optional<Json> cursor;      // with "at" given as seconds ago
    std::optional<std::size_t> from; // the first byte sent; nothing: no send
  };
  const Case cases[] = {
      {"no cursor", 100000, std::nullopt, 40000},
      {"old cursor", 60000, Json{{"size", 50000}, {"ago", 100}}, 48000},
      {"recent cursor", 60000, Json{{"size", 50000}, {"ago", 30}}, std::nullopt},
      {"cursor at the end", 60000, Json{{"size", 60000}, {"ago", 100000}}, std::nullopt},
      {"overlap reaches the start", 50000, Json{{"size", 1000}, {"ago", 100}}, 0},
      {"far behind: only the last 60000", 200000, Json{{"size", 10000}, {"ago", 100}}, 140000},
      {"shrunk transcript, recent cursor", 30000, Json{{"size", 90000}, {"ago", 2}}, 0},
      {"shrunk large transcript", 70000, Json{{"size", 90000}, {"ago", 2}}, 10000},
      {"size 1.5", 70000, Json{{"size", 1.5}, {"ago", 2}}, 10000},
      {"size as text", 70000, Json{{"size", "50000"}, {"ago", 2}}, 10000},
      {"no at", 60000, Json{{"size", 50000}}, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = pattern(c.file_size);
    dir.write("session.jsonl", content);
    base::remove_file(cursor_file);
    if (c.cursor) {
      Json rec = {{"size", (*c.cursor)["size"]}};
      if (c.cursor->contains("ago")) rec["at"] = now_sec() - (*c.cursor)["ago"].get<long long>();
      write_cursor(rec);
    }
    const std::string before = cursor_text();
    std::vector<Arrival> got;
    long long ran_from = 0, ran_to = 0;
    {
      FakeDaemon daemon(sock);
      ran_from = now_sec();
      run();
      ran_to = now_sec();
      got = c.from ? daemon.arrivals() : daemon.arrivals(1, kGrace);
    }
    if (!c.from) {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(cursor_text(), before);
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    Json req = request_of(got[0]);
    EXPECT_EQ(req["transcript"], content.substr(*c.from));
    Json after = cursor();
    EXPECT_EQ(after["size"], c.file_size);
    // Stamped during the run, however long a loaded machine made it.
    EXPECT_GE(after["at"].get<long long>(), ran_from);
    EXPECT_LE(after["at"].get<long long>(), ran_to);
  }
}

TEST_F(HookRun, RequestLine) {
  std::string content = test::user_line("r\xC3\xA9" "factor the parser \xF0\x9F\x98\x80") +
                        test::assistant_line(std::string(3000, 'x'));
  std::size_t cursor_at = content.size();
  content += test::assistant_line("done") + test::tool_result_line("ok");
  dir.write("session.jsonl", content);
  write_cursor({{"size", cursor_at}, {"at", now_sec() - 200}});
  env["TAMBERLOW_WORKSPACE_ID"] = "ws-7";
  env["CLAUDE_PROJECT_DIR"] = "/proj/\xC3\xA9";

  FakeDaemon daemon(sock);
  run();
  std::vector<Arrival> got = daemon.arrivals();
  ASSERT_EQ(got.size(), 1u);
  const std::string& line = got[0].bytes;
  // ASCII only, ", " and ": " separators, lower-case escapes, surrogate pairs.
  for (char ch : line) ASSERT_LT(static_cast<unsigned char>(ch), 0x80);
  EXPECT_TRUE(base::starts_with(line, "{\"op\": \"extract\", \"ws\": \"ws-7\", \"root\": \"/proj/\\u00e9\", "
                                      "\"transcript\": \""));
  EXPECT_NE(line.find("\"goal\": \"r\\u00e9factor the parser \\ud83d\\ude00\"}\n"), std::string::npos);

  Json req = request_of(got[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : req.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "ws", "root", "transcript", "transcript_path", "goal"}));
  EXPECT_EQ(req["transcript"], content.substr(cursor_at - CURSOR_OVERLAP));
  EXPECT_EQ(req["transcript_path"], tpath);
  EXPECT_EQ(req["goal"], "r\xC3\xA9" "factor the parser \xF0\x9F\x98\x80");
}

TEST_F(HookRun, RootWorkspaceAndGoalDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> project_dir;
    Json cwd;
    std::string want_root;
  };
  const std::string here = dir.path();
  const Case cases[] = {
      {"environment wins", "/from/env", "/from/payload", "/from/env"},
      {"empty environment: payload", "", "/from/payload", "/from/payload"},
      {"neither: working folder", std::nullopt, nullptr, here},
      {"cwd not text: working folder", std::nullopt, 42, here},
  };
  // A chunk with a user text of its own: the goal is "" but still sent.
  std::string content = test::user_line("do it") + test::assistant_line("ok");
  dir.write("session.jsonl", content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::remove_file(cursor_file);
    env.erase("CLAUDE_PROJECT_DIR");
    if (c.project_dir) env["CLAUDE_PROJECT_DIR"] = *c.project_dir;
    Json p = {{"transcript_path", tpath}};
    if (!c.cwd.is_null()) p["cwd"] = c.cwd;

    FakeDaemon daemon(sock);
    base::RunResult r = test::run_hook(env, base::dump_spaced(p), {}, here);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
    std::vector<Arrival> got = daemon.arrivals();
    ASSERT_EQ(got.size(), 1u);
    Json req = request_of(got[0]);
    EXPECT_EQ(req["root"], c.want_root);
    EXPECT_EQ(req["ws"], "");
    EXPECT_EQ(req["goal"], "");
    EXPECT_EQ(req["transcript"], content);
  }
}

// `sh -c '"$0" && exec cat'`: whatever the hook left unread of standard
// input comes out of cat.
const std::vector<std::string> kThenCat = {"sh", "-c", "\"$0\" && exec cat"};

TEST_F(HookRun, SwitchesStopBeforeStandardInputIsRead) {
  dir.write("session.jsonl", pattern(5000));
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> mode_file;
    bool sends;
  };
  const Case cases[] = {
      {"skip", {{"TAMBERLOW_SKIP_MEMORY", "1"}}, std::nullopt, false},
      {"sub-process", {{"TAMBERLOW_SUBPROCESS", "1"}}, std::nullopt, false},
      {"autocapture 0", {{"TAMBERLOW_MEMORY_AUTOCAPTURE", "0"}}, std::nullopt, false},
      {"autocapture empty", {{"TAMBERLOW_MEMORY_AUTOCAPTURE", ""}}, std::nullopt, true},
      {"autocapture false", {{"TAMBERLOW_MEMORY_AUTOCAPTURE", "false"}}, std::nullopt, true},
      {"mode file off", {}, " off\n", false},
      {"mode file hybrid", {{"TAMBERLOW_MEMORY_EXTRACTION", "off"}}, "hybrid", true},
      {"mode file OFF is not off", {}, "OFF", true},
      {"mode env off", {{"TAMBERLOW_MEMORY_EXTRACTION", "off"}}, std::nullopt, false},
      {"mode env agent", {{"TAMBERLOW_MEMORY_EXTRACTION", "agent"}}, std::nullopt, true},
      {"skip empty", {{"TAMBERLOW_SKIP_MEMORY", ""}}, std::nullopt, true},
  };
  const std::map<std::string, std::string> base_env = env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env = base_env;
    for (const auto& [k, v] : c.env) env[k] = v;
    base::remove_file(cursor_file);
    base::remove_file(root + "/memory-extraction-mode");
    if (c.mode_file) dir.write("data/memory-extraction-mode", *c.mode_file);

    FakeDaemon daemon(sock);
    base::RunResult r = run(payload(), kThenCat);
    std::vector<Arrival> got = c.sends ? daemon.arrivals() : daemon.arrivals(1, kGrace);
    EXPECT_EQ(got.size(), c.sends ? 1u : 0u);
    EXPECT_EQ(r.out, c.sends ? "" : payload());
    EXPECT_EQ(base::file_exists(cursor_file), c.sends);
  }

  // The disabled switch, a file or a folder.
  env = base_env;
  for (bool as_folder : {false, true}) {
    SCOPED_TRACE(as_folder ? "disabled folder" : "disabled file");
    std::string sw = root + "/memory-disabled";
    if (as_folder) {
      base::make_dirs(sw);
    } else {
      dir.write("data/memory-disabled", "");
    }
    FakeDaemon daemon(sock);
    EXPECT_EQ(run(payload(), kThenCat).out, payload());
    EXPECT_EQ(daemon.arrivals(1, kGrace).size(), 0u);
    std::filesystem::remove_all(sw);
  }
}

TEST_F(HookRun, PayloadsThatNameNoTranscriptSendNothing) {
  dir.write("session.jsonl", pattern(5000));
  const std::string inputs[] = {
      "",
      "{}",
      "not json",
      "[\"" + tpath + "\"]",
      base::dump_spaced(Json{{"transcript_path", 5}}),
      base::dump_spaced(Json{{"transcript_path", ""}}),
      base::dump_spaced(Json{{"transcript_path", tpath}}) + " trailing",
      "{\"transcript_path\": \"" + tpath + "\", \"x\": \"\xFF\"}",
      base::dump_spaced(Json{{"transcript_path", dir.file("missing.jsonl")}}),
      base::dump_spaced(Json{{"transcript_path", dir.path()}}),
  };
  FakeDaemon daemon(sock);
  for (const std::string& input : inputs) run(input);
  EXPECT_EQ(daemon.arrivals(1, kGrace).size(), 0u);
  EXPECT_EQ(daemon.connections(), 0);
  EXPECT_FALSE(base::file_exists(cursor_file));
}

TEST_F(HookRun, AbsentDaemonLeavesTheCursorAndTheNextRunCatchesUp) {
  std::string content = pattern(10000);
  dir.write("session.jsonl", content);

  // No socket; then a socket path that is a plain file. Each run says in
  // the hooks' log why the text was not handed over.
  const std::string hooks_log = root + "/hooks.log";
  run();
  EXPECT_FALSE(base::file_exists(cursor_file));
  const std::string not_a_socket = dir.write("not-a-socket", "");
  env["TAMBERLOW_MEMORY_SOCK"] = not_a_socket;
  run();
  EXPECT_FALSE(base::file_exists(cursor_file));
  env.erase("TAMBERLOW_MEMORY_SOCK");
  const std::vector<std::string> said = base::split_on(base::read_file(hooks_log).value_or(""), "\n");
  ASSERT_EQ(said.size(), 3u) << base::join(said, "\n");
  EXPECT_NE(said[0].find(" transcript_hook: no daemon socket at " + sock + ": no memory daemon runs there"),
            std::string::npos)
      << said[0];
  EXPECT_NE(said[1].find(" transcript_hook: nothing listens on the daemon socket " + not_a_socket), std::string::npos)
      << said[1];

  // The daemon comes up and the host appends: one request carries both.
  content += pattern(3000);
  dir.write("session.jsonl", content);
  FakeDaemon daemon(sock);
  run();
  std::vector<Arrival> got = daemon.arrivals();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(request_of(got[0])["transcript"], content);
  EXPECT_EQ(cursor()["size"], content.size());

  // Right after: nothing new, nothing sent.
  run();
  EXPECT_EQ(daemon.arrivals(2, kGrace).size(), 1u);
  // A hand-over that went through adds nothing to the log.
  EXPECT_EQ(base::split_on(base::read_file(hooks_log).value_or(""), "\n").size(), 3u);
}

TEST_F(HookRun, StalledDaemonTimesOutWithinHalfASecond) {
  dir.write("session.jsonl", pattern(5000));
  // A daemon that never accepts, with its queue full: connecting waits.
  socket_shim::TransportServer srv = socket_shim::listen(sock, 0);
  std::vector<socket_shim::TransportConnection> fill;
  for (int i = 0; i < 8; ++i) {
    try {
      fill.push_back(socket_shim::connect(sock, 0.2));
    } catch (const socket_shim::OsError&) {
      break;
    }
  }
  ASSERT_LT(fill.size(), 8u) << "the listen queue never filled";

  auto t0 = std::chrono::steady_clock::now();
  run();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(took, 0.4);
  // Without its deadline the hook would wait on the full queue for good; the
  // bound leaves room for starting a sanitizer build on a loaded machine.
  EXPECT_LT(took, 60.0);
  EXPECT_FALSE(base::file_exists(cursor_file));
  for (auto& c : fill) c.close();
  srv.close();
  socket_shim::cleanup(sock);
}

TEST_F(HookRun, MissingDataRootIsCreatedSoTheCursorHolds) {
  // The socket lives elsewhere, so nothing else makes the data root.
  std::filesystem::remove_all(root);
  std::string other = dir.file("run/d.sock");
  base::make_dirs(dir.file("run"));
  env["TAMBERLOW_MEMORY_SOCK"] = other;
  dir.write("session.jsonl", pattern(70000));

  FakeDaemon daemon(other);
  run();
  ASSERT_EQ(daemon.arrivals().size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(cursor()["size"], 70000);

  // The next turn without new bytes sends nothing.
  run();
  EXPECT_EQ(daemon.arrivals(2, kGrace).size(), 1u);
}

TEST_F(HookRun, CursorFileKeepsTheNewest64) {
  dir.write("session.jsonl", pattern(500));
  Json cur = Json::object();
  for (int i = 0; i < 64; ++i) cur["/old/" + std::to_string(i)] = {{"size", 1}, {"at", 1000 + i}};
  ASSERT_TRUE(base::atomic_write(cursor_file, base::dump_spaced(cur)));
  FakeDaemon daemon(sock);
  run();
  ASSERT_EQ(daemon.arrivals().size(), 1u);
  Json after = Json::parse(cursor_text());
  EXPECT_EQ(after.size(), 64u);
  EXPECT_FALSE(after.contains("/old/0"));
  EXPECT_EQ(after.begin().key(), "/old/1");
  EXPECT_EQ((--after.end()).key(), tpath);
}

// Hook runs of many transcripts at once each commit their cursor: none is
// lost to another run's rewrite of the cursor file. A temporary file that a
// killed run left is removed.
TEST_F(HookRun, ConcurrentRunsKeepEveryCursor) {
  FakeDaemon daemon(sock);
  auto gone = base::spawn({"true"});
  gone->wait();
  const std::string stale = cursor_file + "." + std::to_string(gone->pid) + ".0.tmp";
  ASSERT_TRUE(base::atomic_write(stale, "{"));
  constexpr int kRuns = 12;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> paths;
    for (int i = 0; i < kRuns; ++i) {
      paths.push_back(dir.write(fmt::format("t{}-{}.jsonl", round, i), pattern(300)));
    }
    std::vector<std::thread> runs;
    for (const std::string& p : paths) {
      runs.emplace_back([&, p] {
        test::run_hook(env, base::dump_spaced(Json{{"transcript_path", p}, {"cwd", dir.path()}}), {});
      });
    }
    for (auto& t : runs) t.join();
    Json all = Json::parse(cursor_text());
    for (const std::string& p : paths) EXPECT_TRUE(all.contains(p)) << "round " << round << ": " << p;
  }
  EXPECT_FALSE(base::file_exists(stale));
}

// Another process holding the cursor file's lock (a child that holds it
// until the test lets go): every hook run meanwhile waits for it in vain.
class LockHolder {
 public:
  explicit LockHolder(const std::string& cursor_file) {
    int held[2];
    if (::pipe2(held, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0) return;
    const std::string lock = cursor_file + CURSOR_LOCK_SUFFIX;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(held[0]);
      ::close(release_[1]);  // else the read below never sees the test let go
      const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
      char c = 'x';
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(held[1], &c, 1) != 1) ::_exit(1);
      (void)::read(release_[0], &c, 1);  // until the test lets go or ends
      ::_exit(0);
    }
    ::close(held[1]);
    ::close(release_[0]);
    char c = 0;
    holding_ = pid_ > 0 && ::read(held[0], &c, 1) == 1;
    ::close(held[0]);
  }
  ~LockHolder() { let_go(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool holding() const { return holding_; }
  // Lets go of the lock; true when the child ended as it should.
  bool let_go() {
    if (pid_ <= 0) return false;
    ::close(release_[1]);
    int status = 0;
    const bool ended = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return ended;
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  bool holding_ = false;
};

// Hook runs that all wait in vain for the cursor lock, held by another
// process, each keep their cursor: readers see every one at once, and the
// first run that gets the lock afterwards takes them all into the cursor
// file.
TEST_F(HookRun, RunsLockedOutKeepEveryCursor) {
  LockHolder holder(cursor_file);
  ASSERT_TRUE(holder.holding()) << "the child could not take the lock";

  FakeDaemon daemon(sock);
  constexpr int kRuns = 8;
  std::vector<std::string> paths;
  for (int i = 0; i < kRuns; ++i) paths.push_back(dir.write(fmt::format("locked-out-{}.jsonl", i), pattern(300)));
  std::vector<std::thread> runs;
  for (const std::string& p : paths) {
    runs.emplace_back([&, p] {
      test::run_hook(env, base::dump_spaced(Json{{"transcript_path", p}, {"cwd", dir.path()}}), {});
    });
  }
  for (auto& t : runs) t.join();
  EXPECT_EQ(daemon.arrivals(kRuns, std::chrono::seconds(60)).size(), static_cast<std::size_t>(kRuns));
  Json seen = _load_cursors(cursor_file);
  apply_journal(cursor_file, seen);
  for (const std::string& p : paths) EXPECT_EQ(base::find(seen, p) == nullptr ? -1 : seen[p].value("size", -1), 300) << p;

  ASSERT_TRUE(holder.let_go());
  paths.push_back(tpath);
  dir.write("session.jsonl", pattern(300));
  run();
  const Json all = Json::parse(cursor_text());
  for (const std::string& p : paths) EXPECT_EQ(all.contains(p) ? all[p].value("size", -1) : -1, 300) << p;
  for (auto& e : std::filesystem::directory_iterator(root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("capture-cursors.json.pending")) << e.path();
  }
}

// A run killed mid-append left the journal's last line torn (no line
// break after it). A run locked out of the cursor file appends its cursor
// all the same, on a line of its own: readers see it, and the next run of
// that transcript sends nothing again (the next request to arrive is
// another transcript's, made after it); a run that gets the lock then
// takes the journal into the cursor file.
TEST_F(HookRun, ATornJournalLineSwallowsNoCursor) {
  const std::string journal = journal_of(cursor_file);
  const std::string other = dir.write("other.jsonl", pattern(200));
  dir.write("session.jsonl", pattern(300));
  FakeDaemon daemon(sock);
  {
    LockHolder holder(cursor_file);
    ASSERT_TRUE(holder.holding()) << "the child could not take the lock";
    ASSERT_TRUE(base::atomic_write(journal, base::dump_spaced(Json{{dir.file("gone.jsonl"), {{"size", 9}}}}) + "\n" +
                                                "{\"" + dir.file("torn.jsonl") + "\": {\"si"));
    run();
    Json seen = _load_cursors(cursor_file);
    apply_journal(cursor_file, seen);
    EXPECT_EQ(base::find(seen, tpath) == nullptr ? -1 : seen[tpath].value("size", -1), 300) << seen.dump();
    run();
    run(base::dump_spaced(Json{{"transcript_path", other}, {"cwd", dir.path()}}));
    const std::vector<Arrival> arrived = daemon.arrivals(2, std::chrono::seconds(60));
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_EQ(request_of(arrived[0])["transcript_path"], tpath);
    EXPECT_EQ(request_of(arrived[1])["transcript_path"], other) << "the transcript was sent again";
    ASSERT_TRUE(holder.let_go());
  }
  run(base::dump_spaced(Json{{"transcript_path", dir.write("third.jsonl", pattern(100))}, {"cwd", dir.path()}}));
  const Json all = Json::parse(cursor_text());
  for (const auto& [path, size] : {std::pair{tpath, 300}, std::pair{other, 200}}) {
    EXPECT_EQ(all.contains(path) ? all[path].value("size", -1) : -1, size) << path << ": " << all.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(journal));
}

// The system calls on the daemon connection: shut down for writing, then
// closed, and never read from.
TEST_F(HookRun, ConnectionIsHalfClosedAndNeverRead) {
  if (base::which("strace").empty()) GTEST_SKIP() << "strace is not installed";
  dir.write("session.jsonl", pattern(5000));
  std::string trace = dir.file("trace.txt");
  FakeDaemon daemon(sock);
  env["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak checker cannot run under ptrace
  base::RunResult r = test::run_hook(
      env, payload(), {"strace", "-f", "-qq", "-o", trace, "-e", "trace=connect,shutdown,close,read,recvfrom,recvmsg"});
  std::string text = base::read_file(trace).value_or("");
  if (r.exit_code != 0 || text.empty()) GTEST_SKIP() << "strace cannot trace here: " << r.err;
  ASSERT_EQ(daemon.arrivals().size(), 1u);

  // "connect(<fd>, {sa_family=AF_UNIX, sun_path="<sock>"}, ...) = 0"
  std::size_t at = text.find("sun_path=\"" + sock + "\"");
  ASSERT_NE(at, std::string::npos) << text;
  std::size_t call = text.rfind("connect(", at);
  ASSERT_NE(call, std::string::npos) << text;
  call += std::strlen("connect(");
  const std::string fd = text.substr(call, text.find(',', call) - call);
  std::string after_connect = text.substr(at);
  std::size_t shut = after_connect.find("shutdown(" + fd + ", SHUT_WR)");
  std::size_t closed = after_connect.find("close(" + fd + ")");
  ASSERT_NE(shut, std::string::npos) << text;
  ASSERT_NE(closed, std::string::npos) << text;
  EXPECT_LT(shut, closed);
  std::string shut_line = after_connect.substr(shut, after_connect.find('\n', shut) - shut);
  EXPECT_TRUE(base::ends_with(shut_line, "= 0")) << shut_line;
  std::string on_conn = after_connect.substr(0, closed);
  for (const char* call : {"read(", "recvfrom(", "recvmsg("}) {
    EXPECT_EQ(on_conn.find(std::string(call) + fd + ","), std::string::npos) << call;
  }
}

}  // namespace
}  // namespace tamberlow::transcript_hook

namespace tamberlow::transcript_hook {
namespace {

// Hostile payloads and transcripts, from a fixed seed: random bytes, every
// key with a value of the wrong type, transcripts that are binary, cut in
// the middle of a line, enormous (sparse), endless (/dev/zero), a folder or
// a pipe nobody writes. Every run ends with status 0, quickly, printing
// nothing.
TEST_F(HookRun, HostilePayloadsAndTranscriptsEndQuietly) {
  FakeDaemon daemon(sock);
  const std::string binary = dir.write("binary.jsonl", std::string("\x00\xFF\xFE{\"type\":\x01\n", 12) + pattern(5000));
  const std::string cut = dir.write("cut.jsonl", test::user_line("whole line") + "{\"type\": \"user\", \"mess");
  const std::string huge = dir.file("huge.jsonl");
  {
    std::ofstream(huge) << test::user_line("start");
    std::filesystem::resize_file(huge, 8LL << 30);  // sparse: 8 GiB of holes
  }
  const std::string fifo = dir.file("pipe.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Json> paths = {binary, cut, huge, fifo, "/dev/zero", dir.path(), "", "relative.jsonl",
                                   std::string(5000, 'p'), "/no/such/file.jsonl"};

  const std::vector<Json> odd = {nullptr, true, -1, 1e308, Json::array({tpath}), Json{{"path", tpath}}, "\xFF\xFE", ""};
  std::vector<std::string> inputs;
  for (const Json& p : paths) inputs.push_back(base::dump_spaced(Json{{"transcript_path", p}, {"cwd", dir.path()}}));
  for (std::string& bytes : tamberlow::testing::hostile_payloads(
           4109, 12, {"transcript_path", "cwd", "session_id", "hook_event_name", "stop_hook_active"}, odd, paths)) {
    inputs.push_back(std::move(bytes));
  }
  for (const std::string& input : inputs) {
    SCOPED_TRACE(base::cp_head(base::sanitize_utf8(input), 120));
    const auto start = std::chrono::steady_clock::now();
    run(input);
    // Far short of a hang; room for a sanitizer build on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  }
}

}  // namespace
}  // namespace tamberlow::transcript_hook
