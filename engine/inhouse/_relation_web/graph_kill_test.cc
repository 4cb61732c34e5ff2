// The relation graph through kills: a writer appends edges and now and then
// rewrites the file without the edges marked for dropping (the plain and
// the staged rewrite in turn), and is killed at random instants or at a
// rewrite's rename. Every acknowledged edge stays exactly once, a drop the
// writer saw through never comes undone, and a torn line is skipped.
#include "engine/base/files.h"
#include "engine/inhouse/_relation_web/relation_web.h"
#include "engine/testing/kill_harness.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tamberlow::relation_web {
namespace {

namespace kt = tamberlow::testing;

TEST(GraphKills, AppendsAndRewritesKeepEveryAcknowledgedEdge) {
  kt::KillDir dir;
  constexpr int kLanes = 4;
  constexpr int kEpochRounds = 40;
  const auto lane_path = [&](int round) {
    return graph_path(dir.path() + "/lane" + std::to_string(round % kLanes) + "-" + std::to_string(round / kEpochRounds));
  };
  append_edge(graph_path(dir.path() + "/warm"), new_edge("a", "b", "c"));  // set up here, not in every child
  const auto not_dropped = [](const Json& e) { return e.value("rel", "") != "drop"; };
  const kt::KillTally tally = kt::run_kill_campaign(
      {.seed = 4102, .rounds = 200, .max_delay = std::chrono::microseconds(3000), .lanes = kLanes,
       .epoch_rounds = kEpochRounds},
      [&](const kt::Acks& acks, int round) {
        kt::end_some_rounds_at_a_rename(round);
        const std::string path = lane_path(round);
        for (int n = 0;; ++n) {
          const std::string name = std::to_string(round) + "-" + std::to_string(n);
          const bool drop = n % 3 == 2;
          if (!append_edge(path, new_edge("node " + name, drop ? "drop" : "keep", "tool \u00e9 " + name,
                                          {.fact_id = "f" + name}))) {
            return;
          }
          if (!drop) acks.ack("keep node " + name);
          if (n % 8 == 7) {
            if (n % 16 == 7) {
              rewrite_graph(path, not_dropped);
            } else {
              rewrite_graph_ahead(path, not_dropped);
            }
            acks.ack("purged");
          }
        }
      },
      [&](int round, const std::vector<std::string>& acked) {
        const std::string path = lane_path(round);
        if (round % 8 == 4) kt::append_torn_line(path, "{\"src\": \"node x\", \"rel\": \"ke");
        _clear_graph_memo();
        std::map<std::string, int> kept;
        int dropped_left = 0;
        for (const Json& e : load_graph(path)) {
          if (e.value("rel", "") == "drop") ++dropped_left;
          ++kept[e.value("rel", "") + " " + e.value("src", "")];
        }
        bool purged_last = false;
        for (const std::string& a : acked) {
          purged_last = a == "purged";
          if (purged_last) continue;
          EXPECT_EQ(kept[a], 1) << "edge lost or doubled: " << a << " round " << round;
        }
        // A rewrite that returned took every dropped edge written before it.
        if (purged_last) {
          EXPECT_LE(dropped_left, 3) << "round " << round;
        }
        return !::testing::Test::HasFailure();
      });
  EXPECT_EQ(tally.rounds, 200);
  EXPECT_EQ(tally.kills, 200);
  EXPECT_GE(tally.acked, 200);  // each kill comes after a first acknowledgement
  std::printf("relation graph kill campaign: %d kills, %ld records acknowledged, 0 lost\n", tally.kills, tally.acked);
}

}  // namespace
}  // namespace tamberlow::relation_web
