// Every failed write through the router in process says why, naming the
// file at fault and the cause: a ".lock" made a pipe or a link after the
// request's check at the door, and a core block whose rename fails.
#include "engine/base/files.h"
#include "engine/base/state_folder.h"
#include "engine/hooks/recall_daemon/daemon/router.h"
#include "engine/hooks/recall_daemon/test_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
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
// answers "ok": false with the file and the cause, not a bare false.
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
                         {"error", "cannot write " + core + ": Is a directory; the core block is as it was"}}));
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
