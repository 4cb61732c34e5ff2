/*
 * Checks the state of a freshly built MemoryEngine and how consolidate_all walks the seen roots,
 * reaching inner parts through for_tests(). The consolidation fixture replaces two store calls
 * with closures over its own maps: a root goes from add_seen_root through dir_for_ref to a
 * directory, then through consolidate_dir to a result that is summed. The folders are real because
 * a directory missing on disk gets no pass.
 */
#include "engine/hooks/recall_daemon/memory_engine.h"

#include "engine/base/json_text.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon {
namespace {

using base::Json;

// Linux keeps one entry per live thread of the process under /proc/self/task, so the number of
// entries is the number of threads, the caller included.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(MemoryEngine, ModelsDirComesFromTheArgumentOrTheEnvironment) {
  tamberlow::testing::EnvGuard env;
  env.unset("TAMBERLOW_MEMORY_MODELS");
  EXPECT_EQ(MemoryEngine().for_tests().state.models_dir, "");
  env.set("TAMBERLOW_MEMORY_MODELS", "/models/env");
  // An empty argument counts as no argument, just like nullopt, and falls back to the environment.
  EXPECT_EQ(MemoryEngine("").for_tests().state.models_dir, "/models/env");
  EXPECT_EQ(MemoryEngine(std::nullopt).for_tests().state.models_dir, "/models/env");
  EXPECT_EQ(MemoryEngine("/models/arg").for_tests().state.models_dir, "/models/arg");
}

TEST(MemoryEngine, StartsEmptyWithoutThreads) {
  // Compared with a count taken beforehand, so threads the test program already runs do not
  // matter.
  const std::size_t threads_before = thread_count();
  MemoryEngine engine;
  EXPECT_EQ(thread_count(), threads_before);

  // Compared as text, which pins the key order and the nulls as well as the values.
  EXPECT_EQ(base::dump_spaced(engine.for_tests().backfill._backfill_state),
            R"({"running": null, "queue": [], "pct": 0, "error": null, "stop_sid": null})");
  EXPECT_FALSE(engine.for_tests().backfill._backfill_thread);
  EXPECT_EQ(engine.for_tests().backfill._backfill_rate, 0.0);

  EXPECT_TRUE(engine.for_tests().state._seen_roots.snapshot().empty());
  EXPECT_TRUE(engine.for_tests().state._dirty_dirs.snapshot().empty());
  EXPECT_EQ(engine.for_tests().state._last_extract_failed.load(), 0);
  EXPECT_EQ(power_kind_name(engine.for_tests().state._extract_power_kind.load()), "memory");

  for (ModelRole role : kModelRoles) EXPECT_FALSE(engine.for_tests().models.slot(role).snapshot().has_value());
  EXPECT_FALSE(engine.for_tests().models._extractor.snapshot().has_value());
  EXPECT_EQ(engine.for_tests().models._extractor_last_use.load(), 0.0);
  EXPECT_FALSE(engine.for_tests().models._reader.snapshot().has_value());
  EXPECT_EQ(engine.for_tests().models._llm_inflight.load(), 0);
  EXPECT_EQ(engine.for_tests().models._reader_busy.load(), 0);
  // A reader never used has no last use at all, while the extractor's starts at 0.0.
  EXPECT_FALSE(engine.for_tests().models._reader_last_use.snapshot().has_value());
  EXPECT_FALSE(engine.for_tests().models._embedder.snapshot());
  EXPECT_FALSE(engine.for_tests().models._reranker.snapshot());

  EXPECT_EQ(engine.for_tests().corpus._entries_cache.size(), 0u);
  EXPECT_EQ(engine.for_tests().corpus._matcache.size(), 0u);
  EXPECT_TRUE(engine.for_tests().consolidation._consolidate_seen.snapshot().empty());
}

TEST(ModelRoles, NamesRoundTrip) {
  for (ModelRole role : kModelRoles) EXPECT_EQ(role_from_name(role_name(role)), role);
  EXPECT_EQ(role_name(ModelRole::kExtractor), "extractor");
  EXPECT_FALSE(role_from_name("Embed").has_value());
}

// consolidate_all against a fake entry store over real folders.
class ConsolidateAll : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.for_tests().consolidation.calls.dir_for_ref = [this](const std::string& root, std::string_view ref) {
      auto it = dirs_.find(root + "|" + std::string(ref));
      // A root that add_root never registered plays a failing store.
      if (it == dirs_.end()) throw std::runtime_error("unknown root " + root);
      return it->second;
    };
    engine_.for_tests().consolidation.calls.consolidate_dir = [this](const std::string& dir, const OptNow& now,
                                                                     bool force) {
      // Recorded before the pass can throw, so passes_ lists failed passes too.
      passes_.push_back(dir);
      EXPECT_FALSE(force);
      if (now) {
        EXPECT_EQ(now->micros, 42);
      }
      auto it = results_.find(dir);
      // A directory without an entry in results_ plays a pass that fails.
      if (it == results_.end()) throw std::runtime_error("pass failed");
      return it->second;
    };
  }

  // A root with a project directory and, when `with_user`, a user directory.
  std::string add_root(const std::string& name, bool with_user) {
    const std::string root = tmp_.path() + "/" + name;
    const std::string project = root + "/project-mem";
    std::filesystem::create_directories(project);
    dirs_[root + "|project"] = project;
    // Mapped even when the folder is not created: the look-up then succeeds and the directory is
    // missing on disk alone.
    dirs_[root + "|user"] = root + "/user-mem";
    if (with_user) std::filesystem::create_directories(root + "/user-mem");
    return root;
  }

  tamberlow::testing::TempDir tmp_;
  MemoryEngine engine_;
  std::map<std::string, std::string> dirs_;
  std::map<std::string, Json> results_;
  std::vector<std::string> passes_;
};

TEST_F(ConsolidateAll, NoRootSeenGivesZeroTotalsAndNoPass) {
  EXPECT_EQ(base::dump_spaced(engine_.consolidate_all()),
            R"({"scopes": 0, "merged": 0, "pruned": 0, "reinforced": 0, "decayed": 0, "insights": 0})");
  EXPECT_TRUE(passes_.empty());
}

TEST_F(ConsolidateAll, SumsCompletedPassesAndSkipsFailedOnes) {
  const std::string a = add_root("a", false);  // user directory missing: one pass
  const std::string b = add_root("b", true);
  results_[a + "/project-mem"] = Json{{"merged", 2}, {"pruned", 1}, {"reinforced", 3}, {"decayed", 4},
                                      {"code_stale", 9}};  // no "insights"; extra keys are not summed
  results_[b + "/project-mem"] = Json{{"insights", 5}, {"merged", 1}, {"skipped", true}};
  // b's user pass throws: nothing of it counts, the others still do.
  for (int i = 0; i < 3; ++i) {
    // Each root is added three times, yet passes_ below holds its directories once: repeats must
    // not cause repeated passes.
    engine_.for_tests().state.add_seen_root(a);
    engine_.for_tests().state.add_seen_root(b);
  }
  base::DateTime now;
  now.micros = 42;
  now.aware = true;
  // Two passes complete, so scopes is 2; merged is 2 + 1 = 3. A key missing from a result adds 0,
  // so insights is 0 + 5 = 5.
  EXPECT_EQ(base::dump_spaced(engine_.consolidate_all(now)),
            R"({"scopes": 2, "merged": 3, "pruned": 1, "reinforced": 3, "decayed": 4, "insights": 5})");
  // Roots go in the order a, b, and each project directory comes before its user directory.
  EXPECT_EQ(passes_, (std::vector<std::string>{a + "/project-mem", b + "/project-mem", b + "/user-mem"}));
}

TEST_F(ConsolidateAll, AStoreFailureEndsTheCall) {
  // No directory is mapped for this root, so dir_for_ref throws. Unlike a failing pass, that is
  // not swallowed.
  engine_.for_tests().state.add_seen_root("/nowhere");
  EXPECT_THROW(engine_.consolidate_all(), std::runtime_error);
}

// Without the fixture's closures the engine keeps its default calls, and a seen root then adds no
// scope and raises nothing.
TEST(ConsolidateAllUnbound, FindsNoDirectoryWithoutAStore) {
  MemoryEngine engine;
  engine.for_tests().state.add_seen_root("/some/root");
  EXPECT_EQ(engine.consolidate_all()["scopes"], 0);
}

}  // namespace
}  // namespace tamberlow::recall_daemon
