#include "engine/base/files.h"
#include "engine/hooks/_code_stamps/code_stamps.h"
#include "engine/hooks/_code_stamps/test_support.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sys/stat.h>

namespace tamberlow::code_stamps {
namespace {

using testing::EnvGuard;
using testing::GitRepo;
using testing::TempDir;

class Staleness : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("src/a.py", "a = 1\n");
    repo.write("src/b.py", "b = 1\n");
    repo.write("src/c.py", "c = 1\n");
    repo.write("scripts/run.sh", "echo run\n");
    repo.commit("start");
    jp = store::jsonl_path(repo.root() + "/.tamberlow/memory");
  }

  // An entry anchored to `refs` as they are now, with the extra fields.
  store::Record entry(const std::string& id, const std::vector<std::string>& refs, Json extra = Json::object()) {
    auto e = std::make_shared<Json>(Json({{"id", id}, {"text", "t"}}));
    if (!refs.empty()) (*e)["file_state"] = file_state_for(repo.root(), refs);
    for (auto it = extra.begin(); it != extra.end(); ++it) (*e)[it.key()] = it.value();
    return e;
  }

  Json stored(const std::string& id) { return test::stored(jp, id); }

  GitRepo repo;
  std::string jp;
};

TEST(CommandTarget, Table) {
  struct Case {
    const char* cmd;
    std::optional<std::string> target;
  } cases[] = {
      {"bash -x scripts/run.sh arg", "scripts/run.sh"},
      {"node build.mjs --watch", "build.mjs"},
      {"npx   -y   pkg/sub", "pkg/sub"},
      {"\tqrun\t~/bin/x", "~/bin/x"},
      {"./run.sh --fast", "./run.sh"},
      {"/usr/bin/python3 tool.py", "/usr/bin/python3"},  // a runner by path is checked itself
      {"python3 -m pytest", std::nullopt},               // a module name
      {"python -u -B", std::nullopt},                    // options only
      {"Python3 x.py", std::nullopt},                    // runners are case-sensitive
      {"bash", std::nullopt},
      {"make test", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(_command_target(c.cmd), c.target) << c.cmd;
}

TEST_F(Staleness, FlagsChangedFilesWithSaliencePenalty) {
  const store::Records cur = {
      entry("pinned", {"src/a.py"}, {{"pinned", true}, {"salience", 1.0}}),
      entry("full", {"src/a.py"}, {{"salience", 1.0}}),
      entry("plain", {"src/a.py"}),
      entry("low", {"src/a.py"}, {{"salience", 0.02}}),
      entry("texty", {"src/a.py"}, {{"salience", "0.4"}}),
      entry("retired", {"src/a.py"}, {{"valid_to", "2025-01-01T00:00:00+00:00"}}),
      entry("dir", {"src/c.py", "src/b.py"}),
      entry("same", {"src/c.py"}, {{"salience", 0.7}}),
      entry("both", {"./src/a.py"}, {{"command", " python3 -u tools/gone.py "}}),
      entry("flagged", {"src/a.py"}, {{"code_changed", true}, {"salience", 0.9}}),
  };
  for (const store::Record& r : cur) ASSERT_TRUE(store::append_entry(jp, *r));

  repo.write("src/a.py", "a = 2\n");
  std::filesystem::remove(repo.root() + "/src/b.py");
  std::filesystem::create_directory(repo.root() + "/src/b.py");

  EXPECT_EQ(staleness_pass(jp, cur, repo.root()), (StalenessCounts{7, 1}));

  struct Want {
    const char* id;
    bool changed;
    Json salience;
  } wants[] = {
      {"pinned", true, 1.0}, {"full", true, 0.85},  {"plain", true, 0.425}, {"low", true, 0.05},
      {"texty", true, 0.34}, {"retired", false, nullptr}, {"dir", true, 0.425}, {"same", false, 0.7},
      {"both", true, 0.425}, {"flagged", true, 0.9},
  };
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const Want& w = wants[i];
    const Json& mem = *cur[i];
    EXPECT_EQ(base::get_bool(mem, "code_changed", false), w.changed) << w.id;
    if (!w.salience.is_null()) {
      EXPECT_NEAR(mem["salience"].get<double>(), w.salience.get<double>(), 1e-12) << w.id;
    }
    if (std::string(w.id) == "retired") continue;
    const Json back = stored(w.id);
    EXPECT_EQ(base::get_bool(back, "code_changed", false), w.changed) << w.id;
    EXPECT_EQ(back.value("salience", Json(nullptr)), mem.value("salience", Json(nullptr))) << w.id;
  }
  EXPECT_TRUE(stored("both")["command_missing"]);
  EXPECT_TRUE((*cur[4])["salience"].is_number_float());

  // Flagged entries are not looked at again.
  EXPECT_EQ(staleness_pass(jp, cur, repo.root()), (StalenessCounts{0, 0}));
}

// A file's place taken by a named pipe, or by a link that leads out of the
// project, is never opened: the pipe counts as changed, and nothing waits
// for a writer; a file outside the project (anchored before such files were
// left out, or now reached through such a link) is not read, and counts as
// unchanged while it is there, and as changed once gone.
TEST_F(Staleness, FilesAreOpenedOnlyBeneathTheProject) {
  TempDir outside;
  outside.write("kept.py", "k\n");
  outside.write("gone.py", "g\n");
  outside.write("b.py", "other bytes\n");  // read, they would flag the entry
  const Json kept = Json{{outside.file("kept.py"), "000000000000"}};
  const Json gone = Json{{outside.file("gone.py"), "000000000000"}};
  const store::Records cur = {
      entry("piped", {"src/a.py"}),
      entry("linked-out", {"src/b.py"}),
      entry("kept-outside", {}, {{"file_state", kept}}),
      entry("gone-outside", {}, {{"file_state", gone}}),
      entry("same", {"src/c.py"}),
  };
  std::filesystem::remove(repo.root() + "/src/a.py");
  ASSERT_EQ(::mkfifo((repo.root() + "/src/a.py").c_str(), 0600), 0);
  std::filesystem::remove(repo.root() + "/src/b.py");
  std::filesystem::create_symlink(outside.file("b.py"), repo.root() + "/src/b.py");
  std::filesystem::remove(outside.file("gone.py"));

  EXPECT_EQ(staleness_pass(jp, cur, repo.root()), (StalenessCounts{2, 0}));
  std::vector<std::string> flagged;
  for (const store::Record& r : cur) {
    if (base::get_bool(*r, "code_changed", false)) flagged.push_back(base::get_str(*r, "id"));
  }
  EXPECT_EQ(flagged, (std::vector<std::string>{"piped", "gone-outside"}));
}

// A file of the project that a memory names by another spelling the
// kernel resolves into the project (an absolute path through a linked
// parent folder, a link inside whose target goes up and back in by the
// project's name or through that parent): anchored by an earlier build,
// which fingerprinted whatever the path led to, it is read beneath the
// project and flagged once it changes; one that did not change is not.
TEST_F(Staleness, AFileNamedByAnotherSpellingOfTheProjectIsFlaggedWhenItChanges) {
  TempDir links;
  const std::string parent = std::filesystem::path(repo.root()).parent_path().string();
  const std::string name = std::filesystem::path(repo.root()).filename().string();
  const std::string alias = links.file("alias");
  std::filesystem::create_directory_symlink(parent, alias);
  std::filesystem::create_symlink("../../" + name + "/src/a.py", repo.root() + "/src/up_and_in.py");
  std::filesystem::create_symlink(alias + "/" + name + "/src/a.py", repo.root() + "/src/through_alias.py");
  struct Case {
    std::string ref;
    bool changes;
  };
  const std::vector<Case> cases = {
      {alias + "/" + name + "/src/a.py", true},
      {"src/up_and_in.py", true},
      {"src/through_alias.py", true},
      {alias + "/" + name + "/src/c.py", false},
  };
  store::Records cur;
  for (const Case& c : cases) {
    // As the earlier build stamped it: the file the path leads to.
    const std::optional<std::string> then = hash_file(c.ref.starts_with('/') ? c.ref : repo.root() + "/" + c.ref);
    ASSERT_TRUE(then) << c.ref;
    cur.push_back(entry(c.ref, {}, {{"file_state", Json{{c.ref, *then}}}}));
    // And as this one stamps it now.
    EXPECT_EQ(file_state_for(repo.root(), {c.ref}), Json({{c.ref, *then}})) << c.ref;
  }
  EXPECT_EQ(staleness_pass(jp, cur, repo.root()), (StalenessCounts{0, 0}));
  repo.write("src/a.py", "a = 2\n");
  EXPECT_EQ(staleness_pass(jp, cur, repo.root()), (StalenessCounts{3, 0}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(base::get_bool(*cur[i], "code_changed", false), cases[i].changes) << cases[i].ref;
  }
}

TEST_F(Staleness, MissingScripts) {
  TempDir home;
  EnvGuard env;
  env.set("HOME", home.path());
  home.write("bin/tool.sh", "echo tool\n");
  const store::Records cur = {
      entry("ok-runner", {}, {{"command", "bash scripts/run.sh"}}),
      entry("gone-runner", {}, {{"command", "bash -e scripts/gone.sh"}}),
      entry("ok-direct", {}, {{"command", "./scripts/run.sh --x"}}),
      entry("ok-home", {}, {{"command", "sh ~/bin/tool.sh"}}),
      entry("gone-home", {}, {{"command", "~/bin/none.sh"}}),
      entry("module", {}, {{"command", "python3 -m pytest -q"}}),
      entry("runner-path", {}, {{"command", "/no/such/python3 x.py"}}),
      entry("dir-target", {}, {{"command", "ls scripts/"}}),  // a directory exists
      entry("already", {}, {{"command", "bash gone.sh"}, {"command_missing", true}}),
      entry("not-text", {}, {{"command", 7}}),
  };
  EXPECT_EQ(staleness_pass(jp, cur, repo.root()), (StalenessCounts{0, 3}));
  std::vector<std::string> flagged;
  for (const store::Record& r : cur) {
    if (base::get_bool(*r, "command_missing", false) && base::get_str(*r, "id") != "already") {
      flagged.push_back(base::get_str(*r, "id"));
    }
  }
  EXPECT_EQ(flagged, (std::vector<std::string>{"gone-runner", "gone-home", "runner-path"}));
}

TEST_F(Staleness, RootAndBudget) {
  store::Records cur;
  for (int i = 0; i < 200; ++i) {
    cur.push_back(entry(fmt::format("e{}", i), {"src/a.py"}, {{"command", "bash scripts/gone.sh"}}));
  }
  // An already flagged entry costs nothing of the budget.
  cur.insert(cur.begin(), entry("flagged", {"src/a.py"}, {{"code_changed", true}}));
  repo.write("src/a.py", "a = 2\n");

  EXPECT_EQ(staleness_pass(jp, cur, std::nullopt), (StalenessCounts{0, 0}));
  EXPECT_EQ(staleness_pass(jp, cur, ""), (StalenessCounts{0, 0}));
  EXPECT_EQ(staleness_pass(jp, cur, repo.root(), 0), (StalenessCounts{0, 0}));  // not even commands
  EXPECT_FALSE(base::file_exists(jp));

  EXPECT_EQ(staleness_pass(jp, cur, repo.root()), (StalenessCounts{150, 150}));
  EXPECT_TRUE(base::get_bool(*cur[150], "code_changed", false));
  EXPECT_TRUE(base::get_bool(*cur[150], "command_missing", false));
  EXPECT_FALSE(cur[151]->contains("code_changed"));
  EXPECT_FALSE(cur[151]->contains("command_missing"));  // past the budget: no command check either
  EXPECT_EQ(cur[200]->value("salience", Json(nullptr)), nullptr);
}

TEST_F(Staleness, ErrorsEndThePass) {
  const store::Records bad_salience = {entry("s", {"src/a.py"}, {{"salience", nullptr}})};
  const store::Records no_id = {entry("x", {"src/a.py"})};
  no_id[0]->erase("id");
  ASSERT_TRUE(store::append_entry(jp, *bad_salience[0]));
  repo.write("src/a.py", "a = 2\n");

  EXPECT_THROW(staleness_pass(jp, bad_salience, repo.root()), std::invalid_argument);
  EXPECT_TRUE(stored("s")["code_changed"]);  // what was written before the error stays
  EXPECT_THROW(staleness_pass(jp, no_id, repo.root()), std::invalid_argument);
}

}  // namespace
}  // namespace tamberlow::code_stamps
