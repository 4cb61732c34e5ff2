// The row and id files stay paired through kills: an interrupted append or
// removal never hands a later id someone else's vector.
#include "engine/hooks/_embedding_cache/cache_internal.h"
#include "engine/hooks/_embedding_cache/test_support.h"
#include "engine/testing/kill_harness.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace tamberlow::embedding_cache {
namespace {

using ::testing::ElementsAreArray;
using tamberlow::testing::ChildEnd;

constexpr int kDim = 16;

// Vector of entry n: every component says n, so a mispaired row shows.
IdVec vec_of(int n) { return {fmt::format("e{}", n), std::vector<double>(kDim, static_cast<double>(n))}; }

IdVecs batch(int from, int count) {
  IdVecs out;
  for (int n = from; n < from + count; ++n) out.push_back(vec_of(n));
  return out;
}

// Every id loaded carries its own vector, and the two files are whole and
// equal in length; returns the number of ids.
std::size_t expect_paired(const std::string& d) {
  kEmbedMemo.clear();
  auto map = _load_embed_cache(d);
  for (const auto& [id, v] : map->items()) {
    const float want = std::stof(id.substr(1));
    EXPECT_THAT(std::vector<float>(v.begin(), v.end()), ElementsAreArray(std::vector<float>(kDim, want))) << id;
  }
  if (exists(_embed_cache_path(d))) {
    EXPECT_EQ(slurp(_embed_cache_path(d)).size(), map->size() * kDim * sizeof(float));
  }
  return map->size();
}

using EmbedCrash = CacheTest;

TEST_F(EmbedCrash, TornAppendIsCutBackBeforeTheNextAppend) {
  // What a kill between the row write and the id write leaves: rows past
  // the last id, and a torn last id line. Appending must not pair the new
  // ids with the orphaned rows.
  const std::string d = dir("m");
  _append_embed_vectors(d, batch(0, 3));
  put_file(_embed_cache_path(d), slurp(_embed_cache_path(d)) + le_floats(std::vector<float>(kDim * 2 + 3, 99.0f)));
  put_file(_embed_ids_path(d), slurp(_embed_ids_path(d)) + "e9");
  kEmbedMemo.clear();
  _append_embed_vectors(d, batch(3, 2));
  EXPECT_EQ(expect_paired(d), 5u);
  EXPECT_EQ(slurp(_embed_ids_path(d)), "e0\ne1\ne2\ne3\ne4\n");

  // The same state met by a load first, and by an append to a memoised map.
  const std::string m = dir("memo");
  _append_embed_vectors(m, batch(0, 2));
  _load_embed_cache(m);
  put_file(_embed_cache_path(m), slurp(_embed_cache_path(m)) + le_floats(std::vector<float>(kDim, 99.0f)));
  _append_embed_vectors(m, batch(2, 1));
  EXPECT_EQ(expect_paired(m), 3u);

  // Rows with no id file at all, or no width: nothing pairs, the cache goes.
  const std::string r = dir("rows_only");
  _append_embed_vectors(r, batch(0, 2));
  std::filesystem::remove(_embed_ids_path(r));
  _append_embed_vectors(r, batch(5, 1));
  EXPECT_EQ(expect_paired(r), 1u);
}

TEST_F(EmbedCrash, KillsDuringAppendsNeverMispairARow) {
  const std::string d = dir("m");
  tamberlow::testing::KillDelays delays(27, std::chrono::microseconds(4000));
  int next = 0, killed = 0;
  for (int round = 0; round < 40; ++round) {
    const int from = next;
    ChildEnd end = tamberlow::testing::run_child_killed_after(
        [&] {
          for (int n = from;; n += 64) _append_embed_vectors(d, batch(n, 64));
        },
        delays.next());
    killed += end == ChildEnd::kKilled;
    // The parent appends after every kill, as a restarted daemon would.
    next = from + 100000;
    _append_embed_vectors(d, batch(next, 3));
    next += 3;
    ASSERT_GE(expect_paired(d), 3u) << "round " << round;
    if (HasFailure()) return;
  }
  EXPECT_GT(killed, 20);
}

int die_on_second_rename(const char* from, const char* to) {
  static int calls = 0;
  if (++calls == 2) tamberlow::testing::die_here();
  return std::rename(from, to);
}

TEST_F(EmbedCrash, KillBetweenTheRemovalsRenamesLeavesNoMispairedId) {
  const std::string d = dir("m");
  _append_embed_vectors(d, batch(0, 6));
  ChildEnd end = tamberlow::testing::run_child([&] {
    internal::set_rename_for_testing(die_on_second_rename);
    _remove_embed_vector(d, "e1");
  });
  ASSERT_EQ(end, ChildEnd::kKilled);
  expect_paired(d);
  _append_embed_vectors(d, batch(7, 2));
  EXPECT_GE(expect_paired(d), 2u);
}

}  // namespace
}  // namespace tamberlow::embedding_cache

namespace tamberlow::embedding_cache {
namespace {

int cache_kill_before_rename(const char*, const char*) { tamberlow::testing::die_here(); }
int cache_kill_after_rename(const char* from, const char* to) {
  const int rc = std::rename(from, to);
  tamberlow::testing::die_here();
  return rc;
}

// Appends and removals killed at random instants or at a removal's rename:
// every row stays paired with its id and a removal that returned holds.
TEST_F(EmbedCrash, KillCampaignOfAppendsAndRemovals) {
  namespace kt = tamberlow::testing;
  kt::KillDir kill_dir;
  constexpr int kLanes = 4;
  constexpr int kEpochRounds = 40;
  const auto lane_dir = [&](int round) {
    return kill_dir.path() + "/lane" + std::to_string(round % kLanes) + "-" + std::to_string(round / kEpochRounds);
  };
  _append_embed_vectors(kill_dir.path() + "/warm", batch(0, 1));  // set up here, not in every child
  const kt::KillTally tally = kt::run_kill_campaign(
      {.seed = 4103, .rounds = 200, .max_delay = std::chrono::microseconds(3000), .lanes = kLanes,
       .epoch_rounds = kEpochRounds},
      [&](const kt::Acks& acks, int round) {
        if (round % 4 == 1 && !kt::rehearsing()) internal::set_rename_for_testing(cache_kill_before_rename);
        if (round % 4 == 3 && !kt::rehearsing()) internal::set_rename_for_testing(cache_kill_after_rename);
        const std::string d = lane_dir(round);
        const int base_n = round * 10000;
        for (int b = 0;; ++b) {
          const int from = base_n + b * 4;
          _append_embed_vectors(d, batch(from, 4));
          for (int n = from; n < from + 4; ++n) acks.ack("add e" + std::to_string(n));
          if (b % 3 == 2) {
            _remove_embed_vector(d, fmt::format("e{}", from - 3));
            acks.ack("rm e" + std::to_string(from - 3));
          }
        }
      },
      [&](int round, const std::vector<std::string>& acked) {
        const std::string d = lane_dir(round);
        expect_paired(d);
        kEmbedMemo.clear();
        const auto map = _load_embed_cache(d);
        std::set<std::string> removed;
        for (const std::string& a : acked) {
          if (a.starts_with("rm ")) removed.insert(a.substr(3));
        }
        // The cache is derived data: a kill between its two renames may
        // leave it dropped, to be embedded again, but a removal that
        // returned never comes undone.
        for (const std::string& id : removed) EXPECT_FALSE(map->contains(id)) << id << " round " << round;
        return !HasFailure();
      });
  EXPECT_EQ(tally.rounds, 200);
  EXPECT_EQ(tally.kills, 200);
  EXPECT_GE(tally.acked, 200);  // each kill comes after a first acknowledgement
  std::printf("embedding cache kill campaign: %d kills, %ld records acknowledged, 0 mispaired, 0 removals undone\n",
              tally.kills, tally.acked);
}

}  // namespace
}  // namespace tamberlow::embedding_cache
