// Every failure says what failed and what to do, where its user looks,
// through a real daemon child: an extractor named by URL that does not
// answer (the ping status, the log, a backfill job's error), a turn whose
// tool calls the daemon cannot record (the log: the transcript hook shows
// the host nothing), and a memory folder whose own mode denies its owner
// a write (the reply and the log). Each is said with its cause and a step
// that applies, once in the log.
#include "engine/base/files.h"
#include "engine/base/http.h"
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/other_user.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace lines = event_journal::test_lines;
using tamberlow::testing::kOtherUid;

using tamberlow::testing::count_of;

// A loopback port nothing listens on (the kernel's pick, let go at once).
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

// The stand-in model server on a port of the test's choosing, answering
// every completion with an empty list of facts; stopped with the object.
class StandInOnPort {
 public:
  StandInOnPort(const tamberlow::testing::TempDir& tmp, int port) {
    base::SpawnOptions opts;
    opts.env = clean_env({{"STANDIN_SCRIPT", tmp.write("script.json", R"([{"match": "", "reply": "[]"}])")}});
    opts.out = base::Stdio::kNull;
    opts.err = base::Stdio::kNull;
    child_ = base::spawn({tamberlow::testing::model_server_bin(), "-m", tmp.write("model.gguf", "weights\n"), "--port",
                          std::to_string(port)},
                         opts);
    const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/health";
    up_ = child_ && tamberlow::testing::wait_until([&] { return base::http_get(health).status == 200; }, 60.0);
  }
  ~StandInOnPort() {
    if (!child_) return;
    ::kill(child_->pid, SIGKILL);
    child_->wait();
  }
  bool up() const { return up_; }

 private:
  std::optional<base::Child> child_;
  bool up_ = false;
};

// A turn of one user message: one extraction window.
std::string one_turn(const std::string& words) {
  return base::dump_compact(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", words}}}}) + "\n";
}

// An extractor named by URL is never probed: the status believes it until
// a call to it fails. From then on the status says it does not extract,
// and its reason names the URL, the cause and the step, for as long as
// its calls fail; the log says it once, and again only when it failed
// after it had answered. Each turn it did not answer is refused with the
// same cause, and a backfill's error names the same.
TEST(FailureSteps, AnExtractorUrlThatDoesNotAnswerIsSaid) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj"), home = tmp.file("home");
  ASSERT_TRUE(base::make_dirs(project));
  const int port = unused_port();
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  DaemonChild d(real_daemon({{"HOME", home}, {"TAMBERLOW_LLM_URL", url}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();

  const std::string said = "the extractor server at " + url + " (TAMBERLOW_LLM_URL) gave no answer: ";
  const std::string cause = "Failed to connect to 127.0.0.1 port " + std::to_string(port);
  const std::string step = " \u2014 start it, or start the daemon again with TAMBERLOW_LLM_URL naming one that runs";
  const Json first = d.call({{"op", "ping"}})["status"];
  EXPECT_EQ(first["extracts"], true) << first.dump();
  EXPECT_FALSE(first.contains("reasons") && first["reasons"].contains("extractor")) << first.dump();

  struct Phase {
    bool answers;
    std::size_t logged;  // times the log has said it by then
  };
  const Phase phases[] = {{false, 1}, {false, 1}, {true, 1}, {false, 2}, {false, 2}};
  std::optional<StandInOnPort> server;
  int turn = 0;
  std::size_t silent = 0;
  for (const Phase& p : phases) {
    SCOPED_TRACE("turn " + std::to_string(turn) + (p.answers ? ", answering" : ", silent"));
    if (p.answers) {
      server.emplace(tmp, port);
      ASSERT_TRUE(server->up());
    } else {
      server.reset();
    }
    const Json reply = d.call({{"op", "extract"}, {"ws", ""}, {"root", project},
                               {"transcript", one_turn("turn " + std::to_string(++turn) + " of the parser work")}});
    // A turn the extractor did not answer is said as one, with the cause.
    EXPECT_EQ(reply.value("ok", false), p.answers) << reply.dump();
    if (!p.answers) {
      EXPECT_EQ(reply.value("error", ""), "extraction-failed") << reply.dump();
      EXPECT_TRUE(reply.value("hint", "").starts_with(said + cause)) << reply.dump();
    }
    const Json st = d.call({{"op", "ping"}})["status"];
    EXPECT_EQ(st["extractor"], true) << st.dump();
    EXPECT_EQ(st["extracts"], p.answers) << st.dump();
    const std::string why = st.contains("reasons") ? st["reasons"].value("extractor", "") : "";
    if (p.answers) {
      EXPECT_EQ(why, "") << st.dump();
    } else {
      EXPECT_TRUE(why.starts_with(said + cause)) << why;
      EXPECT_TRUE(why.ends_with(step)) << why;
    }
    // The log is read from the daemon's standard error as it comes: a
    // silent turn's last line says the extraction failed, so once it is
    // read, whatever the turn logged before it is too.
    if (!p.answers) ++silent;
    tamberlow::testing::wait_until(
        [&] { return count_of(d.err(), "tamberlow-memory: extraction FAILED for 1/1 windows") >= silent; }, 60.0);
    EXPECT_EQ(count_of(d.err(), "tamberlow-memory: " + said + cause), p.logged) << d.err();
  }

  // A backfill job meets the same, and its error says it.
  const std::string transcript = home + "/.claude/projects/p/5a1b2c3d-past.jsonl";
  ASSERT_TRUE(base::make_dirs(home + "/.claude/projects/p"));
  ASSERT_TRUE(base::atomic_write(transcript, one_turn("the past session's parser work")));
  const Json queued = d.call({{"op", "backfill"}, {"ws", ""}, {"root", project}, {"path", transcript}});
  ASSERT_EQ(queued.value("ok", false), true) << queued.dump();
  Json job;
  tamberlow::testing::wait_until(
      [&] {
        job = d.call({{"op", "sessions"}, {"ws", ""}, {"root", project}})["job"];
        return job["error"].is_string();
      },
      60.0);
  const std::string error = job["error"].is_string() ? job["error"].get<std::string>() : job.dump();
  EXPECT_TRUE(error.starts_with("5a1b2c3d: extraction failed for 1 window(s) \u2014 will resume; " + said + cause))
      << error;
  EXPECT_NE(error.find(step), std::string::npos) << error;
  d.call({{"op", "backfill_pause"}, {"session_id", "5a1b2c3d-past"}});
}

// A server named by URL that does not answer the daemon's first check (a
// server started after the daemon, whose port opens a moment later) is
// asked again within seconds, not after a minute: memory is back soon
// after it serves, and the reason said meanwhile goes with it.
TEST(FailureSteps, AServerNamedByUrlThatComesUpLateIsUsedWithinSeconds) {
  tamberlow::testing::TempDir tmp;
  const int port = unused_port();
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  DaemonChild d(real_daemon({{"HOME", tmp.file("home")}, {"TAMBERLOW_EMBED_URL", url}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  const std::string down = "no embed server answers at " + url + " (TAMBERLOW_EMBED_URL) \u2014 start it";
  const auto said_down = [&](const Json& ping) {
    return ping["status"].value("reasons", Json::object()).value("embed", "").starts_with(down);
  };
  ASSERT_TRUE(said_down(call_until(d, {{"op", "ping"}}, said_down, 60.0))) << d.err();

  StandInOnPort server(tmp, port);
  ASSERT_TRUE(server.up());
  const auto serves = [](const Json& ping) { return ping["status"]["embedder"] == true; };
  // Well before the minute the daemon used to wait after a check that got
  // no answer, on a busy machine too.
  const Json ping = call_until(d, {{"op", "ping"}}, serves, 45.0);
  EXPECT_TRUE(serves(ping)) << ping.dump();
  EXPECT_FALSE(ping["status"].value("reasons", Json::object()).contains("embed")) << ping.dump();
}

// The step a program that may not be run is given (chmod +x) works at
// once: the server that failed to start with it is started again at the
// daemon's next look, not two minutes after the failure.
TEST(FailureSteps, AProgramMadeRunnableAfterAFailedStartIsStartedAtOnce) {
  tamberlow::testing::TempDir tmp;
  const std::string bin = tmp.write("llm", "#!/bin/sh\nexec " + tamberlow::testing::model_server_bin() + " \"$@\"\n");
  ASSERT_EQ(::chmod(bin.c_str(), 0644), 0);
  DaemonChild d(real_daemon({{"HOME", tmp.file("home")},
                             {"TAMBERLOW_LLM_BIN", bin},
                             {"TAMBERLOW_EMBED_GGUF", tmp.write("embed.gguf", "dim=8\n")}}));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  ASSERT_TRUE(d.wait_err("embed server start failed: cannot start " + bin + ": Permission denied", 60.0)) << d.err();
  const Json st = d.call({{"op", "ping"}})["status"];
  EXPECT_NE(st["reasons"].value("embed", "").find("(chmod +x " + bin + ")"), std::string::npos) << st.dump();

  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  const auto serves = [](const Json& ping) { return ping["status"]["embedder"] == true; };
  // Well before the 120 s a failed start holds the next one back.
  const Json ping = call_until(d, {{"op", "ping"}}, serves, 60.0);
  EXPECT_TRUE(serves(ping)) << ping.dump() << d.err();
  EXPECT_EQ(count_of(d.err(), "embed server start failed"), 1u) << d.err();
}

// Makes `project` in `tmp` a folder of `uid`'s, in a folder that user may
// enter.
void make_project_of(const tamberlow::testing::TempDir& tmp, const std::string& project, uid_t uid) {
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_TRUE(base::make_dirs(project));
  ASSERT_EQ(::chown(project.c_str(), uid, uid), 0);
}

// Requests to a daemon, and the transcript hook's runs, as the user the
// daemon runs as.
struct AsUser {
  uid_t uid;
  const DaemonChild* d;

  Json call(const Json& req) const { return uid == ::geteuid() ? d->call(req) : call_as_user(uid, *d, req); }

  // The hook as the host runs it after a turn, with `home` holding the
  // host's transcript folder.
  void hook(const std::string& home, const std::string& project, const std::string& transcript) const {
    base::SpawnOptions opts;
    opts.env = clean_env({{"HOME", home},
                          {"TAMBERLOW_DATA_DIR", d->data_root()},
                          {"TAMBERLOW_MEMORY_SOCK", d->sock()},
                          {"CLAUDE_PROJECT_DIR", project}});
    std::vector<std::string> argv;
    if (uid != ::geteuid()) argv = tamberlow::testing::as_user(uid);
    argv.push_back(uid != ::geteuid() ? tamberlow::testing::runnable_copy(TRANSCRIPT_HOOK_BIN) : TRANSCRIPT_HOOK_BIN);
    const std::string payload = base::dump_spaced(Json{{"transcript_path", transcript}, {"cwd", project}});
    const base::RunResult r = base::run_capture(argv, std::chrono::minutes(2), opts, payload);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
};

// The calls a ledger holds, read as a plain file: the rules of a memory
// folder keep this process, root, out of another user's.
std::vector<std::string> tids_in(const std::string& ledger) {
  std::vector<std::string> out;
  std::ifstream in(ledger);
  for (std::string line; std::getline(in, line);) {
    if (const std::optional<Json> e = base::parse_json(line)) out.push_back(e->value("tid", ""));
  }
  return out;
}

// A turn handed over for a project whose ledger the daemon cannot write
// (root's, left by a run under sudo; a read-only mount) records none of
// its calls, and the hook shows the host nothing: the daemon's log says so
// once, naming the ledger, the cause and the step, however often the
// transcript is handed over or read again. Once the folder is mended, the
// calls are recorded.
TEST(FailureSteps, ATurnWhoseCallsCannotBeRecordedIsSaid) {
  struct Case {
    std::string name;
    uid_t uid;  // the daemon's user, and the project's
    // The words after "project <project>: ", given the project.
    std::function<std::string(const std::string&)> said;
    // Makes the ledger unwritable, returning the daemon's options.
    std::function<DaemonOptions(const std::string& project, DaemonOptions)> unwritable;
    // Mends it: the daemon may be started anew.
    std::function<void(const std::string& project, std::optional<DaemonChild>& d, DaemonOptions)> mend;
  };
  const std::string user = tamberlow::testing::user_name(kOtherUid);
  const auto ledger_of = [](const std::string& project) {
    return event_journal::ledger_path(entry_vault::project_memory_dir(project));
  };
  const std::vector<Case> cases = {
      {"root's ledger, which its user may read", kOtherUid,
       [&](const std::string& project) {
         return ledger_of(project) + " is owned by root and " + user + " may not write it; run `sudo chown -R " + user +
                " " + project + "/.tamberlow` to use this project's memory again";
       },
       [&](const std::string& project, DaemonOptions opts) {
         EXPECT_EQ(::chown(ledger_of(project).c_str(), 0, 0), 0);
         EXPECT_EQ(::chmod(ledger_of(project).c_str(), 0644), 0);
         return daemon_as_user(kOtherUid, std::move(opts));
       },
       [&](const std::string& project, std::optional<DaemonChild>&, DaemonOptions) {
         ASSERT_EQ(::chown(ledger_of(project).c_str(), kOtherUid, kOtherUid), 0);
       }},
      {"a project mounted read-only", ::geteuid(),
       [&](const std::string& project) {
         const std::string memory = entry_vault::project_memory_dir(project);
         return ledger_of(project) + " cannot be written: cannot lock " + memory + ": cannot open " + memory +
                "/.lock to write: Read-only file system. Nothing is written on a read-only file system: mount it "
                "read-write to write there.";
       },
       [&](const std::string& project, DaemonOptions opts) {
         opts.under = under_read_only_mount(project);
         return opts;
       },
       [&](const std::string&, std::optional<DaemonChild>& d, DaemonOptions opts) {
         d.reset();
         d.emplace(opts);
         ASSERT_TRUE(d->wait_listening()) << d->err();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.uid != ::geteuid()) {
      if (const auto why = tamberlow::testing::cannot_run_as(c.uid)) GTEST_SKIP() << *why;
    }
    tamberlow::testing::TempDir tmp;
    const std::string project = tmp.file("proj"), home = tmp.file("home");
    ASSERT_NO_FATAL_FAILURE(make_project_of(tmp, project, c.uid));
    const std::string folder = home + "/.claude/projects";
    const std::string transcript = folder + "/-proj/0b5e6c1d-2f3a-4c8e-9d7b-1a2b3c4d5e6f.jsonl";
    ASSERT_TRUE(base::make_dirs(folder + "/-proj"));
    ASSERT_TRUE(base::atomic_write(transcript, lines::call("toolu_1", "Bash", {{"command", "make"}}) +
                                                   lines::result("toolu_1")));
    for (const std::string& p : {home, home + "/.claude", folder, folder + "/-proj", transcript}) {
      ASSERT_EQ(::chown(p.c_str(), c.uid, c.uid), 0) << p;
    }
    const DaemonOptions plain = real_daemon({{"HOME", home}});
    std::optional<DaemonChild> d;
    {
      // The project's memory, made by a daemon that may write it.
      DaemonChild first(c.uid == ::geteuid() ? plain : daemon_as_user(c.uid, plain));
      ASSERT_TRUE(first.wait_listening()) << first.err();
      const Json made = AsUser{c.uid, &first}.call(
          {{"op", "ingest_events"}, {"ws", ""}, {"root", project},
           {"transcript", lines::call("toolu_0", "Bash", {{"command", "ls"}}) + lines::result("toolu_0")}});
      ASSERT_EQ(made.value("ok", false), true) << made.dump() << first.err();
    }
    const DaemonOptions unwritable = c.unwritable(project, plain);
    if (unwritable.under.empty()) GTEST_SKIP() << "this machine allows no read-only bind mount";
    d.emplace(unwritable);
    ASSERT_TRUE(d->wait_listening()) << d->err();

    const std::string line = "tamberlow-memory: project " + project + ": " + c.said(project) + "\n";
    AsUser(c.uid, &*d).hook(home, project, transcript);
    ASSERT_TRUE(d->wait_err(line, 60.0)) << d->err();
    // Handed over again, as the hook does after a later turn: read again,
    // and not said again.
    const Json again = {{"op", "extract"}, {"ws", ""}, {"root", project}, {"transcript", ""},
                        {"transcript_path", transcript}, {"transcript_folder", folder}};
    EXPECT_EQ(AsUser(c.uid, &*d).call(again).value("ok", false), true);
    EXPECT_EQ(count_of(d->err(), line), 1u) << d->err();
    EXPECT_EQ(tids_in(ledger_of(project)), std::vector<std::string>{"toolu_0"});

    c.mend(project, d, c.uid == ::geteuid() ? plain : daemon_as_user(c.uid, plain));
    EXPECT_EQ(AsUser(c.uid, &*d).call(again).value("ok", false), true);
    EXPECT_EQ(tids_in(ledger_of(project)), (std::vector<std::string>{"toolu_0", "toolu_1"})) << d->err();
  }
}

// A folder of the user's own memory, or of a project's, whose mode lets
// its owner read it but not write in it (0500), or an entries log of mode
// 0400, left so by hand or by a backup tool: every write it denies fails
// naming it, its mode and the chmod that gives the write back, in the
// reply and once in the log (the writes whose replies say "ok" say false);
// the reads serve on, and once it is mended the writes work again.
TEST(FailureSteps, AModeThatDeniesItsOwnerAWriteSaysTheChmod) {
  if (const auto why = tamberlow::testing::cannot_run_as(kOtherUid)) GTEST_SKIP() << *why;
  DaemonChild d(daemon_as_user(kOtherUid));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  const AsUser as{kOtherUid, &d};
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  ASSERT_NO_FATAL_FAILURE(make_project_of(tmp, project, kOtherUid));
  const auto in_project = [&](Json req) {
    req["ws"] = "";
    req["root"] = project;
    return req;
  };
  const auto folder_words = [](const std::string& folder, const std::string& memory) {
    return folder + " cannot be written in: its mode is 500, which does not let its owner open and write in it; run "
                    "`chmod u+rwx " + folder + "` to use " + memory + " again";
  };
  const std::string users = d.data_root() + "/memory/user", projects = entry_vault::project_memory_dir(project);

  struct Case {
    std::string name;
    std::string scope;
    std::string path;  // given the mode below
    mode_t mode;
    std::string words;
    // The writes it denies, given the id of a memory of the scope.
    std::function<std::vector<Json>(const std::string& id)> writes;
  };
  const auto folder_writes = [](const std::string& scope) {
    return [scope](const std::string& id) {
      return std::vector<Json>{{{"op", "edit_core"}, {"scope", scope}, {"text", "Never force-push main."}},
                               {{"op", "erase"}, {"id", id}}};
    };
  };
  const std::string log = projects + "/memory.jsonl";
  const std::vector<Case> cases = {
      {"the user's own memory folder at 0500", "user", users, 0500, folder_words(users, "this memory"),
       folder_writes("user")},
      {"a project's memory folder at 0500", "project", projects, 0500,
       folder_words(projects, "this project's memory"), folder_writes("project")},
      {"a project's entries log at 0400", "project", log, 0400,
       log + " cannot be written: its mode is 400, which does not let its owner read and write it; run `chmod u+rw " +
           log + "` to use this project's memory again",
       [](const std::string& id) {
         return std::vector<Json>{{{"op", "remember"}, {"text", "Releases are tagged from main on Fridays."}},
                                  {{"op", "pin"}, {"id", id}}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json kept = as.call(in_project({{"op", "remember"}, {"scope", c.scope},
                                          {"text", "The " + c.scope + " memory keeps the build notes for " + c.name}}));
    ASSERT_TRUE(kept.contains("id")) << kept.dump() << d.err();
    const std::string id = kept["id"];
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    for (int time = 0; time < 2; ++time) {
      for (const Json& write : c.writes(id)) {
        const Json reply = as.call(in_project(write));
        EXPECT_EQ(reply.value("error", ""), c.words) << write.dump() << " " << reply.dump();
        if (write["op"] == "erase" || write["op"] == "edit_core") {
          EXPECT_EQ(reply, Json({{"ok", false}, {"error", c.words}})) << write.dump();
        } else {
          EXPECT_NE(reply.value("ok", false), true) << write.dump() << " " << reply.dump();
        }
      }
    }
    const Json listed = as.call(in_project({{"op", "list"}, {"scope", c.scope}}));
    EXPECT_NE(listed.dump().find(id), std::string::npos) << listed.dump();
    const std::string line = "tamberlow-memory: project " + project + ": " + c.words + "\n";
    ASSERT_TRUE(d.wait_err(line, 60.0)) << d.err();
    EXPECT_EQ(count_of(d.err(), line), 1u) << d.err();

    ASSERT_EQ(::chmod(c.path.c_str(), c.mode == 0500 ? 0700 : 0600), 0);
    for (const Json& write : c.writes(id)) {
      const Json reply = as.call(in_project(write));
      EXPECT_FALSE(reply.contains("error")) << write.dump() << " " << reply.dump();
    }
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
