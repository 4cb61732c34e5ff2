// What a daemon keeps in its data root besides memory (the record of the
// model servers it starts, the lock beside its socket) through real daemons
// run as a user and as root over each other's data roots: which processes a
// record may have ended, a record that is a link, and what a daemon run by
// root leaves in a user's data root. The other users are local accounts
// the test runs programs as (engine/testing/other_user.h).
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/base/process_look.h"
#include "engine/hooks/_model_runtime/server_mark.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/testing/other_user.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace fs = std::filesystem;
using tamberlow::testing::count_of;

constexpr uid_t kDataUser = tamberlow::testing::kOtherUid;
// A user with no account, whose processes neither daemon's user owns.
constexpr uid_t kThirdUser = 65533;
constexpr double kWaitCapSec = 60.0;

void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

unsigned long long start_of(pid_t pid) { return base::process_start_ticks(pid).value_or(0); }

// A daemon that has ended: its pid and start, as a record names it.
std::pair<pid_t, unsigned long long> ended_daemon() {
  std::optional<base::Child> c = base::spawn({"sleep", "30"});
  EXPECT_TRUE(c);
  const unsigned long long start = start_of(c->pid);
  c->signal(SIGKILL);
  c->wait();
  return {c->pid, start};
}

// "sleep" run as `uid` in a session of its own, with `env` added, once it
// runs that program (not the setpriv that starts it).
base::Child sleeper(uid_t uid, const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv;
  if (uid != 0) argv = tamberlow::testing::as_user(uid);
  argv.insert(argv.end(), {"sleep", "600"});
  base::SpawnOptions opts;
  opts.new_session = true;
  opts.env_set = env;
  std::optional<base::Child> c = base::spawn(argv, opts);
  EXPECT_TRUE(c);
  EXPECT_TRUE(tamberlow::testing::wait_until(
      [&] { return base::process_program(c->pid).value_or("").ends_with("/sleep"); }, kWaitCapSec));
  return *c;
}

// A folder of `uid`'s, mode 0700, in a folder every user may enter.
std::string users_folder(const tamberlow::testing::TempDir& tmp, const std::string& name, uid_t uid) {
  EXPECT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string path = tmp.file(name);
  fs::create_directories(path);
  EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
  EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
  return path;
}

// The real daemon run as `uid` with the data root `data` (also its HOME;
// "" for none, HOME then leading to the default one) on the socket `sock`.
// Its own data root is never chowned: what the test put there stays whose
// it was.
DaemonOptions user_daemon(uid_t uid, const std::string& data, const std::string& home, const std::string& sock) {
  DaemonOptions o;
  o.bin = tamberlow::testing::runnable_copy(RECALL_DAEMON_BIN);
  o.under = tamberlow::testing::as_user(uid);
  o.env = {{"TAMBERLOW_DATA_DIR", data}, {"HOME", home}, {"XDG_DATA_HOME", ""}};
  o.args = std::vector<std::string>{sock};
  return o;
}

// Root's daemon (this process's user) with the data root `data`, on a
// socket of its own elsewhere unless `sock` is given.
DaemonOptions roots_daemon(const std::string& data, const std::string& home, std::optional<std::string> sock = {}) {
  DaemonOptions o = real_daemon({{"TAMBERLOW_DATA_DIR", data}, {"HOME", home}, {"XDG_DATA_HOME", ""}});
  if (sock) o.args = std::vector<std::string>{*sock};
  return o;
}

// Every entry below `dir`, with its owner.
std::map<std::string, uid_t> owners_below(const std::string& dir) {
  std::map<std::string, uid_t> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0) out[e.path().string()] = st.st_uid;
  }
  return out;
}

// A record names processes of root's, of the daemon's user and of a third
// user, running the program it names or another, and processes carry the
// mark of a dead daemon's server or of a live one's without a line. A
// daemon ends only the recorded processes of its own user that run the
// program named and what carries a dead daemon's mark among its own user's
// processes; every other line is dropped without a signal and said once in
// its log. Root's daemon over the user's data root ends nothing there and
// leaves the record as it was.
TEST(ServerRecord, ADaemonEndsOnlyServersOfItsOwnUsersDaemons) {
  if (const auto why = tamberlow::testing::cannot_run_as(kDataUser)) GTEST_SKIP() << *why;
  struct Proc {
    const char* name;
    uid_t uid;
    enum { kNamed, kOtherProgram, kNoProgram, kDeadMark, kLiveMark } how;
  };
  const std::vector<Proc> procs = {
      {"root's, its program named", 0, Proc::kNamed},
      {"root's, another program named", 0, Proc::kOtherProgram},
      {"root's, with a dead daemon's mark", 0, Proc::kDeadMark},
      {"the user's, its program named", kDataUser, Proc::kNamed},
      {"the user's, another program named", kDataUser, Proc::kOtherProgram},
      {"the user's, a line of an older build", kDataUser, Proc::kNoProgram},
      {"the user's, with a dead daemon's mark", kDataUser, Proc::kDeadMark},
      {"the user's, with a live daemon's mark", kDataUser, Proc::kLiveMark},
      {"a third user's, its program named", kThirdUser, Proc::kNamed},
  };
  struct Run {
    const char* name;
    bool as_user;       // else root's daemon
    bool users_record;  // the record in the user's data root, else root's
    std::set<std::string> ended;
  };
  const std::vector<Run> runs = {
      {"the user's daemon", true, true, {"the user's, its program named", "the user's, with a dead daemon's mark"}},
      {"root's daemon", false, false, {"root's, its program named", "root's, with a dead daemon's mark"}},
      {"root's daemon over the user's data root", false, true, {}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    tamberlow::testing::TempDir tmp;
    const std::string data = users_folder(tmp, "data", run.users_record ? kDataUser : 0);
    const auto [daemon, daemon_start] = ended_daemon();
    const std::string dead_mark = fmt::format("{}.{}.1", daemon, daemon_start);
    const std::string live_mark = fmt::format("{}.{}.1", ::getpid(), start_of(::getpid()));
    std::vector<base::Child> children;
    std::string record;
    for (const Proc& p : procs) {
      std::map<std::string, std::string> env;
      if (p.how == Proc::kDeadMark) env[std::string(model_runtime::SERVER_MARK_VAR)] = dead_mark;
      if (p.how == Proc::kLiveMark) env[std::string(model_runtime::SERVER_MARK_VAR)] = live_mark;
      children.push_back(sleeper(p.uid, env));
      const pid_t pid = children.back().pid;
      if (p.how == Proc::kDeadMark || p.how == Proc::kLiveMark) continue;
      Json line{{"daemon", daemon}, {"daemon_start", daemon_start}, {"pid", pid}, {"start", start_of(pid)}, {"group", pid}};
      if (p.how == Proc::kNamed) line["exe"] = base::process_program(pid).value_or("?");
      if (p.how == Proc::kOtherProgram) line["exe"] = tamberlow::testing::model_server_bin();
      record += base::dump_compact(line) + "\n";
    }
    const std::string record_path = data + "/model-servers.jsonl";
    write_text(record_path, record);
    if (run.users_record) {
      ASSERT_EQ(::chown(record_path.c_str(), kDataUser, kDataUser), 0);
    }

    DaemonChild d(run.as_user ? user_daemon(kDataUser, data, data, data + "/memory.sock") : roots_daemon(data, data));
    ASSERT_TRUE(d.wait_listening()) << d.err();
    for (std::size_t i = 0; i < procs.size(); ++i) {
      SCOPED_TRACE(procs[i].name);
      base::Child& c = children[i];
      if (run.ended.count(procs[i].name) != 0) {
        const bool ended = tamberlow::testing::wait_until([&] { return c.poll(); }, kWaitCapSec);
        EXPECT_TRUE(ended);
        if (ended) {
          EXPECT_EQ(c.wait(), 128 + SIGKILL);
        }
        EXPECT_EQ(count_of(d.err(), fmt::format("names process {} ", c.pid)), 0u) << d.err();
        continue;
      }
      // The reap is over before the daemon listens.
      EXPECT_FALSE(c.poll());
      const bool named = procs[i].how != Proc::kDeadMark && procs[i].how != Proc::kLiveMark;
      const bool reaped = !(run.users_record && !run.as_user);
      EXPECT_EQ(count_of(d.err(), fmt::format("names process {} ", c.pid)), named && reaped ? 1u : 0u) << d.err();
    }
    if (run.users_record && !run.as_user) {
      EXPECT_EQ(base::read_file(record_path), record);
      EXPECT_NE(d.err().find(data + " is no folder of root's alone: this daemon keeps no record of its model servers "
                                    "there"),
                std::string::npos)
          << d.err();
    } else {
      EXPECT_EQ(base::read_file(record_path), "");  // every line of a dead daemon goes
    }
    for (base::Child& c : children) {
      if (c.poll()) continue;
      c.signal(SIGKILL);
      c.wait();
    }
  }
}

// A record that is a link, to a file of root's or of the user's, is never
// followed: a daemon whose record it is stops at once naming it and the
// step, and root's daemon over the user's data root keeps no record there
// and serves; whatever the link leads to is as it was.
TEST(ServerRecord, ALinkInPlaceOfTheRecordIsNeverFollowed) {
  if (const auto why = tamberlow::testing::cannot_run_as(kDataUser)) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    bool as_user;       // the daemon's user, else root
    uid_t data_owner;   // of the data root
    uid_t target_owner; // of the file the link leads to
    bool serves;
  };
  const std::vector<Case> cases = {
      {"the user's daemon, a link to root's file", true, kDataUser, 0, false},
      {"the user's daemon, a link to the user's file", true, kDataUser, kDataUser, false},
      {"root's daemon, a link to root's file", false, 0, 0, false},
      {"root's daemon over the user's data root", false, kDataUser, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tamberlow::testing::TempDir tmp;
    const std::string data = users_folder(tmp, "data", c.data_owner);
    const std::string target = tmp.write("target", "a file the record must not touch\n");
    ASSERT_EQ(::chown(target.c_str(), c.target_owner, c.target_owner), 0);
    const std::string record = data + "/model-servers.jsonl";
    ASSERT_EQ(::symlink(target.c_str(), record.c_str()), 0);
    ASSERT_EQ(::lchown(record.c_str(), c.data_owner, c.data_owner), 0);

    DaemonChild d(c.as_user ? user_daemon(kDataUser, data, data, data + "/memory.sock") : roots_daemon(data, data));
    if (c.serves) {
      ASSERT_TRUE(d.wait_listening()) << d.err();
      d.signal(SIGTERM);
      EXPECT_EQ(d.wait_exit(kWaitCapSec), 0) << d.err();
    } else {
      EXPECT_EQ(d.wait_exit(kWaitCapSec), 1) << d.err();
      EXPECT_NE(d.err().find("daemon stopped: " + record +
                             " is a symbolic link, which is not followed \u2014 remove it and start the daemon again\n"),
                std::string::npos)
          << d.err();
    }
    EXPECT_EQ(base::read_file(target), "a file the record must not touch\n");
    EXPECT_TRUE(fs::is_symlink(record));
  }
}

// Root's daemon over a user's data root, fresh, used by the user's daemon
// before, or not made yet, leaves nothing there that the user's daemon
// cannot use: on the socket there, started by itself or by
// scripts/start-daemon, it stops at once, naming the user and the step,
// and on a socket of its own elsewhere it serves; every entry there is the
// user's and none is added, and the user's daemon then starts there.
TEST(DataRoot, ADaemonRunByRootLeavesNothingOfRootsInAUsersDataRoot) {
  if (const auto why = tamberlow::testing::cannot_run_as(kDataUser)) GTEST_SKIP() << *why;
  const std::string user = tamberlow::testing::user_name(kDataUser);
  for (const char* kind : {"fresh", "used", "not made yet"}) {
    for (const char* way : {"on the socket there", "by scripts/start-daemon", "on a socket elsewhere"}) {
      SCOPED_TRACE(std::string(kind) + ", " + way);
      tamberlow::testing::TempDir tmp;
      const std::string home = users_folder(tmp, "home", kDataUser);
      const bool made = std::string_view(kind) != "not made yet";
      // TAMBERLOW_DATA_DIR names a made data root; else HOME leads to the
      // default one.
      const std::string data = home + "/.local/share/tamberlow";
      const std::string given = made ? data : "";
      if (made) {
        fs::create_directories(data);
        ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
        for (const std::string& f : {home + "/.local", home + "/.local/share", data}) {
          ASSERT_EQ(::chown(f.c_str(), kDataUser, kDataUser), 0);
        }
      }
      const std::string sock = data + "/memory.sock";
      if (std::string_view(kind) == "used") {
        DaemonChild theirs(user_daemon(kDataUser, given, home, sock));
        ASSERT_TRUE(theirs.wait_listening()) << theirs.err();
        theirs.signal(SIGTERM);
        ASSERT_EQ(theirs.wait_exit(kWaitCapSec), 0) << theirs.err();
      }
      const std::map<std::string, uid_t> before = owners_below(home);

      const std::string refusal = fmt::format(
          "daemon stopped: {} lies in {}'s folder {}: a daemon run by root makes no socket or lock file there, which "
          "would keep {}'s own daemon from starting \u2014 run the daemon as {}, or give it a socket in a folder of "
          "root's (its argument, or TAMBERLOW_MEMORY_SOCK)\n",
          sock, user, made ? data : home, user, user);
      if (std::string_view(way) == "by scripts/start-daemon") {
        base::SpawnOptions script;
        script.env = clean_env({{"TAMBERLOW_DATA_DIR", given}, {"HOME", home}, {"XDG_DATA_HOME", ""}});
        const base::RunResult r =
            base::run_capture({"/bin/bash", START_DAEMON_SCRIPT, BUILD_DIR}, std::chrono::seconds(120), script);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
      } else {
        const bool there = std::string_view(way) == "on the socket there";
        DaemonChild roots(roots_daemon(given, home, there ? std::optional<std::string>(sock) : std::nullopt));
        if (there) {
          EXPECT_EQ(roots.wait_exit(kWaitCapSec), 1) << roots.err();
          EXPECT_NE(roots.err().find(refusal), std::string::npos) << roots.err();
        } else {
          ASSERT_TRUE(roots.wait_listening()) << roots.err();
          roots.signal(SIGTERM);
          EXPECT_EQ(roots.wait_exit(kWaitCapSec), 0) << roots.err();
        }
      }
      EXPECT_EQ(owners_below(home), before);

      DaemonChild theirs(user_daemon(kDataUser, given, home, sock));
      EXPECT_TRUE(theirs.wait_listening()) << theirs.err();
    }
  }
}

// The lock beside the socket or the record in the user's data root, or
// both, left root's (as a daemon run by root of an older build left them):
// the user's daemon stops at once naming them, their owner and the step,
// the prompt hook's log says the same, and once they are given back the
// daemon starts.
TEST(DataRoot, ALockOrRecordOfAnotherUserStopsTheDaemonWithTheStep) {
  if (const auto why = tamberlow::testing::cannot_run_as(kDataUser)) GTEST_SKIP() << *why;
  const std::string user = tamberlow::testing::user_name(kDataUser);
  const std::vector<std::vector<std::string>> cases = {
      {"memory.sock.lock"}, {"model-servers.jsonl"}, {"memory.sock.lock", "model-servers.jsonl"}};
  for (const std::vector<std::string>& files : cases) {
    SCOPED_TRACE(files.size() == 2 ? "both" : files[0]);
    tamberlow::testing::TempDir tmp;
    const std::string data = users_folder(tmp, "data", kDataUser);
    const std::string project = users_folder(tmp, "project", kDataUser);
    std::vector<std::string> paths;
    for (const std::string& f : files) {
      paths.push_back(data + "/" + f);
      write_text(paths.back(), "");
      ASSERT_EQ(::chmod(paths.back().c_str(), 0600), 0);
    }
    const std::string named = paths.size() == 1 ? paths[0] + " is" : paths[0] + " and " + paths[1] + " are";
    const std::string listed = paths.size() == 1 ? paths[0] : paths[0] + " " + paths[1];
    const std::string words =
        fmt::format("{} root's, not {}'s: a daemon of {}'s cannot use {} \u2014 run `sudo chown {} {}` (or remove {}) "
                    "and start the daemon again",
                    named, user, user, paths.size() == 1 ? "it" : "them", user, listed,
                    paths.size() == 1 ? "it" : "them");
    const std::string sock = data + "/memory.sock";
    {
      DaemonChild d(user_daemon(kDataUser, data, data, sock));
      EXPECT_EQ(d.wait_exit(kWaitCapSec), 1) << d.err();
      EXPECT_NE(d.err().find("daemon stopped: " + words + "\n"), std::string::npos) << d.err();
    }
    base::SpawnOptions hook;
    hook.env = clean_env({{"HOME", data}, {"TAMBERLOW_DATA_DIR", data}, {"TAMBERLOW_MEMORY_SOCK", sock},
                          {"CLAUDE_PROJECT_DIR", project}});
    std::vector<std::string> argv = tamberlow::testing::as_user(kDataUser);
    argv.push_back(tamberlow::testing::runnable_copy(PROMPT_HOOK_BIN));
    const base::RunResult prompted = base::run_capture(argv, std::chrono::minutes(2), hook,
                                                       base::dump_spaced(Json{{"prompt", "hi"}, {"cwd", project}}));
    const std::string logged = base::read_file(data + "/hooks.log").value_or("<no log>");
    EXPECT_EQ(count_of(logged, words), 1u) << logged << prompted.err;

    for (const std::string& p : paths) ASSERT_EQ(::chown(p.c_str(), kDataUser, kDataUser), 0);
    DaemonChild d(user_daemon(kDataUser, data, data, sock));
    EXPECT_TRUE(d.wait_listening()) << d.err();
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
