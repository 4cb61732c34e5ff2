#include "engine/hooks/_event_journal/transcript_follow.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/testing/fault_injection.h"
#include "engine/testing/testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tamberlow::event_journal {
namespace {

using base::Json;
namespace tl = test_lines;

void append_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// The parsed ledger's records, as lines.
std::vector<std::string> ledger_lines(const std::string& mem_dir) {
  _clear_ledger_memo();
  std::vector<std::string> out;
  for (const LedgerRecord* e : *_parsed_ledger(ledger_path(mem_dir)).all) out.push_back(line(*e));
  return out;
}

// Every tool call is on at most two ledger lines: without its outcome,
// then with it.
void expect_no_call_doubled(const std::string& mem_dir) {
  std::map<std::string, std::vector<Json>> lines;
  for (const Json& rec : tamberlow::testing::read_json_lines(ledger_path(mem_dir))) {
    lines[rec["tid"].get<std::string>()].push_back(rec["ok"]);
  }
  for (const auto& [tid, oks] : lines) {
    EXPECT_TRUE(oks.size() == 1 || (oks.size() == 2 && oks[0].is_null() && !oks[1].is_null()))
        << tid << " has " << oks.size() << " lines";
  }
}

class FollowTest : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    transcript_ = tmp_ + "/session.jsonl";
    ASSERT_TRUE(base::make_dirs(tmp_ + "/proj"));
    followed_ = tmp_ + "/proj/.tamberlow/followed";
    whole_ = tmp_ + "/proj/.tamberlow/whole";
  }
  void TearDown() override {
    _clear_ledger_memo();
    HomeFixture::TearDown();
  }

  std::string transcript_, followed_, whole_;
};

// The transcript grows in cuts of any size (mid-line, mid-character), and
// the follower is now and then replaced by one made from the last cursor
// stored, as a restarted daemon makes it. At every step the cursor stands
// at the end of the last complete line; at the end the ledger equals the
// one the whole text gives, no call on more than its two lines.
TEST_F(FollowTest, EveryCallOnceWhateverTheCutsAndRestarts) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    const std::string whole = tl::session(rng, 40);
    base::remove_file(transcript_);
    std::filesystem::remove_all(followed_);
    std::filesystem::remove_all(whole_);
    ASSERT_GT(ingest_raw(whole_, whole), 0);

    FollowCursor stored;
    std::optional<TranscriptFollow> follow;
    for (std::size_t pos = 0; pos < whole.size();) {
      const std::size_t n = std::min<std::size_t>(whole.size() - pos, 1 + rng() % 30000);
      append_file(transcript_, std::string_view(whole).substr(pos, n));
      pos += n;
      if (!follow || rng() % 4 == 0) follow.emplace(followed_, stored);
      ASSERT_TRUE(follow->catch_up(transcript_, [&](const FollowCursor& c) { stored = c; }).has_value());
      const std::size_t complete = whole.rfind('\n', pos - 1);
      ASSERT_EQ(follow->cursor().read, complete == std::string::npos ? 0 : static_cast<std::int64_t>(complete + 1));
      ASSERT_EQ(stored, follow->cursor());
      ASSERT_LE(follow->cursor().resume, follow->cursor().read);
    }
    // The last call waits for its result: a restart reads again from it.
    EXPECT_EQ(stored.resume, static_cast<std::int64_t>(whole.rfind("{\"parentUuid\"")));
    EXPECT_EQ(ledger_lines(followed_), ledger_lines(whole_)) << "seed " << seed;
    expect_no_call_doubled(followed_);

    append_file(transcript_, tl::result("toolu_last", true));
    follow.emplace(followed_, stored);
    EXPECT_EQ(follow->catch_up(transcript_), 1);
    EXPECT_EQ(follow->cursor().resume, follow->cursor().read);
    EXPECT_EQ(tamberlow::testing::read_json_lines(ledger_path(followed_)).back()["ok"], false);
  }
}

// A line longer than a piece is read whole; a transcript replaced by
// another file is read again from its start, and its calls the ledger
// holds already are not appended again.
TEST_F(FollowTest, LongLinesAndReplacedTranscripts) {
  const std::string first = tl::call("a1", "Bash", {{"command", "make"}}) +
                            tl::result("a1", false, std::string(FOLLOW_PIECE_BYTES + 1000, 'x')) +
                            tl::call("a2", "Bash", {{"command", "make test"}});
  base::atomic_write(transcript_, first);
  TranscriptFollow follow(followed_, {});
  // a1 is in the first piece, its result alone fills the next: a1 without
  // its outcome, a1 with it, a2.
  EXPECT_EQ(follow.catch_up(transcript_), 3);
  EXPECT_EQ(follow.cursor().read, static_cast<std::int64_t>(first.size()));
  EXPECT_EQ(ledger_lines(followed_).front().find("\"ok\": true") != std::string::npos, true);

  // Other bytes before the cursor: the file was replaced, not grown.
  std::string other = first;
  other.replace(other.find("make test"), 9, "make lint");
  const std::string renamed = tmp_ + "/next.jsonl";
  base::atomic_write(renamed, other + tl::call("b1", "Read", {{"file_path", "/p/x"}}));
  ASSERT_EQ(::rename(renamed.c_str(), transcript_.c_str()), 0);
  EXPECT_EQ(follow.catch_up(transcript_), 1);  // b1 only: a1 and a2 are known
  // Cut shorter: read again from its start, nothing new.
  base::atomic_write(transcript_, tl::call("a1", "Bash", {{"command", "make"}}));
  EXPECT_EQ(follow.catch_up(transcript_), 0);
  EXPECT_EQ(follow.catch_up(tmp_ + "/missing.jsonl"), std::nullopt);
  expect_no_call_doubled(followed_);
}

// The follower of a restarted daemon, killed in its catch-up: right before
// or right after storing its cursor (its calls appended), or at a random
// instant (reading, appending, syncing, storing). The next one goes on from
// the cursor last stored. No call is lost or doubled.
TEST_F(FollowTest, KilledCatchUpsLoseAndDoubleNothing) {
  namespace kt = tamberlow::testing;
  std::mt19937 rng(51);
  const std::string whole = tl::session(rng, 60);
  ASSERT_GT(ingest_raw(whole_, whole), 0);
  const std::string cursor_file = tmp_ + "/cursor.json";
  auto load = [&] {
    const std::optional<std::string> text = base::read_file(cursor_file);
    if (!text) return FollowCursor();
    const Json c = base::parse_json(*text).value();
    return FollowCursor{c["read"].get<std::int64_t>(), c["resume"].get<std::int64_t>(), c["mark"].get<std::uint64_t>()};
  };
  auto store = [&](const FollowCursor& c) {
    base::atomic_write(cursor_file, base::dump_compact(Json{{"read", c.read}, {"resume", c.resume}, {"mark", c.mark}}),
                       base::TmpName::kUnique);
  };
  // Once here first, so no child pays for what the first call sets up.
  TranscriptFollow(tmp_ + "/proj/.tamberlow/warm", {}).catch_up(transcript_);
  kt::KillDelays delays(51, std::chrono::microseconds(4000));
  int round = 0, killed = 0;
  for (std::size_t pos = 0; pos < whole.size(); ++round) {
    const std::size_t n = std::min<std::size_t>(whole.size() - pos, 5000 + rng() % 40000);
    append_file(transcript_, std::string_view(whole).substr(pos, n));
    pos += n;
    const int mode = round % 3;
    auto body = [&] {
      TranscriptFollow(followed_, load()).catch_up(transcript_, [&](const FollowCursor& c) {
        if (mode == 0) kt::die_here();
        store(c);
        if (mode == 1) kt::die_here();
      });
    };
    const kt::ChildEnd end = mode == 2 ? kt::run_child_killed_after(body, delays.next()) : kt::run_child(body);
    ASSERT_NE(end, kt::ChildEnd::kFailed);
    killed += end == kt::ChildEnd::kKilled;
    expect_no_call_doubled(followed_);
  }
  TranscriptFollow(followed_, load()).catch_up(transcript_, store);
  EXPECT_GT(killed, round / 2);
  EXPECT_EQ(ledger_lines(followed_), ledger_lines(whole_));
  expect_no_call_doubled(followed_);
  std::printf("follow kill rounds: %d, %d killed, nothing lost or doubled\n", round, killed);
}

}  // namespace
}  // namespace tamberlow::event_journal
