// A project's memory folder as the real daemon must find it before it
// reads or writes there: real folders and files of its own user only,
// made only inside a project root that still exists; and a project's
// requests read none of the files outside it.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/process.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/recall_daemon/corpus/standin_models.h"
#include "engine/hooks/recall_daemon/daemon/test_daemon.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/other_user.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace fs = std::filesystem;
namespace lines = event_journal::test_lines;
namespace store = entry_vault;

constexpr uid_t kOtherUser = tamberlow::testing::kOtherUid;

// The step a refusal ends with: moving the entry away, or, for a daemon
// run by root over another user's entry, running the daemon as that user.
constexpr std::string_view kMoveAway = "; move it away to use this project's memory again";
constexpr std::string_view kRunAsOwner =
    "; a daemon run by root uses only memory folders of root's own: run the daemon as the user whose project this "
    "is";

// The daemon's log line for a refusal of `project`'s memory folder.
std::string refusal_line(const std::string& project, const std::string& what) {
  return "project " + project + " is refused: " + what + "\n";
}

// User `uid` as a refusal names them: by name, or "uid N" when unnamed.
std::string called(uid_t uid) {
  const std::string name = tamberlow::testing::user_name(uid);
  return name == std::to_string(uid) ? "uid " + name : name;
}

// The refusal of a project reached through `link` of user `owner` leading
// to `target`, in the folder `dir`, `why` another user may have put it
// there ("which <user> owns", or that others may write it).
std::string link_refusal(const std::string& link, const std::string& owner, const std::string& target,
                         const std::string& dir, const std::string& why) {
  return link + " is a symbolic link of " + owner + ", another user, leading to " + target + ", in " + dir + ", " +
         why +
         "; a project is reached only through links of yours or root's, or of another user where no one but you, "
         "root and that user could have put the link or a folder on its way: open the project by a path without "
         "that link, or replace it with a link of your own";
}

// The refusal of a project reached through `link` of the daemon's user's
// own ("yours") or root's ("root"), leading to `target`, in the folder
// `dir`, `why` another user may have put or moved it there.
std::string own_link_refusal(const std::string& link, const std::string& whose, const std::string& target,
                             const std::string& dir, const std::string& why) {
  return link + " is a symbolic link of " + whose + ", leading to " + target + ", in " + dir + ", " + why +
         "; a link of yours or root's on the way to a project is followed only where no other user could have put "
         "it or moved it there: open the project by the path it leads to, or keep the link in a folder only you may "
         "write";
}

// Why a folder of mode `mode` lets another user put a link there.
std::string may_write_words(mode_t mode) {
  return fmt::format("which users other than its owner may write (its mode is {:03o})", mode);
}

// Why a sticky folder of mode 1777 of user `owner` may hold a link another
// user made before the daemon's user came, or moved in from elsewhere.
std::string sticky_words(const std::string& owner) {
  return "which is sticky (its mode is 1777) and which " + owner +
         " owns: there only root's links are followed, since anyone who may write in it could have made the link "
         "there or moved it in from another folder";
}

using tamberlow::testing::count_of;

Json for_project(const std::string& root, Json req) {
  req["ws"] = "";
  req["root"] = root;
  return req;
}

using tamberlow::testing::tree_of;

// What the real prompt hook, run as user `uid` against the daemon `d` for
// the project `project` (by the environment and the payload's cwd), prints
// for `prompt`.
base::RunResult prompt_as(uid_t uid, const DaemonChild& d, const std::string& project, const std::string& prompt) {
  base::SpawnOptions hook;
  hook.env = prompt_hook_env(d, project, d.data_root());
  std::vector<std::string> argv = tamberlow::testing::as_user(uid);
  argv.push_back(tamberlow::testing::runnable_copy(PROMPT_HOOK_BIN));
  return base::run_capture(argv, std::chrono::minutes(2), hook,
                           base::dump_spaced(Json{{"prompt", prompt}, {"cwd", project}}));
}

// Makes `project` in `tmp` a folder of the other user's, in a folder that
// user may enter.
void make_others_project(const tamberlow::testing::TempDir& tmp, const std::string& project) {
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  fs::create_directories(project);
  ASSERT_EQ(::chown(project.c_str(), kOtherUser, kOtherUser), 0);
}

// Makes the folder `path` of `owner` and `group`, of mode `mode`.
void owned_folder(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  ASSERT_TRUE(fs::create_directory(path)) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Makes a symbolic link of `owner` at `path` leading to `target`.
void owned_link(const std::string& target, const std::string& path, uid_t owner) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
}

void chown_tree(const std::string& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
  }
}

// A memory folder `state` (".tamberlow") with an entries log and a ledger,
// folders and files of the given modes, made as another program would.
void make_memory_folder(const std::string& state, mode_t folders, mode_t files) {
  fs::create_directories(state + "/memory");
  std::ofstream(state + "/memory/memory.jsonl")
      << base::dump_compact(store::new_entry("their planted memory", "semantic")) << "\n";
  std::ofstream(state + "/memory/ledger.jsonl") << "{\"tid\": \"theirs\"}\n";
  for (const std::string& f : {state, state + "/memory"}) ASSERT_EQ(::chmod(f.c_str(), folders), 0);
  for (const std::string& f : {state + "/memory/memory.jsonl", state + "/memory/ledger.jsonl"}) {
    ASSERT_EQ(::chmod(f.c_str(), files), 0);
  }
}

// What a cloned repository or another user of a shared checkout may have
// put in the project before the daemon came: every request naming the
// project is refused, saying which path is wrong, why and what to do, the
// daemon's log says it once (the hooks show the host nothing), and nothing
// anywhere is read, written or mended.
TEST(MemoryFolder, WhatIsNotTheUsersOwnIsRefusedAndLeftAlone) {
  struct Case {
    std::string name;
    bool other_user;  // needs chown
    // Makes the case in the project's ".tamberlow" (`state`) with the
    // folder `outside` at hand.
    std::function<void(const std::string& state, const std::string& outside)> make;
    std::string wrong;  // the reply's error after the project's path
  };
  const std::vector<Case> cases = {
      {"the folder is a link to one outside", false,
       [](const std::string& state, const std::string& outside) {
         make_memory_folder(outside + "/linked", 0700, 0600);
         fs::create_directory_symlink(outside + "/linked", state);
       },
       "/.tamberlow is a symbolic link"},
      {"the entries log is a link to a file outside", false,
       [](const std::string& state, const std::string& outside) {
         make_memory_folder(outside + "/linked", 0700, 0600);
         fs::create_directories(state + "/memory");
         ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
         ASSERT_EQ(::chmod((state + "/memory").c_str(), 0700), 0);
         fs::create_symlink(outside + "/linked/memory/memory.jsonl", state + "/memory/memory.jsonl");
       },
       "/.tamberlow/memory/memory.jsonl is a symbolic link"},
      {"the ledger is a link to a file outside", false,
       [](const std::string& state, const std::string& outside) {
         make_memory_folder(outside + "/linked", 0700, 0600);
         make_memory_folder(state, 0700, 0600);
         fs::remove(state + "/memory/ledger.jsonl");
         fs::create_symlink(outside + "/linked/memory/ledger.jsonl", state + "/memory/ledger.jsonl");
       },
       "/.tamberlow/memory/ledger.jsonl is a symbolic link"},
      {"another user's folder open to all", true,
       [](const std::string& state, const std::string&) {
         make_memory_folder(state, 0777, 0666);
         chown_tree(state, kOtherUser);
       },
       "/.tamberlow is owned by another user"},
      {"another user's memory folder in ours", true,
       [](const std::string& state, const std::string&) {
         make_memory_folder(state, 0777, 0666);
         ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
         chown_tree(state + "/memory", kOtherUser);
       },
       "/.tamberlow/memory is owned by another user"},
      {"another user's ledger in our folder", true,
       [](const std::string& state, const std::string&) {
         make_memory_folder(state, 0700, 0600);
         const std::string ledger = state + "/memory/ledger.jsonl";
         ASSERT_EQ(::chmod(ledger.c_str(), 0666), 0);
         ASSERT_EQ(::lchown(ledger.c_str(), kOtherUser, kOtherUser), 0);
       },
       "/.tamberlow/memory/ledger.jsonl is owned by another user"},
  };
  const std::vector<Json> requests = {
      {{"op", "remember"}, {"text", "The deploy key is exported in scripts/env.sh"}},
      {{"op", "ingest_events"},
       {"transcript", lines::call("toolu_01", "Bash", {{"command", "export DEPLOY_KEY=s3cr3t"}}) + lines::result("toolu_01")}},
      {{"op", "list"}},
      {{"op", "events"}},
  };

  DaemonChild d;
  ASSERT_TRUE(d.wait_listening()) << d.err();
  std::vector<std::string> logged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_user && ::geteuid() != 0) {
      std::cout << "skipped (files of another user need root): " << c.name << "\n";
      continue;
    }
    tamberlow::testing::TempDir tmp;
    const std::string project = tmp.file("proj");
    fs::create_directories(project);
    fs::create_directories(tmp.file("outside"));
    c.make(project + "/.tamberlow", tmp.file("outside"));
    const std::map<std::string, std::string> before = tree_of(tmp.path());
    const std::string what = project + c.wrong + std::string(c.other_user ? kRunAsOwner : kMoveAway);
    for (const Json& req : requests) {
      const Json reply = d.call(for_project(project, req));
      EXPECT_EQ(reply, Json({{"error", what}})) << req["op"];
    }
    EXPECT_EQ(tree_of(tmp.path()), before);
    logged.push_back(refusal_line(project, what));
  }
  // One more refusal, logged after every line above: once it is read, so
  // is every line the requests above could have logged.
  tamberlow::testing::TempDir last;
  fs::create_directories(last.file("proj"));
  fs::create_directory_symlink(last.path(), last.file("proj/.tamberlow"));
  const std::string what = last.file("proj/.tamberlow") + " is a symbolic link" + std::string(kMoveAway);
  EXPECT_EQ(d.call(for_project(last.file("proj"), {{"op", "list"}})), Json({{"error", what}}));
  ASSERT_TRUE(d.wait_err(refusal_line(last.file("proj"), what), 60.0)) << d.err();
  const std::string log = d.err();
  for (const std::string& line : logged) EXPECT_EQ(count_of(log, line), 1u) << line << log;
}

// A file of a memory folder in use given to another user (a `chown` by a
// member of a shared checkout, a copy under another account): whichever
// request meets it first, at the check or at its open, every request
// says the one refusal, and the log says it once.
TEST(MemoryFolder, AFileGivenAwayAfterUseIsRefusedInOneWording) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root to make";
  const std::vector<std::string> files = {"memory.jsonl", "ledger.jsonl"};
  const std::vector<Json> requests = {
      {{"op", "list"}},
      {{"op", "remember"}, {"text", "The staging host is rebuilt nightly"}},
      {{"op", "events"}},
      {{"op", "ingest_events"},
       {"transcript", lines::call("toolu_03", "Bash", {{"command", "make"}}) + lines::result("toolu_03")}},
      {{"op", "list"}},
  };
  DaemonChild d;
  ASSERT_TRUE(d.wait_listening()) << d.err();
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    tamberlow::testing::TempDir tmp;
    const std::string project = tmp.file("proj");
    fs::create_directories(project);
    const Json first = d.call(for_project(project, {{"op", "remember"}, {"text", "The build uses ninja"}}));
    ASSERT_EQ(first.value("ok", false), true) << first.dump();
    ASSERT_EQ(d.call(for_project(project, {{"op", "ingest_events"},
                                           {"transcript", lines::call("toolu_01", "Bash", {{"command", "ls"}}) +
                                                              lines::result("toolu_01")}}))
                  .value("ok", false),
              true);
    const std::string path = project + "/.tamberlow/memory/" + file;
    ASSERT_TRUE(fs::exists(path));
    ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0);
    const std::string what = path + " is owned by another user" + std::string(kRunAsOwner);
    for (const Json& req : requests) {
      EXPECT_EQ(d.call(for_project(project, req)), Json({{"error", what}})) << req["op"];
    }
    ASSERT_TRUE(d.wait_err(refusal_line(project, what), 60.0)) << d.err();
  }
  // Logged after every line above (see the test before).
  tamberlow::testing::TempDir last;
  fs::create_directories(last.file("proj"));
  fs::create_directory_symlink(last.path(), last.file("proj/.tamberlow"));
  EXPECT_TRUE(d.call(for_project(last.file("proj"), {{"op", "list"}})).contains("error"));
  ASSERT_TRUE(d.wait_err("project " + last.file("proj") + " is refused", 60.0)) << d.err();
  EXPECT_EQ(count_of(d.err(), " is owned by another user"), files.size()) << d.err();
}

// Root's entries in a user's memory folder (left by one run under sudo, or
// by an older build) are the user's memories: a daemon run by the user
// reads what their modes let it read; a use they deny fails naming the
// entry, its owner root and the `sudo chown` that gives the folder back,
// the log says it once, and the rest of the project keeps working. One of
// root's that others may write is refused as a whole, with the same step.
TEST(MemoryFolder, RootsEntriesAreTheUsersOwnAsFarAsTheirModesAllow) {
  if (const auto why = tamberlow::testing::cannot_run_as(kOtherUser)) GTEST_SKIP() << *why;
  const std::string user = tamberlow::testing::user_name(kOtherUser);
  struct Case {
    std::string name;
    std::string entry;  // in the project's ".tamberlow", given to root
    mode_t mode;
    // The error of each request below after the project's path, or "" for
    // an answer without one.
    std::vector<std::string> wrong;
  };
  const std::string memory = "/.tamberlow/memory", entries = memory + "/memory.jsonl";
  const std::string read_it = entries + " is owned by root and " + user + " may not read it";
  const std::string open_it = memory + " is owned by root and " + user + " may not open it";
  const std::string open_to_all = entries + " is owned by root and other users may write it";
  const std::vector<Json> requests = {
      {{"op", "list"}},
      {{"op", "remember"}, {"text", "The staging host is rebuilt nightly"}},
      {{"op", "ingest_events"},
       {"transcript", lines::call("toolu_09", "Bash", {{"command", "make"}}) + lines::result("toolu_09")}},
      {{"op", "events"}},
      {{"op", "remember"}, {"scope", "user"}, {"text", "The user prefers short commit messages"}},
      {{"op", "list"}, {"scope", "user"}},
  };
  const std::vector<Case> cases = {
      {"an entries log root may write, all may read", "memory/memory.jsonl", 0644,
       {"", entries + " is owned by root and " + user + " may not write it", "", "", "", ""}},
      {"an entries log only root may read", "memory/memory.jsonl", 0600, {read_it, read_it, "", "", "", ""}},
      {"a memory folder only root may open", "memory", 0700, {open_it, open_it, open_it, open_it, "", ""}},
      {"an entries log others may write", "memory/memory.jsonl", 0664,
       {open_to_all, open_to_all, open_to_all, open_to_all, open_to_all, open_to_all}},
  };

  DaemonChild d(daemon_as_user(kOtherUser));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  std::vector<std::string> logged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tamberlow::testing::TempDir tmp;
    const std::string project = tmp.file("proj");
    ASSERT_NO_FATAL_FAILURE(make_others_project(tmp, project));
    const Json first =
        call_as_user(kOtherUser, d, for_project(project, {{"op", "remember"}, {"text", "The build uses ninja"}}));
    ASSERT_EQ(first.value("ok", false), true) << first.dump() << d.err();
    const std::string entry = project + "/.tamberlow/" + c.entry;
    ASSERT_EQ(::chown(entry.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(entry.c_str(), c.mode), 0);
    const std::string step = "; run `sudo chown -R " + user + " " + project +
                             "/.tamberlow` to use this project's memory again";
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const Json reply = call_as_user(kOtherUser, d, for_project(project, requests[i]));
      if (c.wrong[i].empty()) {
        EXPECT_FALSE(reply.contains("error")) << requests[i].dump() << " " << reply.dump();
        if (i == 0) {
          EXPECT_NE(reply.dump().find("The build uses ninja"), std::string::npos) << reply.dump();
        }
      } else {
        EXPECT_EQ(reply, Json({{"error", project + c.wrong[i] + step}})) << requests[i].dump();
      }
    }
    const std::string refused = c.mode & 022 ? " is refused: " : ": ";
    for (const std::string& wrong : std::set<std::string>(c.wrong.begin(), c.wrong.end())) {
      if (!wrong.empty()) logged.push_back("project " + project + refused + project + wrong + step + "\n");
    }
  }
  // The log is one stream: once its last line is read, so is every line.
  ASSERT_TRUE(d.wait_err(logged.back(), 60.0)) << d.err();
  const std::string log = d.err();
  for (const std::string& line : logged) EXPECT_EQ(count_of(log, line), 1u) << line << log;
}

// Replaces `path` with a file of root's of mode `mode` holding the same
// text, as a run under sudo leaves what it writes: a lock file is stamped
// with its new inode, as every lock file is before it is used.
void made_anew_by_root(const std::string& path, mode_t mode) {
  std::string text = (std::ostringstream() << std::ifstream(path).rdbuf()).str();
  ASSERT_EQ(::unlink(path.c_str()), 0) << path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  if (path.ends_with("/.lock")) {
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    text = fmt::format("lock file {}\n", st.st_ino);
  }
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << path;
  ::close(fd);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Root's entries in a user's memory folder left by a run under sudo (its
// lock file alone, made anew; every file it rewrote; the folders too, or
// an older build's modes) keep no read from the memories their modes let
// the user read: retrieve, search, briefing and the prompt hook serve them,
// whether root's modes let the user read the lock file or not, or there is
// none. A use they deny fails naming the entry and the `sudo chown` that
// gives the folder back, in the reply and once in the log, which says no
// other step (no lock file to remove: that is no help in root's folder).
TEST(MemoryFolder, RootsEntriesServeEveryReadTheirModesAllow) {
  if (const auto why = tamberlow::testing::cannot_run_as(kOtherUser)) GTEST_SKIP() << *why;
  const std::string user = tamberlow::testing::user_name(kOtherUser);
  constexpr mode_t kUsers = 0, kNone = 1;  // an entry left as it was; no lock file
  struct Case {
    std::string name;
    mode_t lock, files, folders;  // root's modes, or kUsers (kNone for the lock file)
    // What a read and a write are denied, after the memory folder's path;
    // "" for a read served.
    std::string read_denied, write_denied;
  };
  const std::string lock_denied = "/.lock is owned by root and " + user + " may not write it";
  const std::vector<Case> cases = {
      {"root's lock file all may read", 0644, kUsers, kUsers, "", lock_denied},
      {"root's lock file only root may read", 0600, kUsers, kUsers, "", lock_denied},
      {"every file root's, all may read", 0600, 0644, kUsers, "", lock_denied},
      {"every file root's, of the modes the daemon gives", 0600, 0600, kUsers,
       "/memory.jsonl is owned by root and " + user + " may not read it", lock_denied},
      {"every entry root's, all may read", 0644, 0644, 0755, "", lock_denied},
      {"every entry root's, all may read, no lock file", kNone, 0644, 0755, "",
       " is owned by root and " + user + " may not write in it"},
  };
  const std::string& url = standin_models::server_url();
  DaemonChild d(daemon_as_user(kOtherUser, real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}})));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  const std::string fact = "The zorblax retry budget is configured in settings/zorblax.yaml under the retries key.";
  const std::string question = "Where is the zorblax retry budget configured?";
  std::vector<std::string> logged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tamberlow::testing::TempDir tmp;
    const std::string project = tmp.file("proj");
    ASSERT_NO_FATAL_FAILURE(make_others_project(tmp, project));
    const Json stored = call_as_user(kOtherUser, d, for_project(project, {{"op", "remember"}, {"text", fact}}));
    ASSERT_TRUE(stored.contains("id")) << stored.dump() << d.err();
    const std::string id = stored["id"].get<std::string>();
    const std::string state = project + "/.tamberlow", memory = store::project_memory_dir(project);
    std::vector<std::string> files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(state)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    for (const std::string& file : files) {
      const mode_t mode = file == memory + "/.lock" ? c.lock : c.files;
      if (mode == kNone) {
        ASSERT_EQ(::unlink(file.c_str()), 0);
      } else if (mode != kUsers) {
        made_anew_by_root(file, mode);
      }
    }
    for (const std::string& folder : {state, memory}) {
      if (c.folders == kUsers) break;
      ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(folder.c_str(), c.folders), 0);
    }
    const auto refusal = [&](const std::string& denied) {
      return memory + denied + "; run `sudo chown -R " + user + " " + state + "` to use this project's memory again";
    };

    // The daemon's first look-up only checks the model server's health.
    Json retrieved;
    tamberlow::testing::wait_until(
        [&] {
          retrieved = call_as_user(kOtherUser, d, for_project(project, {{"op", "retrieve"}, {"query", question}}));
          return retrieved.value("error", "") != "models-offline";
        },
        180.0);
    std::vector<Json> replies = {retrieved};
    for (const Json& read : {Json{{"op", "search"}, {"query", "zorblax retry budget"}}, Json{{"op", "briefing"}}}) {
      replies.push_back(call_as_user(kOtherUser, d, for_project(project, read)));
    }
    for (const Json& reply : replies) {
      if (c.read_denied.empty()) {
        EXPECT_FALSE(reply.contains("error")) << reply.dump() << d.err();
        EXPECT_NE(reply.dump().find(id), std::string::npos) << reply.dump();
      } else {
        EXPECT_EQ(reply, Json({{"error", refusal(c.read_denied)}}));
      }
    }
    const base::RunResult r = prompt_as(kOtherUser, d, project, question);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (c.read_denied.empty()) {
      EXPECT_NE(r.out.find("[m:" + id + "]"), std::string::npos) << "out: " << r.out << "\nerr: " << r.err;
    } else {
      EXPECT_EQ(r.out, "") << r.err;
    }

    const Json refused =
        call_as_user(kOtherUser, d, for_project(project, {{"op", "remember"}, {"text", "The deploy runs on Fridays."}}));
    EXPECT_EQ(refused, Json({{"error", refusal(c.write_denied)}}));
    for (const std::string& denied : {c.read_denied, c.write_denied}) {
      if (!denied.empty()) logged.push_back("project " + project + ": " + refusal(denied) + "\n");
    }
  }
  // The log is one stream: once its last line is read, so is every line.
  ASSERT_TRUE(d.wait_err(logged.back(), 60.0)) << d.err();
  const std::string log = d.err();
  for (const std::string& line : logged) EXPECT_EQ(count_of(log, line), 1u) << line << log;
  EXPECT_EQ(log.find("(it holds no data)"), std::string::npos) << log;
  EXPECT_EQ(log.find("remove"), std::string::npos) << log;
}

// The user's own memory in the data root that its user may not read (left
// to root by a daemon run under sudo with the user's HOME, its folder or
// only its files; or of the user's own, its mode 000) fails alone: search,
// recall, the briefing, the listing and the prompt hook serve the
// project's memories,
// and each says, in the reply and in a line of its block, that the user's
// own memory is not shown, naming the folder or file, its owner or mode
// and the step; the daemon's log says it once. A write to it names the
// same and the step, never the file system's locks; once mended, the
// user's memories are served again.
TEST(MemoryFolder, AUserMemoryThatCannotBeReadFailsAlone) {
  if (const auto why = tamberlow::testing::cannot_run_as(kOtherUser)) GTEST_SKIP() << *why;
  const std::string user = tamberlow::testing::user_name(kOtherUser);
  const std::string& url = standin_models::server_url();
  DaemonChild d(daemon_as_user(kOtherUser, real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}})));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  ASSERT_NO_FATAL_FAILURE(make_others_project(tmp, project));
  const auto call = [&](const Json& req) { return call_as_user(kOtherUser, d, for_project(project, req)); };
  const std::string question = "What is the zorblax retry budget?";
  const Json project_fact = call({{"op", "remember"}, {"text", "The zorblax retry budget is five retries."}});
  const Json user_fact = call({{"op", "remember"},
                               {"scope", "user"},
                               {"text", "The user keeps every zorblax retry budget below ten retries."}});
  ASSERT_TRUE(project_fact.contains("id") && user_fact.contains("id")) << project_fact << user_fact << d.err();
  const std::string ours = project_fact["id"], theirs = user_fact["id"];

  const std::string users = d.data_root() + "/memory/user", entries = users + "/memory.jsonl";
  const std::string step = "; run `sudo chown -R " + user + " " + users + "` to use this memory again";
  struct Case {
    std::string name;
    uid_t owner;
    mode_t folder, file;
    std::string read_words;      // why the reads leave the user's memory out
    std::string remember_words;  // what a remember in it answers
    std::string core_words;      // and an edit of its core block
  };
  const std::string open_it = users + " is owned by root and " + user + " may not open it" + step;
  const std::string read_it = entries + " is owned by root and " + user + " may not read it" + step;
  const std::string own_mode = users + " cannot be opened: its mode is 000, which does not let its owner open and "
                                       "write in it; run `chmod u+rwx " + users + "` to use this memory again";
  const std::vector<Case> cases = {
      {"root's folder and files, as a run under sudo leaves them", 0, 0700, 0600, open_it, open_it, open_it},
      {"root's files in a folder of root's all may open", 0, 0755, 0600, read_it, read_it,
       users + " is owned by root and " + user + " may not write in it" + step},
      {"the user's own folder of mode 000", kOtherUser, 0000, 0600, own_mode, own_mode, own_mode},
  };
  // Gives the folder and every file in it to `owner`, of these modes.
  const auto give = [&](uid_t owner, mode_t folder, mode_t file) {
    for (const fs::directory_entry& e : fs::directory_iterator(users)) {
      ASSERT_TRUE(e.is_regular_file()) << e.path();
      ASSERT_EQ(::chown(e.path().c_str(), owner, owner), 0) << e.path();
      ASSERT_EQ(::chmod(e.path().c_str(), file), 0) << e.path();
    }
    ASSERT_EQ(::chown(users.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(users.c_str(), folder), 0);
  };
  // The reads of the memories, the prompt hook's last; whether the user's
  // memory is shown.
  const auto reads = [&](bool users_shown, const std::string& left_out) {
    Json retrieved;
    tamberlow::testing::wait_until(
        [&] {
          retrieved = call({{"op", "retrieve"}, {"query", question}});
          return retrieved.value("error", "") != "models-offline";
        },
        180.0);
    const std::vector<Json> replies = {retrieved, call({{"op", "search"}, {"query", "zorblax retry budget"}}),
                                       call({{"op", "briefing"}}), call({{"op", "list"}})};
    const std::string line = "(the user's own memory is not shown: " + left_out + ")";
    for (const Json& reply : replies) {
      EXPECT_FALSE(reply.contains("error")) << reply.dump() << d.err();
      EXPECT_NE(reply.dump().find(ours), std::string::npos) << reply.dump();
      EXPECT_EQ(reply.dump().find(theirs) != std::string::npos, users_shown) << reply.dump();
      if (users_shown) {
        EXPECT_FALSE(reply.contains("user_memory_error")) << reply.dump();
        continue;
      }
      EXPECT_EQ(reply.value("user_memory_error", ""), left_out) << reply.dump();
      if (reply.contains("block")) {
        EXPECT_TRUE(reply["block"].get<std::string>().ends_with(line)) << reply.dump();
      }
    }
    const base::RunResult r = prompt_as(kOtherUser, d, project, question);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("[m:" + ours + "]"), std::string::npos) << "out: " << r.out << "\nerr: " << r.err;
    EXPECT_EQ(r.out.find("[m:" + theirs + "]") != std::string::npos, users_shown) << r.out;
    EXPECT_EQ(r.out.find(line) != std::string::npos, !users_shown) << r.out;
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(give(c.owner, c.folder, c.file));
    for (int time = 0; time < 2; ++time) ASSERT_NO_FATAL_FAILURE(reads(false, c.read_words));
    const std::string said = "tamberlow-memory: the user's own memory is not shown: " + c.read_words + "\n";
    ASSERT_TRUE(d.wait_err(said, 60.0)) << d.err();
    EXPECT_EQ(count_of(d.err(), said), 1u) << d.err();

    for (int time = 0; time < 2; ++time) {
      EXPECT_EQ(call({{"op", "remember"}, {"scope", "user"}, {"text", "The user prefers short commit messages."}}),
                Json({{"error", c.remember_words}}));
      EXPECT_EQ(call({{"op", "edit_core"}, {"scope", "user"}, {"text", "Be brief."}}),
                Json({{"ok", false}, {"error", c.core_words}}));
    }
    for (const std::string& words : {c.remember_words, c.core_words}) {
      const std::string written = "project " + project + ": " + words + "\n";
      ASSERT_TRUE(d.wait_err(written, 60.0)) << d.err();
      EXPECT_EQ(count_of(d.err(), written), 1u) << d.err();
    }
    EXPECT_EQ(d.err().find("file locks"), std::string::npos) << d.err();

    ASSERT_NO_FATAL_FAILURE(give(kOtherUser, 0700, 0600));
    ASSERT_NO_FATAL_FAILURE(reads(true, ""));
  }
}

// Each file and folder of the user's own memory in the data root that its
// user may not read (root's of mode 0600 or 0700, as a daemon run under
// sudo with the user's HOME leaves what it makes; the user's own of mode
// 000), or the folder holding it, fails alone, however the data root is
// spelled: every read of a project (retrieve, the listing, the prompt hook)
// serves the project's memories and leaves out the user's memory, naming
// the file or folder, its owner or mode and the step, in the reply and
// once in the log; a remember in the user's memory names what stops it.
// Files its reads need no more than to rank by (the vectors) or that may be
// read but not written leave the user's memories shown as before, and what
// is not written to them is said once. Once given back, the user's
// memories are served again.
TEST(MemoryFolder, EveryPartOfTheUsersMemoryFailsAlone) {
  if (const auto why = tamberlow::testing::cannot_run_as(kOtherUser)) GTEST_SKIP() << *why;
  const std::string user = tamberlow::testing::user_name(kOtherUser);
  const std::string& url = standin_models::server_url();
  for (const std::string suffix : {"", "/"}) {
    SCOPED_TRACE("the data root spelled with \"" + suffix + "\" after it");
    DaemonOptions opts = real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}});
    opts.data_root_suffix = suffix;
    DaemonChild d(daemon_as_user(kOtherUser, opts));
    ASSERT_TRUE(d.wait_listening()) << d.err();
    tamberlow::testing::TempDir tmp;
    const std::string project = tmp.file("proj");
    ASSERT_NO_FATAL_FAILURE(make_others_project(tmp, project));
    const auto call = [&](const Json& req) { return call_as_user(kOtherUser, d, for_project(project, req)); };
    const std::string question = "What is the zorblax retry budget?";
    const Json ours = call({{"op", "remember"}, {"text", "The zorblax retry budget is five retries."}});
    ASSERT_TRUE(ours.contains("id")) << ours << d.err();
    std::vector<std::string> theirs;
    for (const char* text : {"The user keeps every zorblax retry budget below ten retries.",
                             "The user reviews each zorblax retry budget change before a release."}) {
      const Json r = call({{"op", "remember"}, {"scope", "user"}, {"text", text}});
      ASSERT_TRUE(r.contains("id")) << r << d.err();
      theirs.push_back(r["id"]);
    }
    ASSERT_EQ(call({{"op", "edit_core"}, {"scope", "user"}, {"text", "Answer in short sentences."}}),
              Json({{"ok", true}}));
    Json retrieved;
    tamberlow::testing::wait_until(
        [&] {
          retrieved = call({{"op", "retrieve"}, {"query", question}});
          return retrieved.value("error", "") != "models-offline";
        },
        180.0);
    const std::string memory = d.data_root() + "/memory", users = memory + "/user";
    // Every file a run under sudo would have written: uses and co-uses of
    // the memories shown, the vectors, the core block.
    for (const char* file : {"memory.jsonl", "uses.jsonl", "assoc.jsonl", "core.md", "embeddings.ids"}) {
      ASSERT_TRUE(tamberlow::testing::wait_until([&] { return fs::exists(users + "/" + file); }, 60.0))
          << file << "\n" << retrieved << d.err();
    }

    const std::string step = "; run `sudo chown -R " + user + " " + users + "` to use this memory again";
    const auto roots = [&](const std::string& file, const std::string& may_not) {
      return users + file + " is owned by root and " + user + " may not " + may_not + step;
    };
    const auto own_mode = [&](const std::string& file) {
      return users + file + " cannot be read: its mode is 000, which does not let its owner read and write it; run " +
             "`chmod u+rw " + users + file + "` to use this memory again";
    };
    constexpr uid_t kRoot = 0;
    struct Case {
      std::string part;  // in the user's memory folder ("" the folder, ".." the one holding it)
      uid_t owner;
      mode_t mode;
      std::string left_out;  // why reads leave the user's memory out; "" when they show it
      std::string remember;  // what a remember in the user's memory answers; "" when it is kept
      std::string logged;    // a line the log says once besides; "" for none
    };
    const std::vector<Case> cases = {
        {"memory.jsonl", kRoot, 0600, roots("/memory.jsonl", "read it"), roots("/memory.jsonl", "read it"), ""},
        {"uses.jsonl", kRoot, 0600, roots("/uses.jsonl", "read it"), roots("/uses.jsonl", "read it"), ""},
        {"assoc.jsonl", kRoot, 0600, roots("/assoc.jsonl", "read it"), "", ""},
        {"core.md", kRoot, 0600, roots("/core.md", "read it"), "", ""},
        {"uses.jsonl", kOtherUser, 0000, own_mode("/uses.jsonl"), own_mode("/uses.jsonl"), ""},
        {"core.md", kOtherUser, 0000, own_mode("/core.md"), "", ""},
        {"", kRoot, 0700, roots("", "open it"), roots("", "open it"), ""},
        {"..", kRoot, 0700,
         memory + " is owned by root and " + user + " may not open it; run `sudo chown -R " + user + " " + memory +
             "` to use this memory again",
         memory + " is owned by root and " + user + " may not open it; run `sudo chown -R " + user + " " + memory +
             "` to use this memory again",
         ""},
        {"embeddings.ids", kRoot, 0600, "", "",
         "the vectors of memories are not kept: " + roots("/embeddings.ids", "write it")},
        {"uses.jsonl", kRoot, 0644, "", "",
         "the uses of memories shown are not recorded: " + roots("/uses.jsonl", "write it")},
    };
    const auto path_of = [&](const Case& c) {
      return c.part.empty() ? users : c.part == ".." ? memory : users + "/" + c.part;
    };
    // The reads of a project, the prompt hook's last.
    const auto reads = [&](const std::string& left_out) {
      const bool shown = left_out.empty();
      const std::string line = "(the user's own memory is not shown: " + left_out + ")";
      for (const Json& reply : {call({{"op", "retrieve"}, {"query", question}}), call({{"op", "list"}})}) {
        EXPECT_FALSE(reply.contains("error")) << reply.dump() << d.err();
        EXPECT_NE(reply.dump().find(ours["id"].get<std::string>()), std::string::npos) << reply.dump();
        for (const std::string& id : theirs) EXPECT_EQ(reply.dump().find(id) != std::string::npos, shown) << reply;
        EXPECT_EQ(reply.value("user_memory_error", ""), left_out) << reply.dump();
        if (reply.contains("block")) {
          EXPECT_EQ(reply["block"].get<std::string>().ends_with(line), !shown) << reply;
        }
      }
      const base::RunResult r = prompt_as(kOtherUser, d, project, question);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.out.find("[m:" + ours["id"].get<std::string>() + "]"), std::string::npos) << r.out << r.err;
      EXPECT_EQ(r.out.find("[m:" + theirs[0] + "]") != std::string::npos, shown) << r.out;
      EXPECT_EQ(r.out.find(line) != std::string::npos, !shown) << r.out;
    };

    for (const Case& c : cases) {
      const std::string path = path_of(c);
      SCOPED_TRACE(fmt::format("{} of {}, mode {:o}", path, c.owner, c.mode));
      ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
      // A memory new to the user's: its vector and its uses are written by
      // the reads that show it.
      std::vector<std::string> said;
      const Json remembered = call({{"op", "remember"},
                                    {"scope", "user"},
                                    {"text", random_fact(static_cast<unsigned>(c.mode + c.part.size()))}});
      if (c.remember.empty()) {
        EXPECT_TRUE(remembered.contains("id")) << remembered << d.err();
      } else {
        EXPECT_EQ(remembered, Json({{"error", c.remember}}));
        said.push_back("project " + project + ": " + c.remember);
      }
      for (int time = 0; time < 2; ++time) ASSERT_NO_FATAL_FAILURE(reads(c.left_out));
      if (!c.left_out.empty()) said.push_back(std::string(store::USER_MEMORY_LEFT_OUT) + c.left_out);
      if (!c.logged.empty()) said.push_back(c.logged);
      for (const std::string& line : said) {
        ASSERT_TRUE(d.wait_err("tamberlow-memory: " + line + "\n", 60.0)) << line << "\n" << d.err();
        EXPECT_EQ(count_of(d.err(), line + "\n"), 1u) << d.err();
      }
      EXPECT_EQ(d.err().find("file locks"), std::string::npos) << d.err();
      EXPECT_EQ(d.err().find("mend the cause"), std::string::npos) << d.err();

      ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
      ASSERT_EQ(::chmod(path.c_str(), c.part.empty() || c.part == ".." ? 0700 : 0600), 0);
      ASSERT_NO_FATAL_FAILURE(reads(""));
    }
  }
}

// A daemon run by root with a user's data root (as sudo keeps HOME) leaves
// the user's own memory alone, and the folder holding it, made or not: the
// reads of a project of root's serve that project's memories and say the
// user's memory is not shown, naming the folder, its owner and the step (to
// run the daemon as that user), a remember in it says the same, and after
// three prompts, a remember and a pass nothing in the user's memory is
// root's: the user's own daemon serves it whole as before. Where the
// user's memory is not made yet, root makes none of it.
TEST(MemoryFolder, ADaemonRunByRootLeavesTheUsersMemoryAlone) {
  if (const auto why = tamberlow::testing::cannot_run_as(kOtherUser)) GTEST_SKIP() << *why;
  const std::string user = tamberlow::testing::user_name(kOtherUser);
  const std::string& url = standin_models::server_url();
  const std::map<std::string, std::string> models = {{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}};
  DaemonChild d(daemon_as_user(kOtherUser, real_daemon(models)));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  tamberlow::testing::TempDir tmp, fresh;
  const std::string project = tmp.file("proj"), roots_project = tmp.file("roots");
  ASSERT_NO_FATAL_FAILURE(make_others_project(tmp, project));
  fs::create_directories(roots_project);
  const Json theirs = call_as_user(
      kOtherUser, d,
      for_project(project, {{"op", "remember"}, {"scope", "user"}, {"text", "The user keeps retries below ten."}}));
  ASSERT_TRUE(theirs.contains("id")) << theirs << d.err();
  ASSERT_EQ(::chown(fresh.path().c_str(), kOtherUser, kOtherUser), 0);

  const std::string question = "How many retries does the user keep?";
  for (const std::string& data : {d.data_root(), fresh.path()}) {
    SCOPED_TRACE(data);
    std::map<std::string, std::string> env = models;
    env["TAMBERLOW_DATA_DIR"] = data;
    env["HOME"] = data;
    DaemonChild r(real_daemon(env));
    ASSERT_TRUE(r.wait_listening()) << r.err();
    const std::string users = data + "/memory/user";
    const std::string held = fs::exists(users) ? users : data;
    const std::string words = held + " is owned by " + user +
                              "; a daemon run by root uses only memory folders of root's own: run the daemon as " +
                              user + ", whose memory this is";
    const Json stored =
        r.call(for_project(roots_project, {{"op", "remember"}, {"text", random_fact(data == fresh.path() ? 7 : 8)}}));
    ASSERT_TRUE(stored.contains("id")) << stored << r.err();
    Json retrieved;
    tamberlow::testing::wait_until(
        [&] {
          retrieved = r.call(for_project(roots_project, {{"op", "retrieve"}, {"query", question}}));
          return retrieved.value("error", "") != "models-offline";
        },
        180.0);
    for (int prompt = 0; prompt < 3; ++prompt) {
      const Json reply = r.call(for_project(roots_project, {{"op", "retrieve"}, {"query", question}}));
      EXPECT_EQ(reply.value("user_memory_error", ""), words) << reply;
      EXPECT_NE(reply.dump().find(stored["id"].get<std::string>()), std::string::npos) << reply;
      EXPECT_EQ(reply.dump().find(theirs["id"].get<std::string>()), std::string::npos) << reply;
    }
    EXPECT_EQ(r.call(for_project(roots_project, {{"op", "remember"}, {"scope", "user"}, {"text", random_fact(9)}})),
              Json({{"error", words}}));
    EXPECT_EQ(r.call(for_project(roots_project, {{"op", "consolidate"}})).value("ok", false), true) << r.err();
    ASSERT_TRUE(r.wait_err(std::string(store::USER_MEMORY_LEFT_OUT) + words + "\n", 60.0)) << r.err();
    EXPECT_EQ(count_of(r.err(), std::string(store::USER_MEMORY_LEFT_OUT) + words + "\n"), 1u) << r.err();

    if (data == fresh.path()) {
      EXPECT_FALSE(fs::exists(data + "/memory")) << r.err();
      continue;
    }
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(data + "/memory")) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kOtherUser) << e.path();
    }
    const Json listed = call_as_user(kOtherUser, d, for_project(project, {{"op", "list"}}));
    EXPECT_NE(listed.dump().find(theirs["id"].get<std::string>()), std::string::npos) << listed;
    EXPECT_FALSE(listed.contains("user_memory_error")) << listed;
  }
}

// What is neither a regular file nor a folder, put in place of a file of a
// working memory folder (a FIFO, which an open made to wait would wait on
// for good, or a socket), refuses every request naming the project at
// once, naming it (erase and edit_core with "ok": false beside it, as
// their replies say whenever they could not write); nothing is written,
// and once it is moved away the memory works again.
TEST(MemoryFolder, WhatIsNotARegularFileIsRefusedAtOnce) {
  struct Case {
    std::string file;  // in the project's memory folder
    std::function<void(const std::string& path)> make;
  };
  const auto fifo = [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; };
  const auto socket_file = [](const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << path;
    ::close(fd);
  };
  const std::vector<Case> cases = {
      {"memory.jsonl", fifo}, {"ledger.jsonl", fifo}, {".erased", fifo}, {".lock", fifo}, {"uses.jsonl", socket_file},
  };
  const std::vector<Json> requests = {
      {{"op", "remember"}, {"text", "The release is cut from the main branch"}},
      {{"op", "ingest_events"},
       {"transcript", lines::call("toolu_02", "Bash", {{"command", "make"}}) + lines::result("toolu_02")}},
      {{"op", "list"}},
      {{"op", "events"}},
  };

  DaemonChild d;
  ASSERT_TRUE(d.wait_listening()) << d.err();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    tamberlow::testing::TempDir tmp;
    const std::string project = tmp.file("proj");
    fs::create_directories(project);
    const Json first = d.call(for_project(project, {{"op", "remember"}, {"text", "The build uses ninja"}}));
    ASSERT_EQ(first.value("ok", false), true) << first.dump();
    const std::string path = project + "/.tamberlow/memory/" + c.file;
    fs::remove(path);
    c.make(path);
    const std::map<std::string, std::string> before = tree_of(tmp.path());
    const std::string refused = path + " is not a regular file" + std::string(kMoveAway);
    for (const Json& req : requests) {
      const Json reply = d.call(for_project(project, req), 60.0);
      EXPECT_EQ(reply, Json({{"error", refused}})) << req["op"];
    }
    for (const Json& write : {Json{{"op", "erase"}, {"id", first["id"]}},
                              Json{{"op", "edit_core"}, {"text", "Release from main only."}}}) {
      EXPECT_EQ(d.call(for_project(project, write), 60.0), Json({{"ok", false}, {"error", refused}})) << write["op"];
    }
    EXPECT_EQ(tree_of(tmp.path()), before);
    fs::remove(path);
    const Json again = d.call(for_project(project, requests[0]));
    EXPECT_EQ(again.value("ok", false), true) << again.dump();
  }
}

// A member of a shared checkout exchanges the project's `.tamberlow` with
// a link of theirs, again and again, while the user's agent remembers and
// edits the core block: whatever the timing, no write lands in the
// user's own folder the link leads to, nothing of the other user's is
// written, and every memory acknowledged is in the project's own folder.
TEST(MemoryFolder, AFolderSwappedWhileItIsWrittenIsNeverWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's swap needs root to make";
  tamberlow::testing::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string project = tmp.file("proj");
  const std::string victim = tmp.file("notes");
  const std::string theirs = tmp.file("theirs");
  fs::create_directories(project);
  tmp.write("notes/memory.jsonl", base::dump_compact(store::new_entry("the user's own note", "semantic")) + "\n");
  tmp.write("notes/core.md", "the user's own core\n");
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chown(project.c_str(), 0, kOtherUser), 0);
  ASSERT_EQ(::chmod(project.c_str(), 02775), 0);
  DaemonChild d;
  ASSERT_TRUE(d.wait_listening()) << d.err();
  ASSERT_EQ(d.call(for_project(project, {{"op", "remember"}, {"text", "The first fact"}})).value("ok", false), true);
  const std::map<std::string, std::string> before = tree_of(victim);

  // The other user: the links, then exchanges until stopped, then the
  // folders as they were.
  const std::string state = project + "/.tamberlow", alt = project + "/.tamberlow-alt";
  const std::string their_memory = theirs + "/memory";
  Exchanger swapper(state, alt, [&] {
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) return 2;
    if (::symlink(victim.c_str(), their_memory.c_str()) != 0) return 3;
    if (::symlink(theirs.c_str(), alt.c_str()) != 0) return 3;
    return 0;
  });

  std::set<std::string> acknowledged;
  int refused = 0;
  for (int i = 0; i < 150; ++i) {
    const std::string text = random_fact(static_cast<unsigned>(i));
    const Json reply = d.call(for_project(project, {{"op", "remember"}, {"text", text}}), 30.0);
    if (reply.value("ok", false)) {
      acknowledged.insert(text);
    } else {
      ++refused;
    }
    d.call(for_project(project, {{"op", "edit_core"}, {"text", "core " + std::to_string(i)}}), 30.0);
  }
  swapper.stop();

  EXPECT_EQ(tree_of(victim), before);
  EXPECT_EQ(tree_of(theirs), (std::map<std::string, std::string>{
                                  {theirs + "/memory", std::to_string(kOtherUser) + " " + std::to_string(S_IFLNK | 0777) + " -> " + victim}}));
  std::set<std::string> stored;
  for (const store::Record& e : store::load_entries(store::jsonl_path(store::project_memory_dir(project)))) {
    stored.insert(e->value("text", ""));
  }
  for (const std::string& text : acknowledged) EXPECT_TRUE(stored.contains(text)) << text;
  std::cout << acknowledged.size() << " remembered, " << refused << " refused while the folder was swapped\n";
}

// Six clients remember and record tool calls into a project that is moved
// away meanwhile: every write acknowledged is in the moved project, those
// after the move are refused, and nothing is made again where the project
// was.
TEST(MemoryFolder, AProjectMovedWhileItIsWrittenIsNotMadeAgain) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  const std::string moved = tmp.file("moved");
  fs::create_directories(project);
  DaemonChild d;
  ASSERT_TRUE(d.wait_listening()) << d.err();

  std::mutex mu;
  std::set<std::string> acknowledged;
  std::vector<std::string> refused_after_move;
  std::atomic<bool> is_moved{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      // After the move, a few requests at most: a daemon that made the
      // project again would take them all.
      int after_move_left = 20;
      for (int i = 0; !stop && after_move_left > 0; ++i) {
        // A request begun after the move must be refused.
        const bool after_move = is_moved.load();
        if (after_move) --after_move_left;
        // A memory, or a tool call for the ledger: the text or the call's
        // id is what must be found.
        const bool remember = i % 2 == 0;
        const std::string key = remember ? random_fact(static_cast<unsigned>(c * 100000 + i))
                                         : "toolu_" + std::to_string(c) + "_" + std::to_string(i);
        const Json req = remember ? Json{{"op", "remember"}, {"text", key}}
                                  : Json{{"op", "ingest_events"},
                                         {"transcript", lines::call(key, "Bash", {{"command", "make"}}) + lines::result(key)}};
        Json reply;
        try {
          reply = d.call(for_project(project, req), 30.0);
        } catch (const std::exception& e) {
          reply = {{"transport", e.what()}};
        }
        std::lock_guard<std::mutex> lock(mu);
        if (reply.value("ok", false) && (remember || reply.value("events", 0) == 1)) {
          acknowledged.insert(key);
        } else if (after_move) {
          refused_after_move.push_back(reply.dump());
          return;
        }
      }
    });
  }
  const bool enough = tamberlow::testing::wait_until([&] {
    std::lock_guard<std::mutex> lock(mu);
    return acknowledged.size() >= 30;
  }, 120.0);
  if (enough) fs::rename(project, moved);
  is_moved = true;
  if (!enough) stop = true;
  for (std::thread& t : clients) t.join();
  ASSERT_TRUE(enough) << d.err();

  EXPECT_FALSE(fs::exists(fs::symlink_status(project)));
  std::set<std::string> stored;
  const std::string mem_dir = store::project_memory_dir(moved);
  for (const store::Record& e : store::load_entries(store::jsonl_path(mem_dir))) stored.insert(e->value("text", ""));
  for (const std::string& line : base::split_lf(base::read_file(mem_dir + "/ledger.jsonl").value_or(""))) {
    if (!line.empty()) stored.insert(base::parse_json(line).value().value("tid", ""));
  }
  for (const std::string& key : acknowledged) EXPECT_TRUE(stored.contains(key)) << key;
  ASSERT_EQ(refused_after_move.size(), clients.size());
  for (const std::string& reply : refused_after_move) {
    EXPECT_NE(reply.find("project root is not a directory: " + project), std::string::npos) << reply;
  }
}

// A ".gitignore" deleted while the daemon runs is written again by the next
// write, whatever it writes; one the user emptied stays empty.
TEST(MemoryFolder, AMissingIgnoreFileComesBackAtTheNextWrite) {
  tamberlow::testing::GitRepo repo;
  repo.write("src/app.py", "print('hi')\n");
  repo.commit("start");
  const std::string ignore = repo.root() + "/.tamberlow/.gitignore";
  DaemonChild d;
  ASSERT_TRUE(d.wait_listening()) << d.err();
  int n = 0;
  const std::vector<std::function<Json()>> writes = {
      [&] { return for_project(repo.root(), {{"op", "remember"}, {"text", "note " + std::to_string(++n)}}); },
      [&] {
        const std::string tid = "toolu_" + std::to_string(++n);
        return for_project(repo.root(), {{"op", "ingest_events"},
                                         {"transcript", lines::call(tid, "Bash", {{"command", "make"}}) + lines::result(tid)}});
      },
  };
  ASSERT_EQ(d.call(writes[0]()).value("ok", false), true);
  for (const auto& write : writes) {
    ASSERT_TRUE(base::remove_file(ignore));
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? .tamberlow/\n");
    const Json reply = d.call(write());
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
    EXPECT_EQ(base::read_file(ignore), "*\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
  }
  ASSERT_TRUE(base::atomic_write(ignore, ""));
  ASSERT_EQ(d.call(writes[0]()).value("ok", false), true);
  EXPECT_EQ(base::read_file(ignore), "");
}

// A project's requests read no file outside it: an edit of a file elsewhere
// (by its absolute path, by "..", or through a link in the project that
// leads out) leaves nothing of that file in the project's ledger, and a
// memory naming such a file gets no fingerprint of it.
TEST(MemoryFolder, NothingOutsideTheProjectIsRead) {
  tamberlow::testing::TempDir tmp;
  const std::string project = tmp.file("proj");
  const std::string edited = "        token = load_the_deploy_token_from_the_vault()\n";
  tmp.write("proj/src/app.py", "class InsideApp:\n    def start(self):\n" + edited);
  tmp.write("other/secret.py", "class OutsideSecret:\n    def leak(self):\n" + edited);
  fs::create_directory_symlink(tmp.file("other"), project + "/src/linked");
  DaemonChild d;
  ASSERT_TRUE(d.wait_listening()) << d.err();

  const std::vector<std::pair<std::string, std::string>> edits = {
      {"src/app.py", "start"},  // the project's own file: its symbol is found
      {tmp.file("other/secret.py"), ""},
      {"../other/secret.py", ""},
      {project + "/../other/secret.py", ""},
      {"src/linked/secret.py", ""},
      {project + "/src/linked/secret.py", ""},
  };
  std::string transcript;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const std::string tid = "toolu_e" + std::to_string(i);
    transcript += lines::call(tid, "Edit", {{"file_path", edits[i].first}, {"old_string", edited}, {"new_string", "x"}}) +
                  lines::result(tid);
  }
  const Json ingested = d.call(for_project(project, {{"op", "ingest_events"}, {"transcript", transcript}}));
  ASSERT_EQ(ingested, Json({{"ok", true}, {"events", static_cast<int>(edits.size())}})) << d.err();
  std::map<std::string, std::string> symbols;
  for (const std::string& line : base::split_lf(base::read_file(project + "/.tamberlow/memory/ledger.jsonl").value())) {
    if (line.empty()) continue;
    const Json ev = base::parse_json(line).value();
    symbols[ev["tid"].get<std::string>()] = ev.value("symbol", "");
  }
  for (std::size_t i = 0; i < edits.size(); ++i) {
    EXPECT_EQ(symbols["toolu_e" + std::to_string(i)], edits[i].second) << edits[i].first;
  }

  const Json stored = d.call(for_project(
      project, {{"op", "remember"},
                {"text", "The token loader is in src/app.py; the vault client in " + tmp.file("other/secret.py") +
                             " and src/linked/secret.py"}}));
  ASSERT_EQ(stored.value("ok", false), true) << stored.dump();
  const Json entry = d.call(for_project(project, {{"op", "get"}, {"id", stored["id"]}}));
  const Json& state = entry["entry"]["file_state"];
  ASSERT_EQ(state.size(), 1u) << entry.dump();
  EXPECT_TRUE(base::ends_with(state.begin().key(), "src/app.py")) << entry.dump();
}

// A symbolic link of another user's on the way to a project (the project
// exchanged for one that leads to another folder of the user's, or a folder
// above it), in a folder every user may write, is followed nowhere, and
// neither is the user's own link or root's there: every request naming the
// project that way is refused, naming the link, its owner and the step,
// said once in the daemon's log, and the folder it leads to gains nothing.
// The user's own links and root's in the user's own folder lead to the
// project as before. Tried with a daemon of another user's and with root's,
// whose own links are root's.
TEST(MemoryFolder, AnotherUsersLinkOnTheWayToAProjectIsNotFollowed) {
  if (const auto why = tamberlow::testing::cannot_run_as(kOtherUser)) GTEST_SKIP() << *why;
  constexpr uid_t kThirdUser = 1;  // neither root nor the daemon's user
  for (const uid_t user : {kOtherUser, uid_t{0}}) {
    SCOPED_TRACE("the daemon's user " + std::to_string(user));
    tamberlow::testing::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string home = tmp.file("home"), project = home + "/proj", other = home + "/other";
    const std::string shared = tmp.file("shared"), mine = home + "/links";
    for (const std::string& dir : {project, other, mine}) fs::create_directories(dir);
    ASSERT_NO_FATAL_FAILURE(chown_tree(home, user));
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    struct Link {
      std::string target;
      uid_t owner;
    };
    const std::map<std::string, Link> links = {
        {mine + "/mine", {project, user}},
        {mine + "/roots", {project, 0}},
        {mine + "/mine-home", {home, user}},
        {mine + "/mine-to-theirs", {shared + "/theirs", user}},
        {shared + "/theirs", {other, kThirdUser}},
        {shared + "/their-home", {home, kThirdUser}},
        {shared + "/mine", {project, user}},
        {shared + "/roots", {project, 0}},
    };
    for (const auto& [at, l] : links) {
      ASSERT_EQ(::symlink(l.target.c_str(), at.c_str()), 0);
      ASSERT_EQ(::lchown(at.c_str(), l.owner, l.owner), 0);
    }
    // A root, and the link its requests are refused at ("" for none).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {mine + "/mine", ""},
        {mine + "/roots", ""},
        {mine + "/mine-home/proj", ""},
        {shared + "/theirs", shared + "/theirs"},
        {shared + "/their-home/other", shared + "/their-home"},
        {mine + "/mine-to-theirs", shared + "/theirs"},
        {shared + "/mine", shared + "/mine"},
        {shared + "/roots", shared + "/roots"},
    };

    DaemonChild d(user == 0 ? DaemonOptions{} : daemon_as_user(user));
    ASSERT_TRUE(d.wait_listening()) << d.err();
    const auto call = [&](const Json& req) { return user == 0 ? d.call(req) : call_as_user(user, d, req); };
    std::vector<std::string> served, logged;
    for (const auto& [root, refused_at] : cases) {
      SCOPED_TRACE(root);
      const std::string fact = random_fact(static_cast<unsigned>(user * 10 + served.size() + logged.size()));
      const std::vector<Json> requests = {
          {{"op", "remember"}, {"text", fact}},
          {{"op", "list"}},
          {{"op", "ingest_events"},
           {"transcript", lines::call("toolu_" + root, "Bash", {{"command", "make"}}) + lines::result("toolu_" + root)}},
      };
      if (refused_at.empty()) {
        served.push_back(fact);
        for (const Json& req : requests) {
          const Json reply = call(for_project(root, req));
          EXPECT_FALSE(reply.contains("error") || reply.contains("test")) << reply.dump() << d.err();
        }
        continue;
      }
      const Link& l = links.at(refused_at);
      const std::string said =
          l.owner == user || l.owner == 0
              ? own_link_refusal(refused_at, l.owner == user ? "yours" : "root", l.target, shared, may_write_words(0777))
              : link_refusal(refused_at, called(l.owner), l.target, shared, may_write_words(0777));
      for (const Json& req : requests) EXPECT_EQ(call(for_project(root, req)), Json({{"error", said}})) << req.dump();
      logged.push_back("project " + root + " is refused: " + said + "\n");
    }
    const Json listed = call(for_project(project, {{"op", "list"}}));
    for (const std::string& fact : served) EXPECT_NE(listed.dump().find(fact), std::string::npos) << listed.dump();
    EXPECT_FALSE(fs::exists(other + "/.tamberlow"));
    EXPECT_FALSE(fs::exists(home + "/.tamberlow"));
    ASSERT_TRUE(d.wait_err(logged.back(), 60.0)) << d.err();
    const std::string log = d.err();
    for (const std::string& line : logged) EXPECT_EQ(count_of(log, line), 1u) << line << log;
  }
}

// Whether a link on the way to a project is followed depends on who could
// have put it or moved it there, whoever owns it: the folder holding it must
// be the daemon's user's, root's or the link's owner's, and no other user
// may write it (a team's folder of links to its members' checkouts) or it
// is sticky, where a link is followed only when it is root's (anyone could
// have taken its name there first, or moved it in, the folder owner's own
// links included).
// Any other link, the user's own and root's too, is refused, naming the
// folder and why, reads included: the prompt hook shows the memory through
// a link followed and nothing through one refused, and the daemon's log
// says each refusal once.
TEST(MemoryFolder, ALinkIsFollowedWhereNoOtherUserCouldHavePutIt) {
  if (const auto why = tamberlow::testing::cannot_run_as(kOtherUser)) GTEST_SKIP() << *why;
  constexpr uid_t kUser = kOtherUser, kRoot = 0, kAnother = 1, kThird = 2;
  const std::string& url = standin_models::server_url();
  tamberlow::testing::TempDir tmp;
  if (const auto why = tamberlow::testing::way_not_roots_alone(tmp.path())) GTEST_SKIP() << *why;
  DaemonChild d(daemon_as_user(kUser, real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}})));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  const std::string project = tmp.file("proj");
  ASSERT_NO_FATAL_FAILURE(make_others_project(tmp, project));
  const std::string fact = "The zorblax retry budget is configured in settings/zorblax.yaml under the retries key.";
  const std::string question = "Where is the zorblax retry budget configured?";
  const Json stored = call_as_user(kUser, d, for_project(project, {{"op", "remember"}, {"text", fact}}));
  ASSERT_TRUE(stored.contains("id")) << stored.dump() << d.err();
  const std::string shown = "[m:" + stored["id"].get<std::string>() + "]";
  // The daemon's first look-up only checks the model server's health.
  tamberlow::testing::wait_until(
      [&] {
        const Json r = call_as_user(kUser, d, for_project(project, {{"op", "retrieve"}, {"query", question}}));
        return r.value("error", "") != "models-offline";
      },
      180.0);

  std::vector<std::string> logged;
  for (const uid_t link_owner : {kUser, kRoot, kAnother}) {
    for (const uid_t folder_owner : std::set<uid_t>{kUser, kRoot, link_owner, kThird}) {
      for (const mode_t mode : {0755, 0775, 0777, 01777}) {
        const std::string folder = tmp.file(fmt::format("{}-in-{}-{:o}", link_owner, folder_owner, mode));
        const std::string link = folder + "/app";
        SCOPED_TRACE(link);
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), folder_owner, tamberlow::testing::kSharedGid), 0);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        ASSERT_EQ(::symlink(project.c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), link_owner, link_owner), 0);
        // Of the modes, 0755 lets no user but the owner write, and 01777 lets
        // no other user rename or remove the link, but anyone take its name
        // or move a link there.
        const bool vouching_owner = folder_owner == kUser || folder_owner == kRoot || folder_owner == link_owner;
        const bool followed = vouching_owner && (mode == 0755 || (mode == 01777 && link_owner == kRoot));
        const std::string why = !vouching_owner  ? "which " + called(folder_owner) + " owns"
                                : mode == 01777 ? sticky_words(called(folder_owner))
                                                : may_write_words(mode);
        const std::string refusal =
            followed ? ""
            : link_owner == kUser || link_owner == kRoot
                ? own_link_refusal(link, link_owner == kUser ? "yours" : "root", project, folder, why)
                : link_refusal(link, called(link_owner), project, folder, why);

        const Json listed = call_as_user(kUser, d, for_project(link, {{"op", "list"}}));
        if (followed) {
          EXPECT_NE(listed.dump().find(fact), std::string::npos) << listed.dump() << d.err();
        } else {
          EXPECT_EQ(listed, Json({{"error", refusal}}));
          logged.push_back(refusal_line(link, refusal));
        }
        const base::RunResult r = prompt_as(kOtherUser, d, link, question);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (followed) {
          EXPECT_NE(r.out.find(shown), std::string::npos) << "out: " << r.out << "\nerr: " << r.err;
        } else {
          EXPECT_EQ(r.out, "") << r.err;
        }
      }
    }
  }
  // The log is one stream: once its last line is read, so is every line.
  ASSERT_TRUE(d.wait_err(logged.back(), 60.0)) << d.err();
  const std::string log = d.err();
  for (const std::string& line : logged) EXPECT_EQ(count_of(log, line), 1u) << line << log;
}

// A co-user who may write a folder above the user's project, at any depth,
// renames the folder below it away and puts one of his own in its place,
// as far as that folder lets him, holding at the project's path either his
// own link to another project of the user's or the user's own shortcut to
// it, which the user kept in the share and the co-user moved there. Where
// he could, the project is refused wherever it is named (by its path, or
// through the user's own link to it), naming the link and the folder that
// let him, the prompt hook shows nothing, and the other project gains
// nothing; each refusal is said once in the log. The user's own link kept
// in a share that others may write is refused the same way. Where he could
// not (a folder of root's that no one else may write, or a sticky one), the
// project is served as it is, and so are the ways no other user could have
// laid: a team's folder of links made by its admin below a folder of
// root's, root's links below a folder of root's, the user's own links in
// his own folders, a co-user's link in his own folder that his own group
// may write. Another user's link directly in a sticky folder of root's is
// not, and neither is the user's own there, nor a co-user's in his own
// sticky folder: a co-user may have moved it in.
TEST(MemoryFolder, NoLinkACoUserCouldPutOrMoveLeadsAProjectElsewhere) {
  constexpr uid_t kUser = kOtherUser, kCoUser = 1, kAdmin = 2;
  for (const uid_t uid : {kUser, kCoUser}) {
    if (const auto why = tamberlow::testing::cannot_run_as(uid)) GTEST_SKIP() << *why;
  }
  tamberlow::testing::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  if (const auto why = tamberlow::testing::way_not_roots_alone(tmp.path())) GTEST_SKIP() << *why;
  const auto folder = &owned_folder;
  const auto link = &owned_link;
  const std::string home = tmp.file("home"), other = tmp.file("other"), checkouts = tmp.file("checkouts");
  for (const std::string& dir : {home, other, checkouts}) ASSERT_NO_FATAL_FAILURE(folder(dir, kUser, kUser, 0755));

  const std::string& url = standin_models::server_url();
  DaemonChild d(daemon_as_user(kUser, real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}})));
  ASSERT_TRUE(d.wait_listening()) << d.err();
  const auto call = [&](const std::string& root, Json req) {
    return call_as_user(kUser, d, for_project(root, std::move(req)));
  };
  const std::string fact = "The zorblax retry budget is configured in settings/zorblax.yaml under the retries key.";
  const std::string question = "Where is the zorblax retry budget configured?";
  const Json theirs =
      call(other, {{"op", "remember"}, {"text", "The zorblax retry budget of billing lives in billing/zorblax.toml."}});
  ASSERT_TRUE(theirs.contains("id")) << theirs.dump() << d.err();
  // The daemon's first look-up only checks the model server's health.
  tamberlow::testing::wait_until(
      [&] { return call(other, {{"op", "retrieve"}, {"query", question}}).value("error", "") != "models-offline"; },
      180.0);

  struct Case {
    std::string root;     // the project by its path
    std::string mine;     // the project through a link of the user's own
    std::string refused;  // what a request naming it is answered; "" when served
  };
  std::vector<Case> cases;
  // What the co-user puts at the project's path, when he can.
  enum class Put { kNothing, kHisLink, kUsersShortcut };
  const std::vector<std::pair<mode_t, gid_t>> aboves = {{0755, 0}, {0777, 0}, {02775, kCoUser}, {01777, 0}};
  for (const int depth : {0, 1, 2}) {
    for (const auto& [mode, group] : aboves) {
      // Only a folder that others may write and that is not sticky lets
      // him rename the user's folder in it, or the user's link.
      const bool could = mode == 0777 || mode == 02775;
      for (const Put put : {Put::kNothing, Put::kHisLink, Put::kUsersShortcut}) {
        const char* kind = put == Put::kNothing ? "" : put == Put::kHisLink ? "-swapped" : "-moved";
        const std::string shared = tmp.file(fmt::format("{}-below-{:o}{}", depth, mode, kind));
        SCOPED_TRACE(shared);
        ASSERT_NO_FATAL_FAILURE(folder(shared, 0, group, mode));
        std::string holder = shared;
        for (int level = 0; level < depth; ++level) {
          holder += level == 0 ? "/up" : "/mid";
          ASSERT_NO_FATAL_FAILURE(folder(holder, kUser, kUser, 0755));
        }
        const std::string project = holder + "/P";
        ASSERT_NO_FATAL_FAILURE(folder(project, kUser, kUser, 0755));
        // The user's shortcut, kept in the share: to the other project, or
        // (where nothing is moved) to a project of its own beside this
        // one, where it is served only as far as no one else may write the
        // share.
        const std::string shortcut = shared + "/vl";
        if (put != Put::kNothing) {
          ASSERT_NO_FATAL_FAILURE(link(other, shortcut, kUser));
        }
        if (put == Put::kNothing && depth == 0) {
          const std::string beside = shared + "/S";
          ASSERT_NO_FATAL_FAILURE(folder(beside, kUser, kUser, 0755));
          ASSERT_NO_FATAL_FAILURE(link(beside, shortcut, kUser));
          const std::string why = mode == 01777 ? sticky_words("root") : may_write_words(mode);
          cases.push_back(
              {shortcut, shortcut, could || mode == 01777 ? own_link_refusal(shortcut, "yours", beside, shared, why) : ""});
        }
        std::string refused;
        if (put != Put::kNothing) {
          const std::string first = depth == 0 ? "P" : "up";
          std::string script = fmt::format("cd '{}' && mv {} {}.old", shared, first, first);
          for (std::string made = shared; made != holder;) {
            made = holder.substr(0, holder.find('/', made.size() + 1));
            script += " && mkdir -m 755 '" + made + "'";
          }
          script += put == Put::kHisLink ? " && ln -s '" + other + "' '" + project + "'"
                                         : " && mv '" + shortcut + "' '" + project + "'";
          std::vector<std::string> argv = tamberlow::testing::as_user(kCoUser);
          argv.insert(argv.end(), {"/bin/sh", "-c", script});
          const base::RunResult r = base::run_capture(argv, std::chrono::minutes(1));
          ASSERT_EQ(r.exit_code == 0, could) << r.err;
          if (could && put == Put::kHisLink) {
            refused = link_refusal(project, called(kCoUser), other, holder,
                                   (depth == 0 ? "" : "below " + shared + ", ") + may_write_words(mode));
          } else if (could) {
            refused = own_link_refusal(project, "yours", other, holder,
                                       depth == 0 ? may_write_words(mode) : "which " + called(kCoUser) + " owns");
          }
        }
        const std::string mine = home + "/" + fs::path(shared).filename().string();
        ASSERT_NO_FATAL_FAILURE(link(project, mine, kUser));
        cases.push_back({project, mine, refused});
      }
    }
  }
  // The ways no other user could have laid, and those he could.
  for (const char* name : {"team", "roots", "mine", "sticky", "his-sticky", "his-group"}) {
    ASSERT_NO_FATAL_FAILURE(folder(checkouts + "/" + std::string(name), kUser, kUser, 0755));
  }
  ASSERT_NO_FATAL_FAILURE(folder(tmp.file("srv"), 0, 0, 0755));
  ASSERT_NO_FATAL_FAILURE(folder(tmp.file("srv/team"), kAdmin, kAdmin, 0755));
  ASSERT_NO_FATAL_FAILURE(link(checkouts + "/team", tmp.file("srv/team/app"), kAdmin));
  ASSERT_NO_FATAL_FAILURE(folder(tmp.file("homes"), 0, 0, 0755));
  ASSERT_NO_FATAL_FAILURE(link(checkouts, tmp.file("homes/ann"), 0));
  ASSERT_NO_FATAL_FAILURE(folder(tmp.file("sticky"), 0, 0, 01777));
  ASSERT_NO_FATAL_FAILURE(link(checkouts + "/sticky", tmp.file("sticky/mine"), kUser));
  ASSERT_NO_FATAL_FAILURE(folder(tmp.file("his-sticky"), kCoUser, kCoUser, 01777));
  ASSERT_NO_FATAL_FAILURE(link(checkouts + "/his-sticky", tmp.file("his-sticky/app"), kCoUser));
  for (const std::string& root : {tmp.file("srv/team/app"), tmp.file("homes/ann/roots")}) {
    cases.push_back({root, root, ""});
  }
  cases.push_back({tmp.file("his-sticky/app"), tmp.file("his-sticky/app"),
                   link_refusal(tmp.file("his-sticky/app"), called(kCoUser), checkouts + "/his-sticky",
                                tmp.file("his-sticky"), sticky_words(called(kCoUser)))});
  cases.push_back({tmp.file("sticky/mine"), tmp.file("sticky/mine"),
                   own_link_refusal(tmp.file("sticky/mine"), "yours", checkouts + "/sticky", tmp.file("sticky"),
                                    sticky_words("root"))});
  if (const std::optional<gid_t> his = tamberlow::testing::group_of_its_own(kCoUser)) {
    ASSERT_NO_FATAL_FAILURE(folder(tmp.file("his-group"), kCoUser, *his, 0775));
    ASSERT_NO_FATAL_FAILURE(link(checkouts + "/his-group", tmp.file("his-group/app"), kCoUser));
    cases.push_back({tmp.file("his-group/app"), tmp.file("his-group/app"), ""});
  }
  // His link squatting a name in a sticky folder of root's, and the user's
  // own link in his folder that every user may write.
  ASSERT_NO_FATAL_FAILURE(link(other, tmp.file("sticky/app"), kCoUser));
  cases.push_back({tmp.file("sticky/app"), tmp.file("sticky/app"),
                   link_refusal(tmp.file("sticky/app"), called(kCoUser), other, tmp.file("sticky"),
                                sticky_words("root"))});
  ASSERT_NO_FATAL_FAILURE(folder(tmp.file("open"), 0, 0, 0777));
  ASSERT_NO_FATAL_FAILURE(folder(tmp.file("open/co"), kCoUser, kCoUser, 0777));
  ASSERT_NO_FATAL_FAILURE(link(checkouts + "/mine", tmp.file("open/co/mine"), kUser));
  cases.push_back({tmp.file("open/co/mine"), tmp.file("open/co/mine"),
                   own_link_refusal(tmp.file("open/co/mine"), "yours", checkouts + "/mine", tmp.file("open/co"),
                                    "which " + called(kCoUser) + " owns")});

  std::vector<std::string> logged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    const Json stored = call(c.root, {{"op", "remember"}, {"text", fact}});
    const Json listed = call(c.mine, {{"op", "list"}});
    const base::RunResult hook = prompt_as(kOtherUser, d, c.mine, question);
    EXPECT_EQ(hook.exit_code, 0) << hook.err;
    if (c.refused.empty()) {
      ASSERT_TRUE(stored.contains("id")) << stored.dump() << d.err();
      const std::string id = stored["id"].get<std::string>();
      EXPECT_NE(listed.dump().find(id), std::string::npos) << listed.dump();
      EXPECT_NE(hook.out.find("[m:" + id + "]"), std::string::npos) << "out: " << hook.out << "\nerr: " << hook.err;
    } else {
      EXPECT_EQ(stored, Json({{"error", c.refused}}));
      EXPECT_EQ(listed, Json({{"error", c.refused}}));
      EXPECT_EQ(hook.out, "") << hook.err;
      logged.push_back(refusal_line(c.root, c.refused));
      logged.push_back(refusal_line(c.mine, c.refused));
    }
    EXPECT_EQ(hook.out.find(theirs["id"].get<std::string>()), std::string::npos) << hook.out;
  }
  const Json listed = call(other, {{"op", "list"}});
  EXPECT_NE(listed.dump().find(theirs["id"].get<std::string>()), std::string::npos) << listed.dump();
  EXPECT_EQ(listed.dump().find(fact), std::string::npos) << listed.dump();
  ASSERT_FALSE(logged.empty());
  ASSERT_TRUE(d.wait_err(logged.back(), 60.0)) << d.err();
  const std::string log = d.err();
  for (const std::string& line : logged) EXPECT_EQ(count_of(log, line), 1u) << line << log;
}

// The words that run a command in a mount namespace of its own where the
// password database holds the lines `accounts` and the group database the
// lines `groups` besides the machine's own; empty when this machine allows
// none.
std::vector<std::string> with_accounts(const tamberlow::testing::TempDir& tmp, const std::vector<std::string>& accounts,
                                       const std::vector<std::string>& groups) {
  std::vector<std::string> words = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                    "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && shift 2 && "
                                    "exec \"$@\"",
                                    "accounts"};
  std::string added;
  for (const auto& [name, lines] : {std::pair{"passwd", &accounts}, std::pair{"group", &groups}}) {
    const std::string copy = tmp.file(name);
    std::ofstream out(copy);
    out << std::ifstream(std::string("/etc/") + name).rdbuf();
    for (const std::string& line : *lines) out << line << "\n";
    out.close();
    if (!out || ::chmod(copy.c_str(), 0644) != 0) return {};
    words.push_back(copy);
    for (const std::string& line : *lines) added += line + "\n";
  }
  std::vector<std::string> probe = words;
  probe.insert(probe.end(), {"cat", "/etc/passwd", "/etc/group"});
  const base::RunResult r = base::run_capture(probe, std::chrono::seconds(20));
  std::istringstream wanted(added);
  for (std::string line; std::getline(wanted, line);) {
    if (r.exit_code != 0 || r.out.find(line + "\n") == std::string::npos) return {};
  }
  return words;
}

// A way to a project as a user names it, and what a request naming it is
// answered ("" when served).
struct Way {
  std::string root;
  std::string refused;
};

// Tries each of `ways` through the daemon `d` of user `user` (its model
// server found first): a remember and a listing naming the project that
// way, and the real prompt hook run as the user there. A way served keeps
// and lists the fact; a refused one answers both with its refusal, said
// once in the log, and the hook prints nothing. No way shows the secret
// remembered first in the project `decoy`, where the shortcuts a co-user
// moves lead, and the decoy gains nothing.
void expect_ways(DaemonChild& d, uid_t user, const std::string& decoy, const std::vector<Way>& ways) {
  const auto call = [&](const std::string& root, Json req) {
    return call_as_user(user, d, for_project(root, std::move(req)));
  };
  const Json secret = call(decoy, {{"op", "remember"}, {"text", "The zorblax vault key of billing is kept offline."}});
  ASSERT_TRUE(secret.contains("id")) << secret.dump() << d.err();
  const std::string fact = "The zorblax retry budget is configured in settings/zorblax.yaml under the retries key.";
  const std::string question = "Where is the zorblax vault key of billing kept?";
  tamberlow::testing::wait_until(
      [&] { return call(decoy, {{"op", "retrieve"}, {"query", question}}).value("error", "") != "models-offline"; },
      180.0);
  std::vector<std::string> logged;
  for (const Way& w : ways) {
    SCOPED_TRACE(w.root);
    const Json stored = call(w.root, {{"op", "remember"}, {"text", fact}});
    const Json listed = call(w.root, {{"op", "list"}});
    const base::RunResult r = prompt_as(user, d, w.root, question);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find(secret["id"].get<std::string>()), std::string::npos) << r.out;
    if (w.refused.empty()) {
      ASSERT_TRUE(stored.contains("id")) << stored.dump() << d.err();
      EXPECT_NE(listed.dump().find(stored["id"].get<std::string>()), std::string::npos) << listed.dump();
    } else {
      EXPECT_EQ(stored, Json({{"error", w.refused}}));
      EXPECT_EQ(listed, Json({{"error", w.refused}}));
      EXPECT_EQ(r.out, "") << r.err;
      logged.push_back(refusal_line(w.root, w.refused));
    }
  }
  const Json listed = call(decoy, {{"op", "list"}});
  EXPECT_NE(listed.dump().find(secret["id"].get<std::string>()), std::string::npos) << listed.dump();
  EXPECT_EQ(listed.dump().find(fact), std::string::npos) << listed.dump();
  ASSERT_FALSE(logged.empty());
  ASSERT_TRUE(d.wait_err(logged.back(), 60.0)) << d.err();
  const std::string log = d.err();
  for (const std::string& line : logged) EXPECT_EQ(count_of(log, line), 1u) << line << log;
}

// The daemon of user `user` with the stand-in model server, run under
// `under` (with_accounts).
std::unique_ptr<DaemonChild> share_daemon(uid_t user, const std::vector<std::string>& under) {
  const std::string& url = standin_models::server_url();
  DaemonOptions opts = daemon_as_user(user, real_daemon({{"TAMBERLOW_EMBED_URL", url}, {"TAMBERLOW_RERANK_URL", url}}));
  opts.under.insert(opts.under.begin(), under.begin(), under.end());
  return std::make_unique<DaemonChild>(opts);
}

// Runs `script` as user `uid` of group `gid` and the supplementary groups
// `groups` alone (as a login that the group database gave them).
base::RunResult script_as(uid_t uid, gid_t gid, const std::string& script, const std::vector<gid_t>& groups = {}) {
  std::string supplementary;
  for (const gid_t g : groups) supplementary += (supplementary.empty() ? "--groups=" : ",") + std::to_string(g);
  if (supplementary.empty()) supplementary = "--clear-groups";
  return base::run_capture({"/usr/bin/setpriv", fmt::format("--reuid={}", uid), fmt::format("--regid={}", gid),
                            supplementary, "--", "/bin/sh", "-c", script},
                           std::chrono::minutes(1));
}

// A shared folder's corners, tried by co-users on a machine of user-private
// groups. A co-user whose primary group is the user's own group (made with
// `useradd -g`), listed in no group's members, may write the user's
// folders that umask 002 made group-writable: there the user's own link he
// moved to the project's path is refused. A co-user moves the user's link
// into a sticky folder of root's from a share he may write: refused too,
// where no one but the folder's owner, the link's and root may write in it
// is not so, and neither is the user's own sticky folder that every user
// may write, where he moves it in as well: there only root's links are
// followed. Beside them what worked still works: a team folder of its
// admin's links under umask 002, with or without a colleague's read-only
// access control list entry (its mask then lets write), root's link in the
// user's own sticky folder, and a sticky folder only root and the user may
// write (by an entry of its list). A folder whose list lets the colleague
// write is refused. Where refused, every request naming the project that
// way is answered with the link, its owner, the folder and why, said once
// in the log, the prompt hook shows nothing and the other project gains
// nothing.
TEST(MemoryFolder, AShareHasNoCornerForACoUser) {
  constexpr uid_t kUser = 1, kColleague = 2, kAdmin = 3, kBob = 60001;
  for (const uid_t uid : {kUser, kColleague}) {
    if (const auto why = tamberlow::testing::cannot_run_as(uid)) GTEST_SKIP() << *why;
  }
  const std::optional<gid_t> users_group = tamberlow::testing::group_of_its_own(kUser);
  const std::optional<gid_t> admins_group = tamberlow::testing::group_of_its_own(kAdmin);
  if (!users_group || !admins_group) GTEST_SKIP() << "users " << kUser << " and " << kAdmin << " need groups of their own";
  if (::access("/usr/bin/setfacl", X_OK) != 0) FAIL() << "setfacl is not installed: run scripts/install-deps";
  tamberlow::testing::TempDir tmp, etc;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  if (const auto why = tamberlow::testing::way_not_roots_alone(tmp.path())) GTEST_SKIP() << *why;
  const std::vector<std::string> under = with_accounts(
      etc, {fmt::format("tamberlow-bob:x:{}:{}::/nonexistent:/usr/sbin/nologin", kBob, *users_group)}, {});
  if (under.empty()) GTEST_SKIP() << "this machine allows no mount namespace to add an account in";

  const auto folder = &owned_folder;
  const auto link = &owned_link;
  const auto setfacl = [](const std::string& entry, const std::string& path) {
    const base::RunResult r = base::run_capture({"/usr/bin/setfacl", "-m", entry, path}, std::chrono::minutes(1));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };

  const std::unique_ptr<DaemonChild> d = share_daemon(kUser, under);
  ASSERT_TRUE(d->wait_listening()) << d->err();
  const std::string decoy = tmp.file("decoy"), share = tmp.file("share");
  ASSERT_NO_FATAL_FAILURE(folder(decoy, kUser, *users_group, 0755));
  ASSERT_NO_FATAL_FAILURE(folder(share, 0, 0, 0777));

  std::vector<Way> cases;
  const auto project = [&](const std::string& name) {
    const std::string p = tmp.file("projects/" + name);
    EXPECT_NO_FATAL_FAILURE(folder(p, kUser, *users_group, 0755));
    return p;
  };
  ASSERT_NO_FATAL_FAILURE(folder(tmp.file("projects"), kUser, *users_group, 0755));

  // The user's folder that umask 002 made group-writable: bob, of the
  // user's group by his account alone, renames the project away and moves
  // the user's shortcut to the decoy, kept there, to its path.
  const std::string mine = tmp.file("mine");
  ASSERT_NO_FATAL_FAILURE(folder(mine, kUser, *users_group, 0775));
  ASSERT_NO_FATAL_FAILURE(folder(mine + "/app", kUser, *users_group, 0775));
  ASSERT_NO_FATAL_FAILURE(link(decoy, mine + "/vl", kUser));
  base::RunResult moved = script_as(kBob, *users_group, fmt::format("cd '{}' && mv app app.old && mv vl app", mine));
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  cases.push_back({mine + "/app", own_link_refusal(mine + "/app", "yours", decoy, mine, may_write_words(0775))});

  // The colleague moves the user's shortcut from a share he may write into
  // a sticky folder of root's, at the name the user opens.
  const std::string sticky = tmp.file("sticky");
  ASSERT_NO_FATAL_FAILURE(folder(sticky, 0, 0, 01777));
  ASSERT_NO_FATAL_FAILURE(link(decoy, share + "/vl", kUser));
  moved = script_as(kColleague, kColleague, fmt::format("mv '{}/vl' '{}/app'", share, sticky));
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  cases.push_back({sticky + "/app", own_link_refusal(sticky + "/app", "yours", decoy, sticky, sticky_words("root"))});

  // A team folder of its admin's links, group-writable by umask 002: as it
  // is, with a colleague's entry that reads, and with one that writes.
  for (const char* acl : {"", "rx", "rwx"}) {
    const std::string team = tmp.file(fmt::format("team-{}", acl));
    ASSERT_NO_FATAL_FAILURE(folder(team, kAdmin, *admins_group, 0775));
    if (*acl != '\0') {
      ASSERT_NO_FATAL_FAILURE(setfacl(fmt::format("u:{}:{}", kColleague, acl), team));
    }
    ASSERT_NO_FATAL_FAILURE(link(project(fmt::format("team-{}", acl)), team + "/app", kAdmin));
    cases.push_back({team + "/app", std::string(acl) == "rwx"
                                        ? link_refusal(team + "/app", called(kAdmin), tmp.file("projects/team-rwx"),
                                                       team, may_write_words(0775))
                                        : ""});
  }
  // The user's own sticky folder that every user may write: the colleague
  // moves the user's shortcut in from the share, at the name the user
  // opens, and there the user's own links are refused however they came;
  // root's link there is followed.
  const std::string own_sticky = tmp.file("own-sticky"), drop = tmp.file("drop");
  ASSERT_NO_FATAL_FAILURE(folder(own_sticky, kUser, *users_group, 01777));
  ASSERT_NO_FATAL_FAILURE(link(decoy, share + "/vl2", kUser));
  moved = script_as(kColleague, kColleague, fmt::format("mv '{}/vl2' '{}/app'", share, own_sticky));
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  ASSERT_NO_FATAL_FAILURE(link(project("own-sticky"), own_sticky + "/mine", kUser));
  ASSERT_NO_FATAL_FAILURE(link(project("own-sticky-roots"), own_sticky + "/roots", 0));
  for (const auto& [name, target] : {std::pair{"app", decoy}, std::pair{"mine", tmp.file("projects/own-sticky")}}) {
    const std::string at = own_sticky + "/" + name;
    cases.push_back({at, own_link_refusal(at, "yours", target, own_sticky, sticky_words(called(kUser)))});
  }
  // A sticky folder of root's that only the user may write besides, by an
  // entry of its list.
  ASSERT_NO_FATAL_FAILURE(folder(drop, 0, 0, 01750));
  ASSERT_NO_FATAL_FAILURE(setfacl(fmt::format("u:{}:rwx", kUser), drop));
  ASSERT_NO_FATAL_FAILURE(link(project("drop"), drop + "/app", kUser));
  for (const std::string& root : {own_sticky + "/roots", drop + "/app"}) cases.push_back({root, ""});

  expect_ways(*d, kUser, decoy, cases);
}

// A second group of the number of the user's own group (`groupadd -o -g`,
// an admin's mistake or a legacy directory's) that lists a colleague makes
// the kernel count him a member of the user's group, though the group the
// number finds first lists no one: he may write the user's folders that
// umask 002 made group-writable, and there the user's own link he moved to
// the project's path is refused as in any folder others may write. A second
// group of the admin's number that lists the admin alone, and another that
// lists no one, leave the admin's team folder of links under umask 002 his
// own: served.
TEST(MemoryFolder, AGroupSharingTheUsersNumberSharesHisFolders) {
  constexpr uid_t kUser = 1, kColleague = 2, kAdmin = 3;
  for (const uid_t uid : {kUser, kColleague}) {
    if (const auto why = tamberlow::testing::cannot_run_as(uid)) GTEST_SKIP() << *why;
  }
  const std::optional<gid_t> users_group = tamberlow::testing::group_of_its_own(kUser);
  const std::optional<gid_t> admins_group = tamberlow::testing::group_of_its_own(kAdmin);
  if (!users_group || !admins_group) GTEST_SKIP() << "users " << kUser << " and " << kAdmin << " need groups of their own";
  tamberlow::testing::TempDir tmp, etc;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  if (const auto why = tamberlow::testing::way_not_roots_alone(tmp.path())) GTEST_SKIP() << *why;
  const std::vector<std::string> under =
      with_accounts(etc, {},
                    {fmt::format("tamberlow-legacy:x:{}:{}", *users_group, tamberlow::testing::user_name(kColleague)),
                     fmt::format("tamberlow-staff:x:{}:{}", *admins_group, tamberlow::testing::user_name(kAdmin)),
                     fmt::format("tamberlow-empty:x:{}:", *admins_group)});
  if (under.empty()) GTEST_SKIP() << "this machine allows no mount namespace to add a group in";

  const std::unique_ptr<DaemonChild> d = share_daemon(kUser, under);
  ASSERT_TRUE(d->wait_listening()) << d->err();
  const std::string decoy = tmp.file("decoy"), mine = tmp.file("mine"), team = tmp.file("team");
  const std::string project = tmp.file("project");
  ASSERT_NO_FATAL_FAILURE(owned_folder(decoy, kUser, *users_group, 0755));
  ASSERT_NO_FATAL_FAILURE(owned_folder(project, kUser, *users_group, 0755));
  // The colleague, given the user's group at his login by the second
  // group's listing, renames the project away and moves the user's
  // shortcut to the decoy, kept there, to its path.
  ASSERT_NO_FATAL_FAILURE(owned_folder(mine, kUser, *users_group, 0775));
  ASSERT_NO_FATAL_FAILURE(owned_folder(mine + "/app", kUser, *users_group, 0775));
  ASSERT_NO_FATAL_FAILURE(owned_link(decoy, mine + "/vl", kUser));
  const base::RunResult moved =
      script_as(kColleague, kColleague, fmt::format("cd '{}' && mv app app.old && mv vl app", mine), {*users_group});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  ASSERT_NO_FATAL_FAILURE(owned_folder(team, kAdmin, *admins_group, 0775));
  ASSERT_NO_FATAL_FAILURE(owned_link(project, team + "/app", kAdmin));

  expect_ways(*d, kUser, decoy,
              {{mine + "/app", own_link_refusal(mine + "/app", "yours", decoy, mine, may_write_words(0775))},
               {team + "/app", ""}});
}

// Two users of one team work in one checkout (group-writable, setgid): the
// first to remember makes the project's memory folder his own. The other's
// remember, search, listing and prompt hook are refused with words that
// name whose memory it is and what is possible without harm, never to move
// it away (moving it is allowed in a folder both may write, and would take
// the first user's memories from him), in each reply, once in the daemon's
// log and in the hooks' log; the first user's memory keeps working. A file
// of the first user's in the other's own memory folder of his own project
// (given away by a `sudo chown`) is given back by `sudo chown -R`, never
// moved away.
TEST(MemoryFolder, AColleaguesMemoryInASharedCheckoutIsNeverToBeMovedAway) {
  constexpr uid_t kAnn = 1, kBob = 2;
  for (const uid_t uid : {kAnn, kBob}) {
    if (const auto why = tamberlow::testing::cannot_run_as(uid)) GTEST_SKIP() << *why;
  }
  tamberlow::testing::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string app = tmp.file("app"), own = tmp.file("own");
  ASSERT_NO_FATAL_FAILURE(owned_folder(app, kAnn, tamberlow::testing::kSharedGid, 02775));
  ASSERT_NO_FATAL_FAILURE(owned_folder(own, kBob, kBob, 0755));
  const std::unique_ptr<DaemonChild> ann = share_daemon(kAnn, {}), bob = share_daemon(kBob, {});
  ASSERT_TRUE(ann->wait_listening()) << ann->err();
  ASSERT_TRUE(bob->wait_listening()) << bob->err();
  const std::string fact = "The zorblax retry budget is configured in settings/zorblax.yaml under the retries key.";
  const Json stored = call_as_user(kAnn, *ann, for_project(app, {{"op", "remember"}, {"text", fact}}));
  ASSERT_TRUE(stored.contains("id")) << stored.dump() << ann->err();

  const std::string words = app + "/.tamberlow is " + called(kAnn) +
                            "'s memory of this project; a daemon uses only memory folders of its own user: work in a "
                            "checkout of your own, or ask " + called(kAnn);
  for (const Json& req : {Json{{"op", "remember"}, {"text", fact}}, Json{{"op", "search"}, {"query", "zorblax"}},
                          Json{{"op", "list"}}}) {
    EXPECT_EQ(call_as_user(kBob, *bob, for_project(app, req)), Json({{"error", words}})) << req.dump();
  }
  const base::RunResult hook = prompt_as(kBob, *bob, app, "Where is the zorblax retry budget configured?");
  EXPECT_EQ(hook.exit_code, 0) << hook.err;
  EXPECT_EQ(hook.out, "") << hook.err;
  const std::string hooks_log = base::read_file(bob->data_root() + "/hooks.log").value_or("");
  EXPECT_NE(hooks_log.find("the memory daemon answered " + words), std::string::npos) << hooks_log;
  ASSERT_TRUE(bob->wait_err(refusal_line(app, words), 60.0)) << bob->err();
  EXPECT_EQ(bob->err().find("move it away"), std::string::npos) << bob->err();

  const Json listed = call_as_user(kAnn, *ann, for_project(app, {{"op", "list"}}));
  EXPECT_NE(listed.dump().find(stored["id"].get<std::string>()), std::string::npos) << listed.dump();

  // Bob's own project, a file of which root gave to ann.
  ASSERT_TRUE(call_as_user(kBob, *bob, for_project(own, {{"op", "remember"}, {"text", fact}})).contains("id"));
  const std::string entries = own + "/.tamberlow/memory/memory.jsonl";
  ASSERT_EQ(::lchown(entries.c_str(), kAnn, kAnn), 0);
  const std::string given_back = entries + " is owned by " + called(kAnn) + "; run `sudo chown -R " +
                                 tamberlow::testing::user_name(kBob) + " " + own +
                                 "/.tamberlow` to use this project's memory again";
  EXPECT_EQ(call_as_user(kBob, *bob, for_project(own, {{"op", "list"}})), Json({{"error", given_back}}));
  ASSERT_TRUE(bob->wait_err(refusal_line(own, given_back), 60.0)) << bob->err();
  const std::string log = bob->err();
  for (const std::string& line : {refusal_line(app, words), refusal_line(own, given_back)}) {
    EXPECT_EQ(count_of(log, line), 1u) << line << log;
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
