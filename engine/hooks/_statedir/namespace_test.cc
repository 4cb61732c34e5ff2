/*
 * Checks how a project becomes a namespace folder: sanitising its path, choosing its key, applying
 * aliases and building the paths of state entries. Most tests set environment variables or write
 * an alias index, then call the library and compare the result with a path under the test's root.
 * The index can be rewritten in the middle of a test because the library reads it afresh.
 * Environment changes last from one call to the next within a test, so the order of the steps
 * matters.
 */
#include "engine/hooks/_statedir/test_support.h"

#include <set>
#include <stdexcept>

namespace tamberlow::statedir::test {
namespace {

// Letter case is changed only for a drive letter: "c:" at the start becomes "C-", while
// "MixedCase" keeps its letters.
TEST(Sanitize, FolderPathsBecomeOneComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/ann/my project", "-home-ann-my-project"},
      {"c:\\Users\\ann\\app", "C--Users-ann-app"},
      {"C:/x", "C--x"},
      {"/srv/app.beta", "-srv-app-beta"},
      {"/café/naïve", "-caf--na-ve"},  // one "-" per accented letter, not per byte
      {"1:/x", "1--x"},                 // a digit before ":" is no drive letter
      {"é:/x", "---x"},                 // a non-ASCII drive letter still ends as "-"
      {"--a__b--", "--a--b--"},         // runs are not merged, ends not trimmed
      {"MixedCase", "MixedCase"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_sanitize(in), want) << in;
}

class NamespaceTest : public StateDirTest {
 protected:
  // An ofstream creates a file but no folders, so the root is made first. Opening it truncates the
  // old index, and the temporary stream closes at the end of the statement, so the text is written
  // before the next library call.
  void write_index(const std::string& text) {
    std::filesystem::create_directories(root());
    std::ofstream(NS_INDEX_FILE()) << text;
  }
};

TEST_F(NamespaceTest, CanonicalKeyFromTranscriptFolderThenProjectFolder) {
  struct Case {
    OptStr transcript, cwd, project_env;
    std::string want;
  };
  // In "/a/../t.jsonl" the holding folder reads as "..", which is refused, so cwd decides. The
  // case with a null byte passes its length, 7 characters up to the last slash and 7 for
  // "t.jsonl", because a plain literal would end at that byte.
  const Case cases[] = {
      {"/h/.claude/projects/proj-a/s.jsonl", "/work/other", std::nullopt, "proj-a"},
      {"/h/projects/Weird Name!/s.jsonl", std::nullopt, std::nullopt, "Weird Name!"},  // not sanitised
      {"s.jsonl", "/work/app", std::nullopt, "-work-app"},                           // bare file name
      {"/s.jsonl", std::nullopt, "/env/proj", "-env-proj"},                          // file in the root
      {"", "/work/app", std::nullopt, "-work-app"},
      {std::nullopt, "", "/env/proj", "-env-proj"},  // an empty cwd counts as absent
      {std::nullopt, "", "", "_global"},
      {std::nullopt, std::nullopt, std::nullopt, "_global"},
      // A folder name that would climb out of the data root is no folder name.
      {"/a/../t.jsonl", "/work/app", std::nullopt, "-work-app"},
      {"/a/b/../../t.jsonl", std::nullopt, std::nullopt, "_global"},
      {std::string("/a/x\0y/t.jsonl", 14), std::nullopt, "/env/p", "-env-p"},
      {"/p/proj/./t.jsonl", std::nullopt, std::nullopt, "proj"},
  };
  for (const auto& c : cases) {
    // A case without a project must clear the variable, or the value of an earlier case would take
    // the place of "_global".
    if (c.project_env) env.set("CLAUDE_PROJECT_DIR", *c.project_env);
    else env.unset("CLAUDE_PROJECT_DIR");
    EXPECT_EQ(_canonical_key(c.transcript, c.cwd), c.want) << c.transcript.value_or("-");
    // No index is written in this test and no override is set, so ns_key must return the canonical
    // key unchanged.
    EXPECT_EQ(ns_key(c.transcript, c.cwd), c.want);
  }
}

TEST_F(NamespaceTest, OverrideWinsWithoutReadingTheIndex) {
  write_index("[1]");  // would fail if it were read
  env.set("TAMBERLOW_STATEDIR", "nested/ns");
  EXPECT_EQ(ns_key("/t/proj/s.jsonl", "/w"), "nested/ns");
  // The override stands in for the missing transcript and cwd, and its slash yields two folder
  // levels.
  EXPECT_EQ(ns_dir(), in_root("nested/ns"));
  EXPECT_TRUE(std::filesystem::is_directory(in_root("nested/ns")));
  env.set("TAMBERLOW_STATEDIR", "");
  // An empty override counts as unset, so the index is read after all and its non-empty array
  // throws.
  EXPECT_THROW(ns_key("/t/proj/s.jsonl"), std::invalid_argument);
}

TEST_F(NamespaceTest, AliasIndex) {
  write_index(R"({"C--Users-ann-app": "app", "proj-a": "shared", "_global": "never",
                  "x-both": "exact", "X-both": "swapped", "nonstring": 5, "nullalias": null})");
  EXPECT_EQ(ns_key("/t/proj-a/s.jsonl"), "shared");
  EXPECT_EQ(ns_key("/t/c--Users-ann-app/s.jsonl"), "app");  // drive letter case swapped
  // Sanitising has already raised the drive letter, so the exact lookup matches and no swap is
  // needed.
  EXPECT_EQ(ns_key(std::nullopt, "c:\\Users\\ann\\app"), "app");
  EXPECT_EQ(ns_key("/t/x-both/s.jsonl"), "exact");  // the exact form first
  // The index does hold an alias for "_global"; the global key is returned before it could apply.
  EXPECT_EQ(ns_key(), "_global");
  EXPECT_EQ(ns_key("/t/unknown/s.jsonl"), "unknown");
  EXPECT_THROW(ns_key("/t/nonstring/s.jsonl"), std::invalid_argument);
  // A null value is an entry of the wrong type, not a missing one.
  EXPECT_THROW(ns_key("/t/nullalias/s.jsonl"), std::invalid_argument);

  // Edits are seen by the next call.
  write_index(R"({"proj-a": "renamed"})");
  EXPECT_EQ(ns_key("/t/proj-a/s.jsonl"), "renamed");
}

TEST_F(NamespaceTest, IndexContentsThatChangeNothingOrFail) {
  // These are either falsy JSON values, broken JSON or bytes that are not UTF-8. An empty array is
  // accepted although it is no object, because emptiness is tested before the type.
  for (const char* text : {"{}", "[]", "null", "0", "\"\"", "{broken", "\xff\xfe{}"}) {
    write_index(text);
    EXPECT_EQ(ns_key("/t/proj-a/s.jsonl"), "proj-a") << text;
    EXPECT_TRUE(_read_index().empty());
  }
  // Truthy values that are not objects throw. ns_dir passes the exception on, since it needs the
  // key before it can make a folder.
  for (const char* text : {"[1]", "true", "7", "\"text\""}) {
    write_index(text);
    EXPECT_THROW(ns_key("/t/proj-a/s.jsonl"), std::invalid_argument) << text;
    EXPECT_THROW(ns_dir("/t/proj-a/s.jsonl"), std::invalid_argument) << text;
  }
}

TEST_F(NamespaceTest, NamespaceFolderIsMadeAndStaysUnderTheRoot) {
  const std::string dir = ns_dir("/x/../s.jsonl", "/work/app");
  EXPECT_EQ(dir, in_root("-work-app"));
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  // A file standing where the folder should be: the path all the same.
  std::ofstream(in_root("blocked")) << "x";
  // The failure to make the folder is swallowed, so a caller would notice it only when using the
  // path.
  EXPECT_EQ(ns_dir("/t/blocked/s.jsonl"), in_root("blocked"));
  EXPECT_EQ(_p("entry", "/t/blocked/s.jsonl"), in_root("blocked/entry"));

  env.set("CLAUDE_PROJECT_DIR", "/env/proj");
  // Neither a transcript nor a cwd is given, so the project variable supplies the key.
  EXPECT_EQ(_p("f"), in_root("-env-proj/f"));
  EXPECT_FALSE(exists(in_root("-env-proj/f")));
}

using Accessor = std::string (*)(const OptStr&, const OptStr&);

TEST_F(NamespaceTest, StatePathTable) {
  // A call through a function pointer cannot use default arguments, so both arguments are written
  // out in the loop below.
  const std::pair<Accessor, std::string> table[] = {
      {permission_pending, "tamberlow-permission-pending"},
      {permission_resolved_ids, "tamberlow-permission-resolved-ids"},
      {picker_pending, "tamberlow-picker-pending"},
      {attention_needed, "tamberlow-attention-needed"},
      {dictating, "tamberlow-dictating"},
      {listener_active, "tamberlow-listener-active"},
      {active, "tamberlow-active"},
      {mute_while_speaking, "tamberlow-mute-while-speaking"},
      {muted, "tamberlow-muted"},
      {claude_working, "claude-working"},
      {claude_workflow_active, "claude-workflow-active"},
      {abort_active, "tamberlow-abort-active"},
      {chime_claimed, "tamberlow-chime-claimed"},
      {memory_unavailable, "memory-unavailable"},
      {graceful_stop, "tamberlow-graceful-stop"},
      {suppress_taskstart, "tamberlow-suppress-taskstart"},
      {generating, "tamberlow-generating"},
      {last_utterance, "tamberlow-last-utterance.json"},
      {recent_cue, "tamberlow-recent-cue.json"},
      {voice_queue_dir, "tamberlow-voice-queue.d"},
      {voice_cancel_dir, "tamberlow-voice-cancel.d"},
      {speaking_levels, "tamberlow-speaking-levels.json"},
      {advisory_board, "tamberlow-advisory-board"},
      {advisory_board_loop_count, "advisory-board-loop-count"},
      {advisory_board_review_log, "advisory-board-review.log"},
      {advisory_board_last_review, "advisory-board-last-review.json"},
      {advisory_board_status, "tamberlow-advisory-board-status.json"},
      {poller_debug_log, "tamberlow-poller-debug.log"},
      {notification_debug_log, "tamberlow-notification-debug.jsonl"},
      {permission_audit_log, "tamberlow-permission-audit.jsonl"},
      {pulse_debug_log, "tamberlow-pulse-debug.log"},
  };
  // Pins the table's length. The set filled below must reach the same size, which shows that no
  // two accessors share a file name and so would overwrite each other's entry.
  ASSERT_EQ(std::size(table), 31u);
  std::set<std::string> seen;
  for (const auto& [accessor, name] : table) {
    // The transcript's folder takes precedence, so the cwd must leave no trace in the path.
    EXPECT_EQ(accessor("/t/proj-a/s.jsonl", "/work/ignored"), in_root("proj-a/" + name));
    // Expects CLAUDE_PROJECT_DIR to be unset, as it would otherwise replace the global key.
    EXPECT_EQ(accessor(std::nullopt, std::nullopt), in_root("_global/" + name));
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 31u);
  // Only the namespace folders were made; no entry.
  for (const auto& ns : {"proj-a", "_global"}) {
    // Each accessor has run for both namespaces by now, so an entry made by one of them would show
    // up here.
    EXPECT_TRUE(std::filesystem::is_empty(in_root(ns))) << ns;
  }
  // The prompt hook's call: the project folder by name, no transcript.
  EXPECT_EQ(memory_unavailable(std::nullopt, "/work/app"), in_root("-work-app/memory-unavailable"));
}

}  // namespace
}  // namespace tamberlow::statedir::test
