// Every failed write through the router in process says why, naming the
// file at fault and the cause: a ".lock" made a pipe or a link after the
// request's check at the door, a core block whose rename fails, and a
// project exchanged for a co-user's link as the request began.
#include "engine/base/files.h"
#include "engine/base/held_folder.h"
#include "engine/base/state_folder.h"
#include "engine/hooks/recall_daemon/daemon/router.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

using RefusalWordsTest = OfflineStoreTest;

// What a seam does, once, and where.
std::string g_seam_at;
std::function<void()> g_seam_does;

void run_seam_at(const std::string& path) {
  if (g_seam_does && path == g_seam_at) std::exchange(g_seam_does, nullptr)();
}

// Exchanges the entries at `a` and `b` (renameat2 RENAME_EXCHANGE).
int swap_entries(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

// The reply, or {"error": <what>} for a failure it threw, as the
// connection handler answers it.
Json answer(MemoryEngine& engine, const Json& req) {
  try {
    return route(engine, req);
  } catch (const std::exception& e) {
    return Json{{"error", e.what()}};
  }
}

// The memory folder's ".lock" becomes a pipe or a link once the request's
// check at the door has listed the folder: the write that meets it later
// is refused in the check's words, which name the lock file, never as a
// folder that "cannot be created".
TEST_F(RefusalWordsTest, ALockFileSwappedAfterTheCheckIsNamedByEveryWrite) {
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> swaps = {
      {" is not a regular file", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {" is a symbolic link", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); }},
  };
  const std::string id = add("The deploy runs from the ops host");
  const std::vector<Json> writes = {
      {{"op", "remember"}, {"text", "The staging host is rebuilt nightly"}},
      {{"op", "pin"}, {"id", id}},
      {{"op", "erase"}, {"id", id}},
      {{"op", "consolidate"}},
      {{"op", "edit_core"}, {"text", "The core of the project"}},
  };
  const std::string lock_file = mem_dir() + "/.lock";
  for (const auto& [what, swap] : swaps) {
    for (const Json& write : writes) {
      SCOPED_TRACE(what + " " + write.dump());
      std::filesystem::remove(lock_file);
      g_seam_at = mem_dir();
      g_seam_does = [&, swap = swap] { swap(lock_file); };
      base::set_listed_seam_for_testing(run_seam_at);
      Json req = write;
      req["root"] = root();
      req["ws"] = "w1";
      const Json reply = answer(engine, req);
      base::set_listed_seam_for_testing(nullptr);
      EXPECT_FALSE(g_seam_does) << "the seam never ran";
      EXPECT_EQ(reply.value("error", ""), lock_file + what + "; move it away to use this project's memory again")
          << reply.dump();
      EXPECT_NE(reply.value("ok", false), true) << reply.dump();
    }
  }
}

// A core block whose rename fails (a folder put in its place meanwhile)
// answers "ok": false with the file, the cause and a step, not a bare
// false.
TEST_F(RefusalWordsTest, ACoreBlockThatCannotBeWrittenSaysWhy) {
  ASSERT_TRUE(base::make_dirs(mem_dir()));
  const std::string core = mem_dir() + "/core.md";
  static std::string s_core;
  s_core = core;
  base::set_commit_seam_for_testing([](const std::string& path, bool renamed) {
    if (!renamed && path == s_core) {
      ASSERT_TRUE(base::make_dirs(s_core + "/in-the-way"));
    }
  });
  const Json reply = answer(engine, {{"op", "edit_core"}, {"root", root()}, {"ws", "w1"}, {"text", "new core"}});
  base::set_commit_seam_for_testing(nullptr);
  EXPECT_EQ(reply, Json({{"ok", false},
                         {"error", "cannot write " + core +
                                       ": Is a directory; the core block is as it was \u2014 mend the cause, then "
                                       "write the core block again"}}));
}

// The project exchanged for a link of another user's (to another folder of
// the user's) as the request first resolves its root, and put back by the
// time of its check at the door: the request is answered as one that met
// the link at the check is, naming the link, and writes nothing. Going on
// with the root unheld, each later step would reach by its path whatever
// is there then, and a write that met the link again would fail on a file
// the folder the link leads to lacks.
TEST_F(RefusalWordsTest, AProjectExchangedForAnotherUsersLinkAsTheRequestBeginsIsRefusedNamingTheLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link of another user's is made by root";
  constexpr uid_t kAnother = 1;
  tamberlow::testing::TempDir other;
  // A folder every user may write holds the project: that user may have
  // put the link there.
  tamberlow::testing::TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 0777), 0);
  static std::string s_root, s_link;
  static int s_walks = 0;
  s_root = shared.file("proj");
  s_link = s_root + ".theirs";
  ASSERT_TRUE(base::make_dirs(s_root));
  ASSERT_EQ(::symlink(other.path().c_str(), s_link.c_str()), 0);
  ASSERT_EQ(::lchown(s_link.c_str(), kAnother, kAnother), 0);
  const std::string id =
      add("The deploy runs from the ops host", Json::object(), entry_vault::project_memory_dir(s_root));
  const std::string refusal =
      s_root + " is a symbolic link of " + base::user_called(kAnother) + ", another user, leading to " + other.path() +
      ", in " + shared.path() +
      ", which users other than its owner may write (its mode is 777); a project is reached only through links of "
      "yours or root's, or of another user where no one but you, root and that user could have put the link or a "
      "folder on its way: open the project by a path without that link, or replace it with a link of your own";
  const std::vector<Json> requests = {
      {{"op", "edit_core"}, {"text", "The core of the project"}},
      {{"op", "remember"}, {"text", "The staging host is rebuilt nightly"}},
      {{"op", "erase"}, {"id", id}},
      {{"op", "list"}},
  };
  const auto tree = tamberlow::testing::tree_of(s_root);
  for (const Json& request : requests) {
    SCOPED_TRACE(request.dump());
    s_walks = 0;
    // The link at the first walk to the root, the folder again from the
    // second on.
    base::set_walk_seam_for_testing([](const std::string& dir) {
      if (dir == s_root && ++s_walks <= 2) {
        ASSERT_EQ(swap_entries(s_root, s_link), 0);
      }
    });
    Json req = request;
    req["root"] = s_root;
    req["ws"] = "w1";
    const Json reply = answer(engine, req);
    base::set_walk_seam_for_testing(nullptr);
    ASSERT_GE(s_walks, 1) << "the root was never walked to";
    if (s_walks == 1) {
      ASSERT_EQ(swap_entries(s_root, s_link), 0);
    }
    // A write whose reply says "ok" says false beside it.
    const bool says_ok = request["op"] == "erase" || request["op"] == "edit_core";
    EXPECT_EQ(reply, says_ok ? Json({{"ok", false}, {"error", refusal}}) : Json({{"error", refusal}}));
  }
  EXPECT_EQ(tamberlow::testing::tree_of(s_root), tree);
  EXPECT_TRUE(std::filesystem::is_empty(other.path()));
  EXPECT_EQ(::unlink(s_link.c_str()), 0);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
