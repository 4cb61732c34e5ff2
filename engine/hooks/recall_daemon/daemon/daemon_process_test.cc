// The daemon program through real child processes and their sockets.
#include "engine/hooks/_socket_shim/request.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/testing/other_user.h"
#include "engine/testing/processes.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace ss = socket_shim;
using Clock = std::chrono::steady_clock;
using tamberlow::testing::wait_until;

constexpr const char* kUsage = "usage: recall_daemon <socket-path>\n";

TEST(DaemonProgram, WithoutASocketPathWritesTheUsageLineAndExits2) {
  tamberlow::testing::TempDir dir;
  for (const auto& [args, sock_env] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, ""}, {{""}, ""}}) {
    base::RunResult r =
        run_daemon_program(args, {{"TAMBERLOW_DATA_DIR", dir.path()}, {"TAMBERLOW_MEMORY_SOCK", sock_env}});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, kUsage);
  }
  EXPECT_FALSE(base::file_exists(dir.file("memory.sock")));
}

// A daemon that cannot make its socket ends at once, non-zero, saying so
// in one line that names the socket's folder and what to do (not the lock
// file it makes beside the socket), whether started as a program or by the
// start script.
TEST(DaemonProgram, AFailedStartNamesTheSocketsFolderAndTheStep) {
  tamberlow::testing::TempDir dir;
  const std::string file = dir.write("a-file", "not a folder\n");
  const std::string step =
      " \u2014 give the daemon a socket path in a folder of your own (its argument, or TAMBERLOW_MEMORY_SOCK)";
  struct Case {
    std::string name;
    std::string sock;
    std::string said;  // the log line after "daemon stopped: "
  } cases[] = {
      {"a missing folder", dir.file("no/such/folder/memory.sock"),
       "the folder " + dir.file("no/such/folder") + " of the daemon socket " + dir.file("no/such/folder/memory.sock") +
           " does not exist \u2014 make it (mkdir -p " + dir.file("no/such/folder") +
           ") or give the daemon a socket path in a folder of your own (its argument, or TAMBERLOW_MEMORY_SOCK)"},
      {"a file on the way", file + "/memory.sock",
       "the folder " + file + " of the daemon socket " + file + "/memory.sock is a file, not a folder" + step},
      {"a file deeper on the way", file + "/sub/memory.sock",
       "the folder " + file + "/sub of the daemon socket " + file +
           "/sub/memory.sock cannot be: a part of its path is a file" + step},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = "tamberlow-memory: daemon stopped: " + c.said + "\n";
    const base::RunResult direct = run_daemon_program({c.sock}, {{"TAMBERLOW_DATA_DIR", dir.path()}});
    EXPECT_NE(direct.exit_code, 0);
    EXPECT_EQ(direct.err, line);
    // The start script hands the path on in TAMBERLOW_MEMORY_SOCK.
    base::SpawnOptions so;
    so.env = clean_env({{"TAMBERLOW_DATA_DIR", dir.path()}, {"TAMBERLOW_EMBED_URL", "http://127.0.0.1:9"},
                        {"TAMBERLOW_RERANK_URL", "http://127.0.0.1:9"}});
    const base::RunResult scripted =
        base::run_capture({"bash", START_DAEMON_SCRIPT, BUILD_DIR, c.sock}, std::chrono::seconds(60), so);
    EXPECT_NE(scripted.exit_code, 0);
    EXPECT_EQ(scripted.err, line);
  }
}

// Run as a user who may not use the socket's folder, the daemon says so
// and names the folder and its owner.
TEST(DaemonProgram, AFailedStartAsAnotherUserNamesTheFolderAndItsOwner) {
  namespace t = tamberlow::testing;
  if (const std::optional<std::string> why = t::cannot_run_as(t::kOtherUid)) GTEST_SKIP() << *why;
  t::TempDir closed, unwritable;  // this user's; the second one opened for others to enter
  ASSERT_EQ(::chmod(unwritable.path().c_str(), 0755), 0);
  const std::string me = t::user_name(::geteuid());
  const std::string step =
      " \u2014 give the daemon a socket path in a folder of your own (its argument, or TAMBERLOW_MEMORY_SOCK)";
  struct Case {
    std::string name;
    std::string sock;
    std::string said;  // after "daemon stopped: "
  } cases[] = {
      {"a folder it may not enter", closed.file("memory.sock"),
       "the daemon may not make its socket " + closed.file("memory.sock") + ": Permission denied (" + closed.path() +
           " is " + me + "'s folder, which you may not enter)" + step},
      {"a folder it may not write in", unwritable.file("memory.sock"),
       "the daemon may not make its socket " + unwritable.file("memory.sock") + ": Permission denied (" +
           unwritable.path() + " is " + me + "'s folder, and you may not write in it)" + step},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonOptions opts;
    opts.args = std::vector<std::string>{c.sock};
    DaemonChild d(daemon_as_user(t::kOtherUid, opts));
    const std::string line = "tamberlow-memory: daemon stopped: " + c.said + "\n";
    EXPECT_TRUE(d.wait_err(line, 60.0)) << d.err();
    const std::optional<int> status = d.wait_exit(60.0);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_EQ(d.err(), line);
  }
}

// A client that cannot use the daemon's socket says why and what to do:
// the tool server in its reply and once on its standard error, the prompt
// hook in the hooks' log. Run as the daemon's user: no socket file, or a
// socket nothing listens on (its daemon killed). Run as another user: a
// socket in a folder only the daemon's user may enter, or that user's
// socket file in a folder anyone may enter.
TEST(DaemonClients, ASocketTheyCannotUseIsSaidWithItsCauseAndStep) {
  namespace t = tamberlow::testing;
  const std::optional<std::string> no_other_user = t::cannot_run_as(t::kOtherUid);
  DaemonChild d;  // this user's, in a folder of its own
  ASSERT_TRUE(d.wait_listening()) << d.err();
  DaemonChild killed;
  ASSERT_TRUE(killed.wait_listening()) << killed.err();
  killed.signal(SIGKILL);
  ASSERT_TRUE(killed.wait_exit(60.0).has_value());
  ASSERT_TRUE(base::file_exists(killed.sock()));
  t::TempDir open;
  ASSERT_EQ(::chmod(open.path().c_str(), 0755), 0);
  const std::string open_sock = open.file("memory.sock");
  ss::TransportServer listening = ss::listen(open_sock);
  const std::string gone = open.file("no-daemon/memory.sock");
  const std::string me = t::user_name(::geteuid());
  const std::string start = "start it with `bash scripts/start-daemon <build folder>` or `bash scripts/run`";
  const std::string tool_start = start + ", or set TAMBERLOW_STANDALONE=1 in the tool server's environment to have it "
                                         "start one";
  const std::string own = "start a daemon of your own on a socket of your own (TAMBERLOW_MEMORY_SOCK)";
  struct Case {
    std::string name;
    std::string sock;
    bool other_user;
    std::string cause;  // before " \u2014 " and the step
    std::string tool_step, hook_step;
  } cases[] = {
      {"no socket file", gone, false, "no daemon socket at " + gone + ": no memory daemon runs there", tool_start,
       start},
      {"a socket nothing listens on", killed.sock(), false,
       "nothing listens on the daemon socket " + killed.sock() +
           " (Connection refused): no memory daemon runs there, and a daemon that ended can leave its socket file "
           "behind",
       tool_start, start},
      {"a socket in a folder only its user may enter", d.sock(), true,
       "cannot use the daemon socket " + d.sock() + ": Permission denied (it lies in " + d.data_root() + ", " + me +
           "'s folder, which you may not enter: a daemon of " + me + "'s)",
       own, own},
      {"another user's socket file", open_sock, true,
       "cannot use the daemon socket " + open_sock + ": socket " + open_sock + " belongs to another user (it is " + me +
           "'s)",
       own, own},
  };
  const std::string tool_server = no_other_user ? TOOL_SERVER_BIN : t::runnable_copy(TOOL_SERVER_BIN);
  const std::string prompt_hook = no_other_user ? PROMPT_HOOK_BIN : t::runnable_copy(PROMPT_HOOK_BIN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_user && no_other_user) continue;
    t::TempDir home;  // the client's home and data root
    ASSERT_TRUE(base::make_dirs(home.file("proj")));
    std::vector<std::string> run_as;
    if (c.other_user) {
      ASSERT_EQ(::chown(home.path().c_str(), t::kOtherUid, t::kOtherUid), 0);
      ASSERT_EQ(::chown(home.file("proj").c_str(), t::kOtherUid, t::kOtherUid), 0);
      run_as = t::as_user(t::kOtherUid);
    }
    auto argv = [&](const std::string& program) {
      std::vector<std::string> words = run_as;
      words.push_back(program);
      return words;
    };
    const std::map<std::string, std::string> env = {{"HOME", home.path()},
                                                     {"TAMBERLOW_DATA_DIR", home.path()},
                                                     {"TAMBERLOW_MEMORY_SOCK", c.sock},
                                                     {"CLAUDE_PROJECT_DIR", home.file("proj")},
                                                     {"PATH", "/usr/bin:/bin"}};

    const std::string tool_reason = c.cause + " \u2014 " + c.tool_step;
    const Json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                       {"params", {{"name", "search"}, {"arguments", {{"query", "build"}}}}}};
    const base::RunResult served = t::run_with_env(argv(tool_server), env, base::dump_compact(call) + "\n");
    EXPECT_EQ(served.exit_code, 0) << served.err;
    const std::optional<Json> reply = base::parse_json(base::strip(served.out));
    ASSERT_TRUE(reply.has_value()) << served.out;
    const std::optional<Json> said = base::parse_json((*reply)["result"]["content"][0].value("text", ""));
    ASSERT_TRUE(said.has_value()) << served.out;
    EXPECT_EQ(*said, Json({{"error", "memory server unavailable"}, {"reason", tool_reason}})) << served.out;
    EXPECT_EQ(served.err, "tamberlow-memory: memory server unavailable: " + tool_reason + "\n");

    const Json payload = {{"prompt", "Where do the release notes of this project live, and who writes them?"},
                          {"cwd", home.file("proj")},
                          {"hook_event_name", "UserPromptSubmit"}};
    const base::RunResult hooked = t::run_with_env(argv(prompt_hook), env, base::dump_compact(payload));
    EXPECT_EQ(hooked.exit_code, 0) << hooked.err;
    const std::string log = base::read_file(home.file("hooks.log")).value_or("");
    EXPECT_NE(log.find(" prompt_hook: " + c.cause + " \u2014 " + c.hook_step + "\n"), std::string::npos) << log;
  }
  if (no_other_user) GTEST_SKIP() << "the cases of another user: " << *no_other_user;
}

// The words that run a command in a mount namespace of its own after
// `setup` (a shell command, given `args` as $1...), or nothing where this
// machine allows none.
std::vector<std::string> in_mount_namespace(const std::string& setup, const std::vector<std::string>& args) {
  std::vector<std::string> words = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                    setup + " && shift " + std::to_string(args.size()) + " && exec \"$@\"", "setup"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> probe = words;
  probe.push_back("true");
  return base::run_capture(probe, std::chrono::seconds(20)).exit_code == 0 ? words : std::vector<std::string>{};
}

// What only a mount namespace can set up without touching this machine:
// the start script run without HOME finds the account's home folder (here
// a folder of the test's own mounted over it) as the daemon does; a daemon
// whose socket folder is read-only says so.
TEST(DaemonProgram, TheStartScriptWithoutHomeAndAReadOnlySocketFolder) {
  const struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string home = pw->pw_dir;
  const std::string script = START_DAEMON_SCRIPT;
  tamberlow::testing::TempDir own_home, dir, kept;
  // The checkout, and a build outside it, may lie in the home folder the
  // test covers up: each is mounted aside first and shown again at its
  // place over the cover.
  std::vector<std::string> args = {own_home.path(), home};
  std::string aside, back;
  std::vector<std::string> shown;
  for (const std::string& path : {std::filesystem::path(script).parent_path().parent_path().string(),
                                  std::string(BUILD_DIR)}) {
    if (!path.starts_with(home + "/") ||
        std::any_of(shown.begin(), shown.end(), [&](const std::string& s) { return path.starts_with(s + "/"); })) {
      continue;
    }
    shown.push_back(path);
    args.push_back(path);
    args.push_back(kept.file(std::to_string(shown.size())));
    ASSERT_TRUE(base::make_dirs(args.back()));
    const std::size_t at = args.size() - 1, to = args.size();  // the path's and its kept place's positions
    aside += fmt::format("mount --bind \"${{{}}}\" \"${{{}}}\" && ", at, to);
    back += fmt::format(" && mkdir -p \"${{{}}}\" && mount --bind \"${{{}}}\" \"${{{}}}\"", at, to, at);
  }
  std::vector<std::string> over_home = in_mount_namespace(aside + "mount --bind \"$1\" \"$2\"" + back, args);
  if (over_home.empty()) GTEST_SKIP() << "this machine allows no mount namespace";
  over_home.insert(over_home.end(), {"env", "-u", "HOME", "-u", "XDG_DATA_HOME"});

  DaemonOptions opts = real_daemon({{"TAMBERLOW_DATA_DIR", ""},
                                    {"TAMBERLOW_EMBED_URL", standin_models::server_url()},
                                    {"TAMBERLOW_RERANK_URL", standin_models::server_url()}});
  opts.under = over_home;
  opts.bin = "bash";
  opts.args = std::vector<std::string>{script, BUILD_DIR};
  {
    DaemonChild d(opts);
    ASSERT_TRUE(d.wait_listening()) << d.err();
    EXPECT_NE(d.err().find("tamberlow-memory: listening on " + home + "/.local/share/tamberlow/memory.sock\n"),
              std::string::npos)
        << d.err();
    EXPECT_EQ(ss::call(own_home.file(".local/share/tamberlow/memory.sock"), Json{{"op", "ping"}}, 60.0)["ok"], true);
  }

  const std::string ro = dir.file("read-only");
  ASSERT_TRUE(base::make_dirs(ro));
  const std::vector<std::string> read_only =
      in_mount_namespace("mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\"", {ro});
  if (read_only.empty()) GTEST_SKIP() << "this machine allows no read-only bind mount";
  std::vector<std::string> argv = read_only;
  argv.insert(argv.end(), {RECALL_DAEMON_BIN, ro + "/memory.sock"});
  base::SpawnOptions so;
  so.env = clean_env({{"TAMBERLOW_DATA_DIR", dir.path()}});
  const base::RunResult r = base::run_capture(argv, std::chrono::seconds(60), so);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err, "tamberlow-memory: daemon stopped: the daemon may not make its socket " + ro + "/memory.sock: " + ro +
                       " is on a read-only file system \u2014 give the daemon a socket path in a folder of your own "
                       "(its argument, or TAMBERLOW_MEMORY_SOCK)\n");
}

TEST(DaemonProgram, TakesTheSocketPathFromTheVariableBeforeTheArgument) {
  tamberlow::testing::TempDir dir;
  const std::string arg = dir.file("arg.sock");
  const std::string var = dir.file("var.sock");
  struct Case {
    std::string var_value;
    std::string want;
  } cases[] = {{"", arg}, {var, var}};
  for (const Case& c : cases) {
    // Model servers named by URL that answer: nothing but the listening
    // line is logged (a set-up without models, or a URL that does not
    // answer, would say why, in its own line).
    DaemonOptions opts = real_daemon({{"TAMBERLOW_MEMORY_SOCK", c.var_value},
                                      {"TAMBERLOW_EMBED_URL", standin_models::server_url()},
                                      {"TAMBERLOW_RERANK_URL", standin_models::server_url()}});
    opts.args = std::vector<std::string>{arg};
    DaemonChild d(opts);
    ASSERT_TRUE(d.wait_listening()) << d.err();
    EXPECT_EQ(d.err(), "tamberlow-memory: listening on " + c.want + "\n");
    EXPECT_EQ(ss::call(c.want, Json{{"op", "ping"}}, 10.0)["ok"], true);
  }
}

TEST(DaemonProgram, AnswersPingWithTheStatusInItsKeyOrder) {
  DaemonChild d;
  ASSERT_TRUE(d.wait_listening()) << d.err();
  const std::string reply = raw_exchange(d.sock(), "{\"op\": \"ping\"}\n");
  EXPECT_TRUE(base::Regex(R"(^\{"ok": true, "status": \{"online": false, "embedder": false, "reranker": false, )"
                          R"("extractor": false, "warming": false, "disabled": false, "dormant": false, )"
                          R"("availableNow": (null|\d+), )"
                          R"("reasons": \{"embed": "[^"]+", "rerank": "[^"]+", "extractor": "[^"]+"\}, )"
                          R"("extracts": false\}, )"
                          R"("embedder": false, "reranker": false\}\n$)")
                  .contains(reply))
      << reply;
}

// With the stand-in model server started for the embed and rerank roles,
// slow to answer its health checks: every ping until both servers answer
// says "warming", and once they do it says so no longer.
TEST(DaemonProgram, PingSaysWarmingUntilTheEmbedAndRerankServersAnswer) {
  tamberlow::testing::TempDir models;
  DaemonChild d(real_daemon({{"TAMBERLOW_LLM_BIN", tamberlow::testing::model_server_bin()},
                             {"TAMBERLOW_EMBED_GGUF", models.write("embed.gguf", "placeholder\n")},
                             {"TAMBERLOW_RERANK_GGUF", models.write("rerank.gguf", "placeholder\n")},
                             {"STANDIN_WARMUP_PROBES", "10"}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  int pings = 0;
  Json status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = d.call({{"op", "ping"}})["status"];
        ++pings;
        const bool up = status.value("embedder", false) && status.value("reranker", false);
        if (!up) {
          EXPECT_EQ(status["warming"], true) << status.dump();
        }
        return up;
      },
      120.0))
      << status.dump() << d.err();
  // Each server answers its tenth health check at the soonest, 5 s on.
  EXPECT_GT(pings, 1) << "the servers answered before any ping saw them start";
  EXPECT_EQ(status["warming"], false) << status.dump();
  EXPECT_EQ(status["dormant"], false) << status.dump();
}

// Each case is one connection: the bytes sent, whether the client then
// shuts down its sending side, and the exact reply line.
TEST(DaemonProtocol, AnswersEveryConnectionWithOneJsonLine) {
  DaemonChild d;
  ASSERT_TRUE(d.wait_listening()) << d.err();
  struct Case {
    std::string sent;
    bool half_close;
    std::string want;
  } cases[] = {
      {"{\"op\": \"Ping\", \"root\": \"/p\"}\n", false, "{\"error\": \"unknown op: Ping\"}\n"},
      {"\n", false, "{\"error\": \"unknown op: None\"}\n"},
      {" \t \r\n", false, "{\"error\": \"unknown op: None\"}\n"},
      {"", true, "{\"error\": \"unknown op: None\"}\n"},
      {"{\"op\": 7}\n", false, "{\"error\": \"unknown op: 7\"}\n"},
      // Non-ASCII comes back as UTF-8, not as escapes.
      {"{\"op\": \"\\u00e9\\u2014\\u2192\"}\n", false, "{\"error\": \"unknown op: \xC3\xA9\xE2\x80\x94\xE2\x86\x92\"}\n"},
      {"{\"op\": \"retrieve\"}\n", false,
       "{\"error\": \"models-offline\", \"unavailable\": true, \"block\": \"\", "
       "\"hint\": \"the embed model cannot start: TAMBERLOW_LLM_BIN (the model server program) is not set and "
       "TAMBERLOW_EMBED_GGUF (the embed model file) is not set \xE2\x80\x94 make TAMBERLOW_LLM_BIN name the model "
       "server program and TAMBERLOW_EMBED_GGUF the embed model file (or TAMBERLOW_EMBED_URL a server that runs), "
       "then start the daemon again; bash scripts/run does so with stand-in models\"}\n"},
      // A "__cancel__" sent by a client is no cancel event.
      {"{\"op\": \"ask\", \"__cancel__\": true}\n", false,
       "{\"error\": \"no-context\", \"hint\": \"memory is empty for this project\"}\n"},
      {"[1]\n", false, "{\"error\": \"request is not a JSON object\"}\n"},
      {"\"ping\"\n", false, "{\"error\": \"request is not a JSON object\"}\n"},
      {"null\n", false, "{\"error\": \"request is not a JSON object\"}\n"},
      {"{\"op\": \"\xFF\"}\n", false, "{\"error\": \"not valid UTF-8\"}\n"},
      // Without the "\n", a half-close ends the request.
      {"{\"op\": \"shutdown!\"}", true, "{\"error\": \"unknown op: shutdown!\"}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raw_exchange(d.sock(), c.sent, c.half_close), c.want) << base::dump_spaced(Json(c.sent));
  }
  // Two lines in one send spoil the request: one error, neither is served.
  const std::string two = raw_exchange(d.sock(), "{\"op\": \"shutdown\"}\n{\"op\": \"ping\"}\n");
  EXPECT_TRUE(base::starts_with(two, "{\"error\": ")) << two;
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 1) << two;
  // A request cut into pieces is put together.
  ss::TransportConnection c = ss::connect(d.sock(), 10.0);
  c.sendall("{\"op\": \"pi");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  c.sendall("ng\"}\n");
  EXPECT_EQ(base::parse_json(ss::read_until_newline(c, ss::REPLY_CAP)).value_or(Json())["ok"], true);
  c.close();
  EXPECT_TRUE(d.running());
}

TEST(DaemonProtocol, ASilentClientGetsAnErrorAfterTwoSeconds) {
  DaemonChild d;
  ASSERT_TRUE(d.wait_listening()) << d.err();
  const auto start = Clock::now();
  const std::string reply = raw_exchange(d.sock(), "", false, 60.0);
  const double took = since(start);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 30.0);  // the daemon's deadline ends it, not the client's
  EXPECT_EQ(reply, "{\"error\": \"timed out\"}\n");
}

TEST(DaemonProgram, ShutdownOpAnswersThenExitsAboutAThirdOfASecondLater) {
  DaemonChild d;
  ASSERT_TRUE(d.wait_listening()) << d.err();
  const auto start = Clock::now();
  EXPECT_EQ(raw_exchange(d.sock(), "{\"op\": \"shutdown\"}\n"), "{\"ok\": true, \"shutdown\": true}\n");
  EXPECT_EQ(d.wait_exit(60.0), 0);
  EXPECT_GE(since(start), 0.28);
  EXPECT_FALSE(base::file_exists(d.sock()));
}

TEST(DaemonProgram, EveryStopSignalEndsTheDaemonAndRemovesTheSocket) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    DaemonChild d;
    ASSERT_TRUE(d.wait_listening()) << d.err();
    d.signal(sig);
    EXPECT_EQ(d.wait_exit(60.0), 0) << sig;
    EXPECT_FALSE(base::file_exists(d.sock())) << sig;
  }
}

TEST(DaemonProgram, SigtermStopsTheModelServersItSpawned) {
  tamberlow::testing::TempDir models;
  const std::string gguf = models.write("embed/model.gguf", "dim=8\n");
  DaemonChild d(real_daemon({{"TAMBERLOW_LLM_BIN", tamberlow::testing::model_server_bin()},
                             {"TAMBERLOW_EMBED_GGUF", gguf}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  const auto online = [](const Json& ping) { return ping["status"]["online"] == true; };
  ASSERT_TRUE(online(call_until(d, Json{{"op", "ping"}}, online))) << d.err();
  const base::RunResult ps = base::run_capture({"ps", "-o", "pid=", "--ppid", std::to_string(d.pid())},
                                               std::chrono::seconds(60));
  std::vector<pid_t> children;
  for (const std::string& w : base::split_ws(ps.out)) children.push_back(static_cast<pid_t>(std::stol(w)));
  ASSERT_FALSE(children.empty());
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(60.0), 0);
  EXPECT_FALSE(base::file_exists(d.sock()));
  // A server the daemon had to kill after its grace is signalled, not waited
  // for: a sanitized one can take a while to tear down on a loaded machine.
  for (pid_t p : children) {
    EXPECT_TRUE(wait_until([&] { return process_gone(p); }, 60.0)) << p;
  }
}

// An extractor model far larger than any machine's memory: the status lists
// the free-memory gate's refusal before any start is tried.
TEST(DaemonProgram, PingShowsAGatedExtractor) {
  tamberlow::testing::TempDir models;
  const std::string gguf = models.write("extractor/model.gguf", "");
  std::filesystem::resize_file(gguf, 1LL << 40);  // sparse: takes no room
  DaemonChild d(real_daemon({{"TAMBERLOW_LLM_BIN", tamberlow::testing::model_server_bin()},
                             {"TAMBERLOW_EXTRACTOR_GGUF", gguf}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  const Json st = d.call(Json{{"op", "ping"}})["status"];
  EXPECT_EQ(st["extractor"], true);
  EXPECT_EQ(st["extracts"], false);
  EXPECT_TRUE(st["availableNow"].is_number_integer());
  const std::string reason = st["gated"].value("extractor", "");
  EXPECT_TRUE(base::starts_with(reason, "extractor skipped: needs ~") &&
              base::ends_with(reason, " GB free (model + headroom)"))
      << st.dump();
}

// A model server that cannot be had is said once in the daemon's log, with
// its cause (a URL that does not answer, the system's error of a program
// that cannot be run, the last lines a server that ended wrote, escaped
// for the log), and for as long as it holds in the ping status, with the
// step (for a program without an execute permission: to make it runnable).
TEST(DaemonProgram, AModelServerThatCannotBeHadIsLoggedOnceWithItsCause) {
  tamberlow::testing::TempDir models;
  const std::string gguf = models.write("embed.gguf", "placeholder\n");
  const std::string not_runnable = models.write("not-runnable", "#!/bin/sh\nexit 0\n");
  const std::string no_model = models.write(
      "no-model", "#!/bin/sh\necho \"error loading model: $2 is not a GGUF file\" >&2\nprintf 'bad \\377 \\033[0m\\n'\nexit 1\n");
  std::filesystem::permissions(no_model, std::filesystem::perms(0755));
  const std::string url = "http://127.0.0.1:9";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string logged;  // the log line, after the prefix
    std::string reason;  // the start of the ping's reason
  } cases[] = {
      {"a URL that does not answer",
       {{"TAMBERLOW_EMBED_URL", url}},
       "no embed server answers at " + url + " (TAMBERLOW_EMBED_URL) \u2014 start it, or start the daemon again with "
       "TAMBERLOW_EMBED_URL naming one that runs",
       "no embed server answers at " + url},
      {"a program that may not be run",
       {{"TAMBERLOW_LLM_BIN", not_runnable}, {"TAMBERLOW_EMBED_GGUF", gguf}},
       "embed server start failed: cannot start " + not_runnable + ": Permission denied",
       "the embed model cannot start: the model server program " + not_runnable + " (TAMBERLOW_LLM_BIN) cannot be "
       "run: it has no execute permission for this user \u2014 make it runnable (chmod +x " + not_runnable + ")"},
      {"a server that cannot load its model",
       {{"TAMBERLOW_LLM_BIN", no_model}, {"TAMBERLOW_EMBED_GGUF", gguf}},
       "embed server start failed: the server ended while starting (exit status 1); its last lines: error loading "
       "model: " + gguf + " is not a GGUF file | bad \\xFF \\x1B[0m",
       "the embed model server did not start: the server ended while starting (exit status 1); its last lines: "
       "error loading model: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonChild d(real_daemon(c.env));
    const std::string line = "tamberlow-memory: " + c.logged + "\n";
    ASSERT_TRUE(d.wait_err(line, 120.0)) << d.err();
    Json st;
    EXPECT_TRUE(wait_until(
        [&] {
          st = d.call(Json{{"op", "ping"}})["status"];
          return st.value("reasons", Json::object()).value("embed", "").starts_with(c.reason);
        },
        60.0))
        << st.dump();
    const std::string log = d.err();
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    for (const std::string& l : base::split_lines(log)) {
      EXPECT_TRUE(l.starts_with("tamberlow-memory: ") && base::is_valid_utf8(l)) << l;
    }
  }
}

// "extractor" says an extractor is configured, "extracts" that a turn sent
// now is extracted; the reasons say why a configured one is not, naming
// the cause and the step.
TEST(DaemonProgram, PingSaysWhetherTurnsAreExtractedAndWhyNot) {
  tamberlow::testing::TempDir models;
  const std::string program = tamberlow::testing::model_server_bin();
  const std::string gguf = models.write("extractor/model.gguf", "placeholder\n");
  const std::string missing = models.file("gone/model.gguf");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool extractor, extracts;
    std::vector<std::string> reason;  // the parts the extractor's reason holds, none when it has none
  } cases[] = {
      {"a model file that is missing",
       {{"TAMBERLOW_LLM_BIN", program}, {"TAMBERLOW_EXTRACTOR_GGUF", missing}},
       true,
       false,
       {"the extractor model cannot start: the extractor model file " + missing +
            " (TAMBERLOW_EXTRACTOR_GGUF) is missing",
        "then start the daemon again"}},
      {"a server program and a model file", {{"TAMBERLOW_LLM_BIN", program}, {"TAMBERLOW_EXTRACTOR_GGUF", gguf}},
       true, true, {}},
      {"a server named by URL", {{"TAMBERLOW_LLM_URL", "http://127.0.0.1:9"}}, true, true, {}},
      {"nothing", {}, false, false, {"TAMBERLOW_LLM_BIN (the model server program) is not set", "start the daemon again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonChild d(real_daemon(c.env));
    ASSERT_TRUE(d.wait_listening()) << d.err();
    const Json st = d.call(Json{{"op", "ping"}})["status"];
    EXPECT_EQ(st["extractor"], c.extractor) << st.dump();
    EXPECT_EQ(st["extracts"], c.extracts) << st.dump();
    const std::string reason = st.value("reasons", Json::object()).value("extractor", "");
    EXPECT_EQ(reason.empty(), c.reason.empty()) << st.dump();
    for (const std::string& part : c.reason) EXPECT_NE(reason.find(part), std::string::npos) << part << "\n" << reason;
  }
}

TEST(DaemonProgram, DisabledSwitchGatesOpsAndEndsTheDaemonWithinOneWatchPeriod) {
  {
    // Switched off at start-up: the daemon still answers (until its first
    // test 20 s later), refusing only the gated ops.
    tamberlow::testing::TempDir root;
    root.write("memory-disabled", "");
    DaemonChild d(real_daemon({{"TAMBERLOW_DATA_DIR", root.path()}}));
    ASSERT_TRUE(d.wait_listening()) << d.err();
    for (const char* op : {"retrieve", "search", "ask", "extract"}) {
      EXPECT_EQ(raw_exchange(d.sock(), "{\"op\": \"" + std::string(op) + "\"}\n"),
                "{\"error\": \"memory-disabled\", \"paused\": true, \"block\": \"\", \"entries\": []}\n")
          << op;
    }
    EXPECT_EQ(d.call(Json{{"op", "list"}}), Json({{"entries", Json::array()}}));
    const Json ping = d.call(Json{{"op", "ping"}});
    EXPECT_EQ(ping["ok"], true);
    EXPECT_EQ(ping["status"]["disabled"], true);
  }
  // Switched on while running: the watch (every 0.5 s in this build) frees
  // the model servers, removes the socket and exits 0.
  DaemonChild d(quick_daemon());
  ASSERT_TRUE(d.wait_listening()) << d.err();
  EXPECT_EQ(d.call(Json{{"op", "ping"}})["status"]["disabled"], false);
  ASSERT_TRUE(base::atomic_write(d.data_root() + "/memory-disabled", ""));
  EXPECT_EQ(d.wait_exit(60.0), 0);
  EXPECT_NE(d.err().find("tamberlow-memory: master switch off — freeing model servers + exiting\n"),
            std::string::npos)
      << d.err();
  EXPECT_FALSE(base::file_exists(d.sock()));
}

TEST(DaemonLoops, ConsolidationRunsOnlyOnceARequestNamedARoot) {
  DaemonChild d(quick_daemon());  // a pass every 0.3 s
  ASSERT_TRUE(d.wait_listening()) << d.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(d.err().find("consolidated"), std::string::npos) << d.err();
  tamberlow::testing::TempDir project;
  EXPECT_EQ(d.call(Json{{"op", "nothing"}, {"root", project.path()}})["error"], "unknown op: nothing");
  EXPECT_TRUE(d.wait_err("tamberlow-memory: consolidated {'scopes': 0, 'merged': 0, 'pruned': 0, "
                         "'reinforced': 0, 'decayed': 0, 'insights': 0}\n",
                         60.0))
      << d.err();
}

// Runs `script` with sh, the quick daemon as $0, `sock` as $1 and
// `err_file` (the daemon's standard error) as $2; its output is the
// daemon's process id.
pid_t start_daemon_by(const std::string& script, const std::string& sock, const std::string& err_file,
                      const std::map<std::string, std::string>& env) {
  base::SpawnOptions so;
  so.env = clean_env(env);
  const base::RunResult r =
      base::run_capture({"sh", "-c", script, RECALL_DAEMON_QUICK_BIN, sock, err_file}, std::chrono::seconds(30), so);
  return static_cast<pid_t>(std::stol(r.out));
}

// A shell that starts the daemon and ends once it listens: the daemon saw
// its parent start it, and is orphaned afterwards.
constexpr const char* kStarterEnds =
    "\"$0\" \"$1\" </dev/null >/dev/null 2>\"$2\" & pid=$!; i=0; "
    "while [ ! -S \"$1\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; echo $pid";
// A double fork: the daemon starts only once the shell that forked it is
// gone, so process 1 (or a sub-reaper) is its parent from the first.
constexpr const char* kDoubleFork =
    "( while kill -0 $$ 2>/dev/null; do sleep 0.02; done; exec \"$0\" \"$1\" ) </dev/null >/dev/null 2>\"$2\" & "
    "echo $!";

TEST(DaemonLoops, ADaemonWhoseStarterEndsStopsCleanly) {
  tamberlow::testing::TempDir dir;
  const std::string sock = dir.file("memory.sock");
  const std::string err = dir.file("err.txt");
  const pid_t pid = start_daemon_by(kStarterEnds, sock, err, {{"TAMBERLOW_DATA_DIR", dir.path()}});
  EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
  // The clean stop's steps: why, in the log, and no socket file left to
  // refuse every client.
  EXPECT_NE(base::read_file(err).value_or("").find(
                "tamberlow-memory: the process that started the daemon has ended \u2014 stopping"),
            std::string::npos)
      << base::read_file(err).value_or("");
  EXPECT_FALSE(base::file_exists(sock));
}

// A daemon started by process 1, or told not to watch, keeps running: the
// quick daemon's consolidation line, every 0.3 s once a request named a
// root, comes three times, over more than four watch periods.
TEST(DaemonLoops, ADaemonWithNoParentToFollowKeepsRunning) {
  struct Case {
    const char* script;
    std::map<std::string, std::string> env;
  };
  for (const Case& c : {Case{kDoubleFork, {}}, Case{kStarterEnds, {{"TAMBERLOW_NO_PARENT_WATCH", "1"}}}}) {
    SCOPED_TRACE(c.env.empty() ? "started by process 1" : "no parent watch");
    tamberlow::testing::TempDir dir;
    const std::string sock = dir.file("memory.sock");
    const std::string err = dir.file("err.txt");
    std::map<std::string, std::string> env = c.env;
    env["TAMBERLOW_DATA_DIR"] = dir.path();
    const pid_t pid = start_daemon_by(c.script, sock, err, env);
    // Nobody else would ever stop it: a failure below must not leave it running.
    struct KillAtEnd {
      pid_t pid;
      ~KillAtEnd() { ::kill(pid, SIGKILL); }
    } kill_at_end{pid};
    Json pong;
    ASSERT_TRUE(wait_until([&] {
      try {
        pong = ss::call(sock, Json{{"op", "ping"}, {"root", dir.path()}}, 10.0);
        return true;
      } catch (const ss::OsError&) {
        return process_gone(pid);
      }
    })) << base::read_file(err).value_or("");
    EXPECT_EQ(pong.value("ok", false), true) << base::read_file(err).value_or("");
    EXPECT_TRUE(wait_until([&] {
      const std::string text = base::read_file(err).value_or("");
      std::size_t passes = 0;
      for (std::size_t at = text.find("consolidated"); at != std::string::npos; at = text.find("consolidated", at + 1)) {
        ++passes;
      }
      return passes >= 3 || process_gone(pid);
    }));
    EXPECT_FALSE(process_gone(pid)) << base::read_file(err).value_or("");
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
    EXPECT_FALSE(base::file_exists(sock));
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
