#include "engine/hooks/transcript_hook/capture_cursors.h"

#include "engine/base/files.h"
#include "engine/hooks/transcript_hook/cursor_journal.h"
#include "engine/base/json_text.h"
#include "engine/hooks/transcript_hook/test_env.h"
#include "engine/testing/kill_harness.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <filesystem>
#include <thread>
#include <vector>

namespace tamberlow::transcript_hook {
namespace {

using tamberlow::testing::FakeClock;
using tamberlow::testing::TempDir;

constexpr double kNow = 1'750'000'000.0;

class CaptureCursors : public ::testing::Test {
 protected:
  void SetUp() override { test::reset_data_root(); }
  std::string cursor_file() const { return test::data_root() + "/capture-cursors.json"; }
  std::string file_text() const { return base::read_file(cursor_file()).value_or("<missing>"); }
  TempDir dir;
  FakeClock clock{kNow};
};

TEST_F(CaptureCursors, CursorFileLivesInTheDataRoot) {
  EXPECT_EQ(_cursor_file(), cursor_file());
}

TEST_F(CaptureCursors, CommitWritesTheExactFormat) {
  clock.set(kNow + 0.9);  // the fraction is dropped
  _commit_cursor("/t/a.jsonl", 120);
  _commit_cursor("/t/\xC3\xA9\xF0\x9F\x98\x80.jsonl", 7);
  EXPECT_EQ(file_text(),
            "{\"/t/a.jsonl\": {\"size\": 120, \"at\": 1750000000}, "
            "\"/t/\\u00e9\\ud83d\\ude00.jsonl\": {\"size\": 7, \"at\": 1750000000}}");

  // An updated path keeps its place; a size of nothing commits nothing.
  clock.advance(5);
  _commit_cursor("/t/a.jsonl", 300);
  _commit_cursor("/t/b.jsonl", std::nullopt);
  EXPECT_EQ(file_text(),
            "{\"/t/a.jsonl\": {\"size\": 300, \"at\": 1750000005}, "
            "\"/t/\\u00e9\\ud83d\\ude00.jsonl\": {\"size\": 7, \"at\": 1750000000}}");

  // A hand-over says where it went, for a daemon that never read it.
  const HandedTo to{"/p", "w1", "/h/.claude/projects"};
  _commit_cursor("/t/a.jsonl", 310, &to);
  const HandedTo no_folder{"/p", "", std::nullopt};
  _commit_cursor("/t/b.jsonl", 5, &no_folder);
  EXPECT_EQ(file_text(),
            "{\"/t/a.jsonl\": {\"size\": 310, \"at\": 1750000005, \"root\": \"/p\", \"ws\": \"w1\", "
            "\"folder\": \"/h/.claude/projects\"}, "
            "\"/t/\\u00e9\\ud83d\\ude00.jsonl\": {\"size\": 7, \"at\": 1750000000}, "
            "\"/t/b.jsonl\": {\"size\": 5, \"at\": 1750000005, \"root\": \"/p\", \"ws\": \"\"}}");
}

TEST_F(CaptureCursors, PruningKeepsTheNewest64InOrderOfAt) {
  // 64 entries whose "at" is not in file order; one has no "at" and one a
  // hand-edited "at" that is not a number: both count as the oldest.
  Json cur = Json::object();
  for (int i = 0; i < 62; ++i) cur["/p/" + std::to_string(i)] = {{"size", 10}, {"at", 1000 + (i * 37) % 62}};
  cur["/p/no-at"] = {{"size", 10}};
  cur["/p/text-at"] = {{"size", 10}, {"at", "yesterday"}};
  ASSERT_TRUE(base::atomic_write(cursor_file(), base::dump_spaced(cur)));

  _commit_cursor("/p/new", 5);
  Json after = Json::parse(file_text());
  ASSERT_EQ(after.size(), 64u);
  EXPECT_FALSE(after.contains("/p/no-at"));   // the first of the two zeros in file order
  EXPECT_TRUE(after.contains("/p/text-at"));
  std::vector<std::string> keys;
  for (auto& [k, v] : after.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "/p/text-at");
  EXPECT_EQ(keys.back(), "/p/new");
  // Ascending "at" between the two ends.
  for (std::size_t i = 2; i + 1 < keys.size(); ++i) {
    EXPECT_LT(after[keys[i - 1]]["at"].get<double>(), after[keys[i]]["at"].get<double>()) << keys[i];
  }
  EXPECT_EQ(after["/p/new"], (Json{{"size", 5}, {"at", 1750000000}}));
}

TEST_F(CaptureCursors, UnreadableFilesLoadAsEmpty) {
  const std::pair<const char*, std::string> bad[] = {
      {"not JSON", "{\"a\": {\"size\": 1"},
      {"a list", "[1, 2]"},
      {"invalid UTF-8", "{\"a\xFF\": {\"size\": 1, \"at\": 1}}"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"empty", ""},
  };
  for (const auto& [name, content] : bad) {
    std::string cf = dir.write("c.json", content);
    EXPECT_EQ(_load_cursors(cf), Json::object()) << name;
  }
  EXPECT_EQ(_load_cursors(dir.file("none.json")), Json::object());
  EXPECT_EQ(_load_cursors(dir.path()), Json::object());

  // The next commit writes a fresh file with just its own entry.
  ASSERT_TRUE(base::atomic_write(cursor_file(), "[garbage"));
  _commit_cursor("/t/a", 9);
  EXPECT_EQ(file_text(), "{\"/t/a\": {\"size\": 9, \"at\": 1750000000}}");
}

TEST_F(CaptureCursors, MissingDataRootIsCreatedPrivateBeforeTheCommit) {
  std::filesystem::remove_all(test::data_root());
  _commit_cursor("/t/a", 9);
  EXPECT_EQ(file_text(), "{\"/t/a\": {\"size\": 9, \"at\": 1750000000}}");
  struct stat st {};
  ASSERT_EQ(::stat(test::data_root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CaptureCursors, ConcurrentCommitsNeverLeaveATornFile) {
  _commit_cursor("/t/seed", 1);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      // Any committed state holds the seed entry; a torn or half-written file
      // would load as empty.
      if (!_load_cursors(cursor_file()).contains("/t/seed")) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < 40; ++i) _commit_cursor("/t/w" + std::to_string(w) + "-" + std::to_string(i % 8), i + 1);
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(_load_cursors(cursor_file()).contains("/t/seed"));
  // No temporary file is left behind (the lock file stays, by design).
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(test::data_root())) {
    if (!e.path().string().ends_with(CURSOR_LOCK_SUFFIX)) ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(CaptureCursors, TailOfUnreadableTranscripts) {
  for (const std::string& path : {std::string(), dir.file("missing.jsonl"), dir.path()}) {
    Tail t = _tail(path);
    EXPECT_EQ(t.text, "") << path;
    EXPECT_FALSE(t.size) << path;
  }
  Tail empty = _tail(dir.write("empty.jsonl", ""));
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.size, 0);
}

TEST_F(CaptureCursors, TailStartingInsideACharacterGetsReplacementCharacters) {
  // "€" is three bytes: a cap that cuts off its first byte leaves two.
  std::string path = dir.write("t.jsonl", "ab\xE2\x82\xAC" "cd");
  Tail t = _tail(path, 4);
  EXPECT_EQ(t.text, "\xEF\xBF\xBD\xEF\xBF\xBD" "cd");
  EXPECT_EQ(t.size, 7);
}

TEST_F(CaptureCursors, HandEditedRecordsAreNoUsableCursor) {
  std::string path = dir.write("t.jsonl", std::string(5000, 'x'));
  const Json records[] = {
      "not an object",
      Json{{"size", 4000}, {"at", "just now"}},
      Json{{"size", true}, {"at", kNow}},
      Json::array({4000, kNow}),
  };
  for (const Json& rec : records) {
    ASSERT_TRUE(base::atomic_write(cursor_file(), base::dump_spaced(Json{{path, rec}})));
    Tail t = _tail(path);
    EXPECT_EQ(t.text.size(), 5000u) << rec.dump();
    EXPECT_EQ(t.size, 5000) << rec.dump();
  }
}

// Each transcript's record as its JSON text, whatever the order.
std::map<std::string, std::string> by_path(const Json& cur) {
  std::map<std::string, std::string> out;
  for (const auto& [path, rec] : cur.items()) out[path] = rec.dump();
  return out;
}

// The files beside the cursor file and its lock (the journal, files set
// aside by a fold, temporary files).
std::vector<std::string> leftovers() {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(test::data_root())) {
    const std::string name = e.path().filename().string();
    if (name != "capture-cursors.json" && name != "capture-cursors.json.lock") names.push_back(name);
  }
  return names;
}

// The journal's lines as a reader applies them over the map, and as the
// next commit that holds the lock takes them into the map, leaving no
// journal behind.
TEST_F(CaptureCursors, JournalLinesApplyOverTheMapAndAreFoldedIntoIt) {
  const auto line = [](const std::string& path, long long size) {
    return base::dump_spaced(Json{{path, {{"size", size}, {"at", 1}}}}) + "\n";
  };
  const auto rec = [](long long size) { return Json{{"size", size}, {"at", 1}}.dump(); };
  struct Case {
    const char* name;
    std::string journal;
    std::map<std::string, std::string> view;  // besides "/t/a" of the map unless given
  };
  const Case cases[] = {
      {"a later line for a transcript wins", line("/t/b", 20) + line("/t/a", 10) + line("/t/a", 30),
       {{"/t/a", rec(30)}, {"/t/b", rec(20)}}},
      {"a torn last line is passed over", line("/t/b", 20) + "{\"/t/a\": {\"si", {{"/t/b", rec(20)}}},
      {"foreign lines are passed over",
       "[1]\n{}\n{\"/t/a\": 5}\n" + line("/t/b", 7) + "{\"/t/a\": {\"size\": 1}, \"/t/c\": {\"size\": 2}}\n\n" +
           "{\"/t/\xff\": {\"size\": 3}}\nnot json\n" + line("/t/c", 8),
       {{"/t/b", rec(7)}, {"/t/c", rec(8)}}},
  };
  const std::string in_map = Json{{"size", 4}, {"at", 2}}.dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_data_root();
    ASSERT_TRUE(base::atomic_write(cursor_file(), base::dump_spaced(Json{{"/t/a", Json::parse(in_map)}})));
    ASSERT_TRUE(base::atomic_write(journal_of(cursor_file()), c.journal));
    std::map<std::string, std::string> view = c.view;
    view.emplace("/t/a", in_map);
    Json cur = _load_cursors(cursor_file());
    apply_journal(cursor_file(), cur);
    EXPECT_EQ(by_path(cur), view);

    _commit_cursor("/t/z", 9);
    view["/t/z"] = Json{{"size", 9}, {"at", 1750000000}}.dump();
    EXPECT_EQ(by_path(_load_cursors(cursor_file())), view);
    EXPECT_EQ(leftovers(), std::vector<std::string>());
  }

  // A transcript whose journal line has it handed over whole has nothing due.
  test::reset_data_root();
  const std::string path = dir.write("t.jsonl", std::string(5000, 'x'));
  ASSERT_TRUE(append_to_journal(cursor_file(), path, Json{{"size", 5000}, {"at", kNow}}));
  EXPECT_FALSE(_tail(path).size);
  ASSERT_TRUE(append_to_journal(cursor_file(), path, Json{{"size", 4000}, {"at", kNow - 100}}));
  EXPECT_EQ(_tail(path).size, 5000);
  EXPECT_EQ(_tail(path).text.size(), 1000u + CURSOR_OVERLAP);
}

// A commit that holds the lock dies between the steps of its fold (each
// step's files as a kill leaves them: the locks go with the process): the
// next commit that holds the lock has every cursor the journal held, and
// applies what killed folds left oldest first.
TEST_F(CaptureCursors, AFoldKilledBetweenItsStepsLosesNothing) {
  enum class DiedAfter { kSettingAside, kWritingTheMap };
  for (const DiedAfter died : {DiedAfter::kSettingAside, DiedAfter::kWritingTheMap}) {
    SCOPED_TRACE(died == DiedAfter::kSettingAside ? "died after setting the journal aside"
                                                  : "died after writing the map");
    test::reset_data_root();
    _commit_cursor("/t/m", 1);
    // Two killed folds, each with the journal of its time.
    for (long long size : {10, 20}) {
      ASSERT_TRUE(append_to_journal(cursor_file(), "/t/a", Json{{"size", size}, {"at", 1}}));
      ASSERT_TRUE(append_to_journal(cursor_file(), "/t/b" + std::to_string(size), Json{{"size", size}, {"at", 1}}));
      Json cur = _load_cursors(cursor_file());
      const std::vector<std::string> folded = fold_journal(cursor_file(), cur);
      EXPECT_EQ(folded.size(), size == 10 ? 1u : 2u);
      if (died == DiedAfter::kWritingTheMap) {
        ASSERT_TRUE(_save_cursors(cursor_file(), cur));
      }
    }
    EXPECT_EQ(leftovers().size(), 2u);
    ASSERT_TRUE(append_to_journal(cursor_file(), "/t/c", Json{{"size", 30}, {"at", 1}}));

    _commit_cursor("/t/z", 9);
    const Json cur = _load_cursors(cursor_file());
    for (const auto& [path, size] : std::map<std::string, long long>{
             {"/t/m", 1}, {"/t/a", 20}, {"/t/b10", 10}, {"/t/b20", 20}, {"/t/c", 30}, {"/t/z", 9}}) {
      const Json* rec = base::find(cur, path);
      EXPECT_EQ(rec == nullptr ? -1LL : rec->value("size", -1LL), size) << path;
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>());
  }
}

}  // namespace
}  // namespace tamberlow::transcript_hook

namespace tamberlow::transcript_hook {
namespace {

// Commits killed at random instants or at the rename, and appends to the
// journal (as a run makes that waited for the lock in vain) killed while
// other lanes' commits fold it: the cursor file always loads as a map, and
// once a commit has taken the journal in, no transcript's cursor falls back
// behind a commit or an append that returned (which would hand the daemon
// old text again).
TEST_F(CaptureCursors, KillCampaignNeverLosesACommittedCursor) {
  namespace kt = tamberlow::testing;
  // Four writers at once share the one cursor file, as hook runs do; with
  // fifteen transcripts each they stay below its limit, so none is evicted.
  constexpr int kLanes = 4;
  constexpr int kPaths = 15;
  constexpr int kAppendingLane = 2;
  const auto transcript = [](int round, int k) {
    return "/t/l" + std::to_string(round % kLanes) + "p" + std::to_string(k) + ".jsonl";
  };
  _commit_cursor("/t/warm.jsonl", 1);  // set up here, not in every child
  const kt::KillTally tally = kt::run_kill_campaign(
      {.seed = 4104, .rounds = 200, .max_delay = std::chrono::microseconds(10000), .lanes = kLanes},
      [&](const kt::Acks& acks, int round) {
        kt::end_some_rounds_at_a_rename(round);
        for (int n = 0;; ++n) {
          const long long size = round * 100000LL + n;
          // Every other step of the appending lane commits, folding what it
          // appended, so that kills fall into folds of its own appends.
          if (round % kLanes == kAppendingLane && n % 2 == 0) {
            const Json rec{{"size", size}, {"at", 1}};
            if (!append_to_journal(cursor_file(), transcript(round, n % kPaths), rec)) continue;
          } else {
            _commit_cursor(transcript(round, n % kPaths), size);
          }
          acks.ack(std::to_string(n % kPaths) + " " + std::to_string(size));
        }
      },
      [&](int round, const std::vector<std::string>& acked) {
        _commit_cursor("/t/warm.jsonl", 1);  // takes the journal in
        const Json cur = _load_cursors(cursor_file());
        EXPECT_TRUE(cur.is_object());
        std::map<std::string, long long> last;
        for (const std::string& a : acked) {
          const auto sp = a.find(' ');
          last[transcript(round, std::stoi(a.substr(0, sp)))] = std::stoll(a.substr(sp + 1));
        }
        for (const auto& [path, size] : last) {
          const Json* rec = base::find(cur, path);
          EXPECT_GE(rec == nullptr ? -1LL : rec->value("size", -1LL), size) << path << " round " << round;
        }
        return !HasFailure();
      });
  EXPECT_EQ(tally.rounds, 200);
  EXPECT_EQ(tally.kills, 200);
  // Every round of lanes 0 and 2 acknowledges its first commit before the
  // kill; the rounds of lanes 1 and 3 end at their first rename.
  EXPECT_GE(tally.acked, 100);
  std::printf("capture cursor kill campaign: %d kills, %ld commits acknowledged, 0 lost\n", tally.kills, tally.acked);
}

}  // namespace
}  // namespace tamberlow::transcript_hook
