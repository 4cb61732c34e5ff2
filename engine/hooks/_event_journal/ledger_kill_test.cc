// The ledger through kills: a writer ingests tool calls (started, then with
// their outcome) and compacts the ledger now and then, and is killed at
// random instants or at a compaction's rename. Every call acknowledged is in
// the parsed ledger exactly once with its outcome, and a torn last line
// never breaks a load. A follower killed while it reads a session again
// never writes a call twice.
#include "engine/base/files.h"
#include "engine/base/json_scan.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/compaction.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/hooks/_event_journal/transcript_follow.h"
#include "engine/testing/kill_harness.h"
#include "engine/testing/testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamberlow::event_journal {
namespace {

namespace kt = tamberlow::testing;
namespace tl = test_lines;
using base::Json;

TEST(LedgerKills, AppendsAndCompactionsKeepEveryAcknowledgedCall) {
  kt::KillDir dir;
  constexpr int kLanes = 4;
  constexpr int kEpochRounds = 40;
  const auto lane_dir = [&](int round) {
    return dir.path() + "/lane" + std::to_string(round % kLanes) + "-" + std::to_string(round / kEpochRounds);
  };
  // Once here first, so no child pays for what the first call sets up.
  ingest_raw(dir.path() + "/warm", tl::call("warm", "Bash", {{"command", "ls"}}));
  _clear_ledger_memo();
  const kt::KillTally tally = kt::run_kill_campaign(
      {.seed = 4101, .rounds = 200, .max_delay = std::chrono::microseconds(3000), .lanes = kLanes,
       .epoch_rounds = kEpochRounds},
      [&](const kt::Acks& acks, int round) {
        kt::end_some_rounds_at_a_rename(round);
        for (int n = 0;; ++n) {
          const std::string tid = fmt::format("t{}-{}", round, n);
          const std::string started = tl::call(tid, "Bash", {{"command", "ls " + tid}});
          ingest_raw(lane_dir(round), started);
          ingest_raw(lane_dir(round), started + tl::result(tid));
          acks.ack(tid);
          if (n % 6 == 5) rewrite_ledger(lane_dir(round));
        }
      },
      [&](int round, const std::vector<std::string>& acked) {
        const std::string lpath = lane_dir(round) + "/ledger.jsonl";
        if (round % 8 == 6) kt::append_torn_line(lpath, "{\"ev\": \"command\", \"at\": \"x\", \"tool\": \"Ba");
        _clear_ledger_memo();
        std::map<std::string, int> seen;
        std::map<std::string, Json> outcome;
        for (const LedgerRecord* e : *_parsed_ledger(lpath).all) {
          const std::string tid(e->get("tid").str());
          ++seen[tid];
          outcome[tid] = e->get("ok").to_json();
        }
        for (const std::string& tid : acked) {
          EXPECT_EQ(seen[tid], 1) << "call lost or doubled: " << tid << " round " << round;
          // The started line never wins over the outcome written after it.
          EXPECT_EQ(outcome[tid], true) << tid;
        }
        return !::testing::Test::HasFailure();
      });
  EXPECT_EQ(tally.rounds, 200);
  EXPECT_EQ(tally.kills, 200);
  EXPECT_GE(tally.acked, 200);  // each kill comes after a first acknowledgement
  std::printf("ledger kill campaign: %d kills, %ld calls acknowledged, 0 lost\n", tally.kills, tally.acked);
}

// A follower restarted again and again over a session of 800 edits (a
// ledger of over half a megabyte) whose first call
// never gets its result, so that each restart reads the whole session again;
// every fourth one has lost its stored cursor and reads it from the start,
// and the ledger is compacted now and then. Killed at random instants (in
// the re-read, in an append, at a rename), it never writes a call twice:
// the ledger file holds each call on one line, and on a second one only
// when the first had no outcome, and every call acknowledged is there with
// its outcome.
TEST(LedgerKills, RereadsNeverWriteACallTwice) {
  kt::KillDir dir;
  const std::string tp = dir.path() + "/session.jsonl";
  const std::string mem = dir.path() + "/proj/.tamberlow/mem";
  ASSERT_TRUE(base::make_dirs(dir.path() + "/proj"));
  const std::string cursor_file = dir.path() + "/cursor.json";
  auto load = [&] {
    const std::optional<Json> c = base::parse_json(base::read_file(cursor_file).value_or(""));
    if (!c || !c->is_object()) return FollowCursor();
    return FollowCursor{(*c)["read"].get<std::int64_t>(), (*c)["resume"].get<std::int64_t>(),
                        (*c)["mark"].get<std::uint64_t>()};
  };
  auto store = [&](const FollowCursor& c) {
    base::atomic_write(cursor_file, base::dump_compact(Json{{"read", c.read}, {"resume", c.resume}, {"mark", c.mark}}),
                       base::TmpName::kUnique);
  };
  // One write per turn, as a host appends it (a kill can still cut it): an
  // edit, whose ledger line is one of the longest.
  auto append_turn = [&](const std::string& tid) {
    const std::string turn = tl::call(tid, "Edit", {{"file_path", "/p/src/" + tid + ".py"},
                                                    {"old_string", tid + std::string(400, 'o')},
                                                    {"new_string", tid + std::string(400, 'n')}}) +
                             tl::result(tid);
    const int fd = ::open(tp.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    const bool whole = fd >= 0 && ::write(fd, turn.data(), turn.size()) == static_cast<ssize_t>(turn.size());
    if (fd >= 0) ::close(fd);
    if (!whole) throw std::runtime_error("cannot append to the transcript");
  };

  ASSERT_TRUE(base::atomic_write(tp, tl::call("first", "Bash", {{"command", "make serve"}})));
  for (int i = 0; i < 800; ++i) append_turn(fmt::format("s{}", i));
  ASSERT_EQ(TranscriptFollow(mem, {}).catch_up(tp, store), 801);
  ASSERT_GT(base::file_size(ledger_path(mem)).value_or(0), 640u << 10);
  _clear_ledger_memo();

  const kt::KillTally tally = kt::run_kill_campaign(
      {.seed = 4104, .rounds = 40, .max_delay = std::chrono::microseconds(1000000)},
      [&](const kt::Acks& acks, int round) {
        kt::end_some_rounds_at_a_rename(round);
        const FollowCursor from = round % 4 == 0 ? FollowCursor() : load();
        acks.ack("-");  // the kill may come in the re-read
        TranscriptFollow follow(mem, from);
        for (int n = 0;; ++n) {
          const std::string tid = fmt::format("r{}-{}", round, n);
          append_turn(tid);
          if (!follow.catch_up(tp, store)) throw std::runtime_error("catch-up failed");
          acks.ack(tid);
          if (n % 8 == 7) rewrite_ledger(mem);
        }
      },
      [&](int round, const std::vector<std::string>& acked) {
        // A turn cut by the kill is no turn a host leaves: gone again.
        const std::string text = base::read_file(tp).value_or("");
        if (!text.empty() && text.back() != '\n') {
          EXPECT_EQ(::truncate(tp.c_str(), static_cast<off_t>(text.rfind('\n') + 1)), 0);
        }
        // Each line's tid and outcome ("ok" null or missing: none).
        std::map<std::string, std::vector<bool>> oks;
        for (const std::string& line : base::split_lf(base::read_file(ledger_path(mem)).value_or(""))) {
          const std::optional<base::JsonSpan> rec = base::json_root(line);
          if (!rec || rec->kind != base::JsonKind::kObject) continue;  // a line a kill cut
          const std::optional<base::JsonSpan> ok = base::json_member(*rec, "ok");
          oks[base::json_string(base::json_member(*rec, "tid").value())].push_back(ok && ok->kind != base::JsonKind::kNull);
        }
        for (const auto& [tid, v] : oks) {
          EXPECT_TRUE(v.size() == 1 || (v.size() == 2 && !v[0] && v[1])) << tid << " on " << v.size() << " lines, round " << round;
        }
        EXPECT_EQ(oks.count("s0"), 1u);
        for (const std::string& tid : acked) {
          if (tid == "-") continue;
          EXPECT_TRUE(oks.contains(tid) && oks[tid].back()) << "call lost: " << tid << " round " << round;
        }
        return !::testing::Test::HasFailure();
      });
  EXPECT_EQ(tally.rounds, 40);
  EXPECT_GE(tally.kills, 30);
  std::printf("re-read kill campaign: %d kills, %ld acknowledgements, no call written twice\n", tally.kills,
              tally.acked);
}

}  // namespace
}  // namespace tamberlow::event_journal
