#include "engine/hooks/transcript_hook/capture_cursors.h"

#include "engine/base/files.h"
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

}  // namespace
}  // namespace tamberlow::transcript_hook

namespace tamberlow::transcript_hook {
namespace {

// Commits killed at random instants or at the rename: the cursor file
// always loads as a map, and no transcript's cursor falls back behind a
// commit that returned (which would hand the daemon old text again).
TEST_F(CaptureCursors, KillCampaignNeverLosesACommittedCursor) {
  namespace kt = tamberlow::testing;
  // Four writers at once share the one cursor file, as hook runs do; with
  // fifteen transcripts each they stay below its limit, so none is evicted.
  constexpr int kLanes = 4;
  constexpr int kPaths = 15;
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
          _commit_cursor(transcript(round, n % kPaths), size);
          acks.ack(std::to_string(n % kPaths) + " " + std::to_string(size));
        }
      },
      [&](int round, const std::vector<std::string>& acked) {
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
