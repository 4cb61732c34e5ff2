#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_code_stamps/code_stamps.h"
#include "engine/hooks/_code_stamps/test_support.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tamberlow::code_stamps {
namespace {

using testing::GitRepo;
using testing::TempDir;

// One project in a real repository, with its memory directory inside.
class Anchors : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("src/app.py", "print('app')\n");
    repo.write("scripts/run.sh", "echo run\n");
    repo.write(".gitignore", ".tamberlow/\n");
    repo.commit("start");
    mem_dir = repo.root() + "/.tamberlow/memory";
    jp = store::jsonl_path(mem_dir);
  }

  std::string fp(const std::string& rel) { return *hash_file(repo.root() + "/" + rel); }
  std::string head() { return base::strip(repo.git({"rev-parse", "--short", "HEAD"})); }

  Json stored(const std::string& id) { return test::stored(jp, id); }

  GitRepo repo;
  std::string mem_dir, jp;
};

TEST_F(Anchors, AnchorStampsFilesStateAndCommit) {
  Json e = {{"id", "e1"},
            {"text", "Run " + repo.root() + "/scripts/run.sh before editing src/app.py"},
            {"detail", "see ./src/app.py and docs/missing.md"},
            {"command", "bash scripts/run.sh"},
            {"provenance", {{"source", "chat"}}}};
  anchor_files(e, mem_dir);
  EXPECT_EQ(e["files"], Json({"./scripts/run.sh", "src/app.py", "docs/missing.md", "scripts/run.sh"}));
  EXPECT_EQ(e["file_state"].dump(), Json({{"./scripts/run.sh", fp("scripts/run.sh")},
                                          {"src/app.py", fp("src/app.py")},
                                          {"scripts/run.sh", fp("scripts/run.sh")}})
                                        .dump());
  EXPECT_EQ(e["provenance"].dump(), Json({{"source", "chat"}, {"commit", head()}}).dump());

  // Anchoring again replaces `files`; a provenance of null is made a record.
  e["text"] = "only src/app.py now";
  e.erase("detail");
  e.erase("command");
  e["provenance"] = nullptr;
  anchor_files(e, mem_dir);
  EXPECT_EQ(e["files"], Json({"src/app.py"}));
  EXPECT_EQ(e["provenance"], Json({{"commit", head()}}));
}

TEST_F(Anchors, WhatAnchoringLeavesAlone) {
  const Json before = {{"id", "e2"},
                       {"text", "no file named here"},
                       {"files", {"old.py"}},
                       {"file_state", {{"old.py", "0123456789ab"}}},
                       {"provenance", {{"commit", "abc1234"}}}};
  Json e = before;
  anchor_files(e, mem_dir);
  EXPECT_EQ(e, before);

  // None of the files exists: no file state, but still the commit.
  e = {{"id", "e3"}, {"text", "gone/a.py and gone/b.py"}};
  anchor_files(e, mem_dir);
  EXPECT_EQ(e["files"], Json({"gone/a.py", "gone/b.py"}));
  EXPECT_FALSE(e.contains("file_state"));
  EXPECT_EQ(e["provenance"]["commit"], head());

  // A memory directory under no project: files only.
  TempDir elsewhere;
  e = {{"id", "e4"}, {"text", "edit src/app.py"}};
  anchor_files(e, elsewhere.path() + "/memory");
  EXPECT_EQ(e, Json({{"id", "e4"}, {"text", "edit src/app.py"}, {"files", {"src/app.py"}}}));

  // Odd values stop anchoring without an error, keeping what was set.
  e = {{"id", "e5"}, {"text", "src/app.py"}, {"detail", 42}};
  anchor_files(e, mem_dir);
  EXPECT_FALSE(e.contains("files"));
  e = {{"id", "e6"}, {"text", "src/app.py"}, {"provenance", "chat"}};
  anchor_files(e, mem_dir);
  EXPECT_EQ(e["files"], Json({"src/app.py"}));
  EXPECT_TRUE(e.contains("file_state"));
  EXPECT_EQ(e["provenance"], "chat");
  Json not_a_record = Json::array();
  anchor_files(not_a_record, mem_dir);
  EXPECT_EQ(not_a_record, Json::array());
}

TEST_F(Anchors, Rebaseline) {
  Json e = {{"id", "r1"}, {"text", "src/app.py and scripts/run.sh"}, {"command", "sh scripts/run.sh"}};
  anchor_files(e, mem_dir);
  ASSERT_TRUE(store::append_entry(jp, e));
  const auto log_size = [&] { return base::file_size(jp).value_or(0); };

  // Nothing flagged, nothing changed: nothing written.
  rebaseline(jp, stored("r1"), repo.root());
  const long long untouched = log_size();

  store::append_flag(jp, "r1", "code_changed", true);
  store::append_flag(jp, "r1", "command_missing", true);
  const Json flagged = stored("r1");
  const Json flagged_copy = flagged;

  // No root: the flags are cleared, the state is not looked at.
  repo.write("src/app.py", "print('changed')\n");
  rebaseline(jp, flagged, std::nullopt);
  EXPECT_EQ(flagged, flagged_copy);  // the value passed in is not changed
  Json now = stored("r1");
  EXPECT_EQ(now["code_changed"], false);
  EXPECT_EQ(now["command_missing"], false);
  EXPECT_EQ(now["file_state"]["src/app.py"], e["file_state"]["src/app.py"]);
  EXPECT_GT(log_size(), untouched);

  // With the root the state is re-taken.
  rebaseline(jp, now, repo.root());
  now = stored("r1");
  EXPECT_EQ(now["file_state"].dump(), Json({{"src/app.py", fp("src/app.py")}, {"scripts/run.sh", fp("scripts/run.sh")}})
                                          .dump());
  EXPECT_EQ(now["provenance"], e["provenance"]);
  EXPECT_EQ(now["files"], e["files"]);

  // Every file gone: an empty state is written.
  ::unlink((repo.root() + "/src/app.py").c_str());
  ::unlink((repo.root() + "/scripts/run.sh").c_str());
  rebaseline(jp, now, repo.root());
  EXPECT_EQ(stored("r1")["file_state"], Json::object());

  // A flag to clear on an entry without an id is the caller's error.
  EXPECT_THROW(rebaseline(jp, Json({{"code_changed", true}}), repo.root()), std::invalid_argument);
}

}  // namespace
}  // namespace tamberlow::code_stamps
