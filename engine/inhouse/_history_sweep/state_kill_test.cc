// The session history through kills: a writer appends sessions-ledger
// records and saves the backfill throughput figures, and is killed at random
// instants or at the figures' rename. Every acknowledged record is in the
// ledger once, each session reads as its latest acknowledged record (or a
// later one), and a saved figure never falls back to an older value.
#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/inhouse/_history_sweep/history_sweep.h"
#include "engine/testing/kill_harness.h"
#include "engine/testing/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tamberlow::history_sweep {
namespace {

namespace kt = tamberlow::testing;

// Each round has two halves: an endless writer, and a check comparing the files with what that
// writer acknowledged. Rounds of one lane within an epoch share their folders, so later writers
// start on files that earlier kills left behind.
TEST(SessionStateKills, LedgerRecordsAndFiguresSurviveEveryKill) {
  kt::KillDir dir;
  constexpr int kLanes = 4;
  constexpr int kEpochRounds = 40;
  // Lane, then epoch: round 45 gives "1-1", shared by rounds 41, 45 and so on to 77.
  const auto epoch_tag = [](int round) { return std::to_string(round % kLanes) + "-" + std::to_string(round / kEpochRounds); };
  const auto mem_of = [&](int round) { return dir.path() + "/mem" + epoch_tag(round); };
  const auto data_root_of = [&](int round) { return dir.path() + "/data" + epoch_tag(round); };
  for (int round = 0; round < 200 + kLanes; round += kLanes) {
    // The figures need their folder made beforehand: saving them creates none and swallows its
    // errors, while _ledger_append makes its own.
    for (int lane = 0; lane < kLanes; ++lane) ASSERT_TRUE(base::make_dirs(data_root_of(round + lane)));
  }
  constexpr int kSessions = 6;
  // Once here first, so no child pays for what the first call sets up.
  _ledger_append(dir.path() + "/warm", Json{{"session", "w"}});
  // Must follow the append above, which creates the warm folder.
  _save_backfill_rate(1.0, dir.path() + "/warm");
  const kt::KillTally tally = kt::run_kill_campaign(
      {.seed = 4106, .rounds = 200, .max_delay = std::chrono::microseconds(3000), .lanes = kLanes,
       .epoch_rounds = kEpochRounds},
      [&](const kt::Acks& acks, int round) {
        kt::end_some_rounds_at_a_rename(round);
        const std::string mem = mem_of(round), data_root = data_root_of(round);
        // There is no way out of this loop but the kill.
        for (int n = 0;; ++n) {
          // Grows within a round and from round to round (round 7, n 12 gives 700012), so a larger
          // number means a later write and no two records share a line.
          const long long seq = round * 100000LL + n;
          const std::string sid = fmt::format("s{}", n % kSessions);
          _ledger_append(mem, Json{{"session", sid}, {"kind", "backfill"}, {"covered_bytes", seq}});
          // Acknowledged only after the append returns; a kill in between leaves a record on disk
          // that was never acknowledged.
          acks.ack("rec " + sid + " " + std::to_string(seq));
          if (n % 4 == 3) {
            _save_backfill_rate(static_cast<double>(seq), data_root);
            acks.ack("rate " + std::to_string(seq));
            _save_text_ratio(static_cast<double>(seq) / 4, data_root);
            acks.ack("ratio " + std::to_string(seq));
          }
        }
      },
      [&](int round, const std::vector<std::string>& acked) {
        const std::string mem = mem_of(round), data_root = data_root_of(round);
        // Rounds 2, 10, 18 and so on. The text lacks its closing brace, so the reader drops it,
        // and its round number keeps torn lines from counting as doubled.
        if (round % 8 == 2) {
          kt::append_torn_line(_sessions_ledger_path(mem), "{\"session\": \"s1\", \"torn\": " + std::to_string(round));
        }
        std::map<std::string, int> lines_of;
        for (const std::string& l : base::split_lf(base::read_file(_sessions_ledger_path(mem)).value_or(""))) {
          lines_of[l]++;
        }
        const Json latest = _read_sessions_ledger(mem);
        std::map<std::string, long long> last;
        long long rate = 0, ratio = 0;
        int acked_records = 0;
        for (const std::string& a : acked) {
          const std::vector<std::string> f = base::split_ws(a);
          if (f[0] == "rate") rate = std::stoll(f[1]);
          if (f[0] == "ratio") ratio = std::stoll(f[1]);
          if (f[0] != "rec") continue;
          ++acked_records;
          last[f[1]] = std::stoll(f[2]);
        }
        // Only a lower bound, since the file also holds lines from earlier rounds of the epoch.
        EXPECT_GE(static_cast<long long>(lines_of.size()), acked_records) << "round " << round;
        for (const auto& [sid, seq] : last) {
          // A missing session gives -1, because 0 is a real number here: round 0 starts at it.
          const long long got = latest.contains(sid) ? record_bytes(latest.at(sid), "covered_bytes") : -1;
          // Not equality: with n 1 acknowledged for s1, the record of n 7 may already be written.
          EXPECT_GE(got, seq) << sid << " round " << round;
        }
        for (const auto& [text, count] : lines_of) {
          if (!text.empty()) {
            EXPECT_EQ(count, 1) << "doubled record: " << text;
          }
        }
        // With no figure acknowledged the bound is 0, which a missing file meets, as it loads as
        // 0.0.
        EXPECT_GE(_load_backfill_rate(data_root), static_cast<double>(rate)) << "round " << round;
        EXPECT_GE(_load_text_ratio(data_root), static_cast<double>(ratio) / 4) << "round " << round;
        return !::testing::Test::HasFailure();
      });
  EXPECT_EQ(tally.rounds, 200);
  EXPECT_EQ(tally.kills, 200);
  EXPECT_GE(tally.acked, 200);  // each kill comes after a first acknowledgement
  std::printf("session state kill campaign: %d kills, %ld records acknowledged, 0 lost\n", tally.kills, tally.acked);
}

}  // namespace
}  // namespace tamberlow::history_sweep
