// The ledger through kills: a writer ingests tool calls (started, then with
// their outcome) and compacts the ledger now and then, and is killed at
// random instants or at a compaction's rename. Every call acknowledged is in
// the parsed ledger exactly once with its outcome, and a torn last line
// never breaks a load.
#include "engine/base/files.h"
#include "engine/hooks/_event_journal/compaction.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_event_journal/journal_test_support.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/testing/kill_harness.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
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
          const std::string tid = "t" + std::to_string(round) + "-" + std::to_string(n);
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

}  // namespace
}  // namespace tamberlow::event_journal
