/*
 * Runs the corpus against a real store on disk and checks two things an injection writes: the
 * project's ring of injected ids, and the use and co-use logs of the entry store. The ring tests
 * write through `record`, then either read the file's lines for its exact form or ask
 * `_recent_injected` for what a later request would see. Two tests kill a writing child process
 * and have the parent check the file left behind. The last one does so over several projects of
 * its own and compares the ring with the ids the children acknowledged.
 */
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/regex.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/testing/kill_harness.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

namespace tamberlow::recall_daemon::testing {
namespace {

class UseLogsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // With the directory there, a ring that is missing later means that nothing was recorded, not
    // that it had nowhere to go.
    ASSERT_TRUE(base::make_dirs(mem_dir()));
  }
  std::string ring() const { return engine.for_tests().corpus._injected_path(root()); }
  // `ws` is Json rather than a string so that a test can record a null workspace too.
  void record(const Json& ws, std::vector<Json> ids) { engine.for_tests().corpus._record_injected(root(), ws, ids); }
};

TEST_F(UseLogsTest, RingKeepsTheLastTwentyRecordsInTheirExactForm) {
  // A record without ids writes nothing, not even an empty file.
  record("w", {});
  EXPECT_FALSE(base::file_exists(ring()));

  // Records w0 to w20 are one more than the ring holds, so w0 falls out and w1 becomes the first
  // line.
  for (int i = 0; i < 21; ++i) record(fmt::format("w{}", i), {fmt::format("id{}", i), "é"});
  std::vector<std::string> got = lines(ring());
  ASSERT_EQ(got.size(), 20u);
  EXPECT_TRUE(base::read_file(ring())->ends_with("]}\n"));
  const base::Regex form(R"(\{"at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00", "ws": "w1", "ids": \["id1", "\\u00e9"\]\})");
  EXPECT_TRUE(form.full_match(got.front())) << got.front();
  EXPECT_NE(got.back().find("\"ws\": \"w20\""), std::string::npos);

  // Twenty ids exceed the limit of one record, so 16 are stored; the null workspace stays a JSON
  // null.
  std::vector<Json> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(fmt::format("x{}", i));
  record(nullptr, twenty);
  std::optional<Json> last = base::parse_json(lines(ring()).back());
  EXPECT_EQ((*last)["ws"], nullptr);
  EXPECT_EQ((*last)["ids"].size(), 16u);
}

TEST_F(UseLogsTest, ForeignLinesDoNotBreakTheRing) {
  ASSERT_TRUE(base::atomic_write(ring(), "\n  \nnot json\n[1, 2]\n\xff\xfe broken\n"));
  // The reader must pass over every kind of foreign line, including `[1, 2]`, which parses but is
  // no record.
  EXPECT_TRUE(engine.for_tests().corpus._recent_injected(root(), "w").empty());
  record("w", {"a"});
  std::vector<std::string> got = lines(ring());
  ASSERT_EQ(got.size(), 3u);  // blank and undecodable lines gone, the others kept
  EXPECT_EQ(got[0], "not json");
  EXPECT_EQ(got[1], "[1, 2]");
  EXPECT_EQ(engine.for_tests().corpus._recent_injected(root(), "w"), (std::vector<std::string>{"a"}));
}

TEST_F(UseLogsTest, RecentInjectionsAreNewestFirstPerWorkspaceWithinTheAge) {
  tamberlow::testing::FakeClock clock(1767225600.0);  // 2026-01-01T00:00:00Z
  record("old", {"stale"});
  // Makes "old" 60 seconds older than the records after it, so that one later moment falls between
  // their two expiries.
  clock.advance(60);
  record("w", {"a", "b"});
  record("other", {"x"});
  record("w", {"b", "c"});
  record(nullptr, {"n"});
  record("w", {"d"});
  // Newest record first, ids in their order within a record, repeats dropped: d, then b and c,
  // then only a, as b is already listed.
  EXPECT_EQ(engine.for_tests().corpus._recent_injected(root(), "w"), (std::vector<std::string>{"d", "b", "c", "a"}));
  EXPECT_EQ(engine.for_tests().corpus._recent_injected(root(), nullptr), (std::vector<std::string>{"n"}));

  clock.advance(44 * 60 + 1);
  EXPECT_EQ(engine.for_tests().corpus._recent_injected(root(), "old").size(), 0u);  // 45 minutes and 1 s
  EXPECT_EQ(engine.for_tests().corpus._recent_injected(root(), "w").size(), 4u);    // 44 minutes and 1 s
  // The records of "w" are now 2761 seconds old, past the default limit of 2700.
  clock.advance(2 * 60);
  EXPECT_TRUE(engine.for_tests().corpus._recent_injected(root(), "w").empty());

  // Fifteen ids fit in one record (16), so the cut to 12 is made by the reader, which keeps the
  // front of the list.
  std::vector<Json> many;
  for (int i = 0; i < 15; ++i) many.push_back(fmt::format("m{}", i));
  record("w", many);
  std::vector<std::string> got = engine.for_tests().corpus._recent_injected(root(), "w");
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got.front(), "m0");
  EXPECT_EQ(got.back(), "m11");
}

TEST_F(UseLogsTest, ConcurrentRecordingsLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2; ++i) record("w", {fmt::format("t{}-{}", t, i)});
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 2 records each make 16, below the ring's 20, so a missing line is a lost write
  // and not the trimming.
  EXPECT_EQ(lines(ring()).size(), 16u);
  EXPECT_EQ(engine.for_tests().corpus._recent_injected(root(), "w", 60).size(), 12u);
}

// The ring is replaced whole: a reader beside a writer, or the file after a
// writer was killed at any instant, always shows the records already made.
TEST_F(UseLogsTest, RingIsNeverSeenEmptyByAReaderOrAfterAKill) {
  // Starts from a full ring: a reader then has ids to find from its first read, and each further
  // record leaves the count at 20.
  for (int i = 0; i < 20; ++i) record("w", {"seed" + std::to_string(i)});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) record("w", {fmt::format("n{}", i)});
    done = true;
  });
  int empty_reads = 0;
  while (!done.load()) empty_reads += engine.for_tests().corpus._recent_injected(root(), "w", 60).empty();
  writer.join();
  EXPECT_EQ(empty_reads, 0);

  tamberlow::testing::KillDelays delays(6, std::chrono::microseconds(2000));
  for (int round = 0; round < 40; ++round) {
    tamberlow::testing::run_child_killed_after(
        [&] {
          // The loop has no end of its own; only the kill stops the child.
          for (int i = 0;; ++i) record("w", {fmt::format("k{}", i)});
        },
        delays.next());
    ASSERT_EQ(lines(ring()).size(), 20u) << "round " << round;
  }
}

TEST_F(UseLogsTest, UsesGoToEachEntrysDirectoryWithOneCoUseRecordPerDirectory) {
  const std::string a = add("a");
  const std::string b = add("b");
  const std::string u = add("u", Json::object(), user_dir());
  std::vector<Entry> entries = engine.for_tests().corpus._load_all(root(), "project").entries;
  // This entry names no directory, so its use has nowhere to go.
  entries.push_back(std::make_shared<const Json>(Json{{"id", "loose"}}));

  // Of these seven, b and a count for the project and u for the user directory; the second b, the
  // unknown id, the loose entry and the null must add nothing.
  engine.for_tests().corpus._record_uses(entries, {b, a, u, b, "unknown", "loose", nullptr});
  // One record per directory, one use of each id shown.
  EXPECT_EQ(lines(entry_vault::uses_path(jp(mem_dir()))).size(), 1u);
  EXPECT_EQ(lines(entry_vault::uses_path(jp(user_dir()))).size(), 1u);
  const entry_vault::Records project = entry_vault::load_entries(jp(mem_dir()));
  for (const std::string& id : {a, b}) {
    const auto it = std::find_if(project.begin(), project.end(), [&](const auto& e) { return (*e)["id"] == id; });
    ASSERT_NE(it, project.end());
    EXPECT_EQ((**it)["use_count"], 1) << id;
  }
  std::vector<entry_vault::AssocCount> co = entry_vault::load_assoc(entry_vault::assoc_path(mem_dir()));
  ASSERT_EQ(co.size(), 1u);
  // The pair is stored with the smaller id first, though b was shown before a.
  EXPECT_EQ(co[0].a, std::min(a, b));
  EXPECT_EQ(co[0].b, std::max(a, b));
  // A single id makes no pair, and u is not paired with ids of another directory.
  EXPECT_TRUE(entry_vault::load_assoc(entry_vault::assoc_path(user_dir())).empty());

  engine.for_tests().corpus._record_uses(entries, {});
  EXPECT_EQ(lines(entry_vault::uses_path(jp(mem_dir()))).size(), 1u);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing

namespace tamberlow::recall_daemon::testing {
namespace {

// Recordings killed at random instants or at the rename: the ring holds the
// last twenty records made, the acknowledged ones among them in order; a
// record not acknowledged is at most the one a kill caught between the
// write and its acknowledgement.
TEST_F(UseLogsTest, KillCampaignKeepsTheLastAcknowledgedRecords) {
  namespace kt = tamberlow::testing;
  // The campaign's own projects, one per lane, on a memory file system.
  const kt::KillDir projects;
  // Rounds 1, 5 and 9 all write to p1, so a ring carries records from one round of its lane into
  // the next.
  constexpr int kLanes = 4;
  const auto root_of = [&](int round) { return projects.path() + "/p" + std::to_string(round % kLanes); };
  const auto record_in = [&](int round, const std::string& id) {
    engine.for_tests().corpus._record_injected(root_of(round), "w", {id});
  };
  for (int lane = 0; lane < kLanes; ++lane) {
    ASSERT_TRUE(base::make_dirs(root_of(lane)));
    ASSERT_TRUE(base::make_dirs(entry_vault::project_memory_dir(root_of(lane))));
    for (int i = 0; i < 20; ++i) record_in(lane, "seed" + std::to_string(i));
  }
  const kt::KillTally tally = kt::run_kill_campaign(
      {.seed = 4105, .rounds = 200, .max_delay = std::chrono::microseconds(3000), .lanes = kLanes},
      [&](const kt::Acks& acks, int round) {
        kt::end_some_rounds_at_a_rename(round);
        for (int n = 0;; ++n) {
          const std::string id = fmt::format("r{}-{}", round, n);
          record_in(round, id);
          // Acknowledged only after the record call returned, so a kill leaves at most one written
          // id per round unacknowledged.
          acks.ack(id);
        }
      },
      [&](int round, const std::vector<std::string>& acked) {
        std::vector<std::string> ring_ids;
        for (const std::string& l : lines(engine.for_tests().corpus._injected_path(root_of(round)))) {
          const std::optional<Json> rec = base::parse_json(l);
          ring_ids.push_back(rec ? rec->at("ids").at(0).get<std::string>() : "<bad line>");
        }
        EXPECT_EQ(ring_ids.size(), 20u) << "round " << round;
        if (acked.empty()) return !HasFailure();
        // The last acknowledged record of each round, by round.
        std::map<std::string, std::string> last_of_round;
        const std::set<std::string> acked_set(acked.begin(), acked.end());
        // Later ids overwrite earlier ones, so this relies on `acked` being in the order made.
        for (const std::string& id : acked) last_of_round[id.substr(0, id.find('-'))] = id;
        std::vector<std::string> kept;
        for (const std::string& id : ring_ids) {
          if (acked_set.contains(id)) {
            kept.push_back(id);
            continue;
          }
          if (id.starts_with("seed")) continue;
          // Written but not acknowledged: the next record after its round's
          // last acknowledged one (its first, when it acknowledged none).
          const std::string round_tag = id.substr(0, id.find('-'));
          const std::string& last = last_of_round[round_tag];
          // After "r12-4" only "r12-5" may be in the ring unacknowledged; an empty `last` gives 0.
          const int next = last.empty() ? 0 : std::stoi(last.substr(last.find('-') + 1)) + 1;
          EXPECT_EQ(std::stoi(id.substr(id.find('-') + 1)), next) << id << " round " << round;
        }
        if (kept.empty()) {
          // The last acknowledged record may have left the ring only if every
          // record in it came after, one per round a kill caught between the
          // write and its acknowledgement (a lane whose rounds all end at a
          // rename).
          std::set<std::string> rounds_in_ring;
          for (const std::string& id : ring_ids) {
            EXPECT_FALSE(id.starts_with("seed")) << "no acknowledged record in the ring, round " << round;
            rounds_in_ring.insert(id.substr(0, id.find('-')));
          }
          // Two ids of one round would mean the earlier was acknowledged before the later was
          // written, and so would be in `kept`.
          EXPECT_EQ(rounds_in_ring.size(), ring_ids.size()) << "no acknowledged record in the ring, round " << round;
          return !HasFailure();
        }
        EXPECT_EQ(kept.back(), acked.back()) << "last acknowledged record missing, round " << round;
        // Compares the tails over the shorter length. Had the ring kept r1-0 and r1-2 of three
        // acknowledged, k is 2 and the tail r1-1, r1-2 exposes the gap.
        const auto k = std::min(kept.size(), acked.size());
        EXPECT_EQ(std::vector<std::string>(kept.end() - static_cast<std::ptrdiff_t>(k), kept.end()),
                  std::vector<std::string>(acked.end() - static_cast<std::ptrdiff_t>(k), acked.end()))
            << "round " << round;
        return !HasFailure();
      });
  EXPECT_EQ(tally.rounds, 200);
  EXPECT_EQ(tally.kills, 200);
  std::printf("injected-memory ring kill campaign: %d kills, %ld records acknowledged, 0 lost\n", tally.kills,
              tally.acked);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
