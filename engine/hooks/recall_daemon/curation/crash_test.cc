// The entries log through kills: a writer appends entries, retires some,
// erases some (the real hard erase) and compacts the log, and is killed at
// random instants or right before or after a rewrite's rename. Whatever the
// instant, every acknowledged entry is there exactly once, an acknowledged
// retirement or erase holds, a torn last line never breaks a load, and no
// lock of the folder stays held by the killed writer.
#include "engine/base/files.h"
#include "engine/base/path_locks.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/kill_harness.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace ev = entry_vault;
namespace kt = tamberlow::testing;

std::string vault_kill_id(int round, int n) { return fmt::format("k{}-{}", round, n); }

// Which earlier entry each step retires or erases: fixed, so an entry that
// no step names must always be current.
constexpr int kRetireEvery = 5;   // step n retires entry n - 2
constexpr int kEraseEvery = 7;    // step n erases entry n - 1
constexpr int kCompactEvery = 11;

class VaultKills : public StoreTest {
 protected:
  // The campaign's own projects, one per lane, on a memory file system. A
  // lane starts a new project every kEpochRounds rounds (the campaign's
  // epochs), so the log (which every check reads whole) stays small while
  // kills still pile up on it.
  static constexpr int kLanes = 4;
  static constexpr int kEpochRounds = 40;
  kt::KillDir projects;
  std::string root_of(int round) const {
    return projects.path() + "/p" + std::to_string(round % kLanes) + "-" + std::to_string(round / kEpochRounds);
  }
  std::string log_of(int round) const { return ev::jsonl_path(ev::project_memory_dir(root_of(round))); }

  void write_until_killed(const kt::Acks& acks, int round) {
    // Some rounds end at the first rename of a rewrite (compaction, erase)
    // rather than at a random instant.
    kt::end_some_rounds_at_a_rename(round);
    if (!base::make_dirs(root_of(round))) return;
    const std::string log = log_of(round);
    for (int n = 0;; ++n) {
      Json e = ev::new_entry("fact number " + std::to_string(n) + " of round " + std::to_string(round), "semantic");
      e["id"] = vault_kill_id(round, n);
      if (!ev::append_entry(log, e)) return;
      acks.ack("add " + vault_kill_id(round, n));
      if (n % kRetireEvery == kRetireEvery - 1 && ev::append_invalidation(log, vault_kill_id(round, n - 2))) {
        acks.ack("retire " + vault_kill_id(round, n - 2));
      }
      if (n % kEraseEvery == kEraseEvery - 1 && engine.erase("w", root_of(round), vault_kill_id(round, n - 1))) {
        acks.ack("erase " + vault_kill_id(round, n - 1));
      }
      if (n % kCompactEvery == kCompactEvery - 1) {
        const ev::FileIdent measured = ev::_file_ident(log);
        std::vector<Json> keep;
        for (const ev::Record& r : ev::current_entries(ev::load_entries(log))) keep.push_back(*r);
        ev::rewrite_log(log, keep, measured);
      }
    }
  }

  bool check(int round, const std::vector<std::string>& acked) {
    const std::string log = log_of(round);
    // A writer killed while it held a lock of the folder held it through
    // an open file of its own, which its death closed.
    for (std::string_view lock : {"", "memory.jsonl", "uses.jsonl", "assoc.jsonl", "memory.md", "graph.jsonl",
                                  "embeddings.f32"}) {
      EXPECT_FALSE(base::lock_is_held(ev::project_memory_dir(root_of(round)), lock)) << "\"" << lock << "\" round " << round;
    }
    std::map<std::string, int> versions;
    std::set<std::string> current;
    const ev::Records records = ev::load_entries(log);
    for (const ev::Record& r : records) ++versions[r->value("id", "")];
    for (const ev::Record& r : ev::current_entries(records)) current.insert(r->value("id", ""));
    std::set<std::string> added, retired, erased;
    for (const std::string& a : acked) {
      const auto sp = a.find(' ');
      const std::string kind = a.substr(0, sp), id = a.substr(sp + 1);
      (kind == "add" ? added : kind == "retire" ? retired : erased).insert(id);
    }
    for (const std::string& id : added) {
      const int n = std::stoi(id.substr(id.find('-') + 1));
      // Entries some step names (retire n+2 or erase n+1) may be gone or
      // retired by a step the kill kept from acknowledging.
      const bool named = (n + 2) % kRetireEvery == kRetireEvery - 1 || (n + 1) % kEraseEvery == kEraseEvery - 1;
      if (erased.contains(id)) {
        EXPECT_EQ(versions[id], 0) << "erased entry came back: " << id << " round " << round;
      } else if (retired.contains(id)) {
        EXPECT_LE(versions[id], 1) << id;
        EXPECT_FALSE(current.contains(id)) << "retired entry is current again: " << id;
      } else if (named) {
        EXPECT_LE(versions[id], 1) << id;
      } else {
        EXPECT_EQ(versions[id], 1) << "acknowledged entry lost or doubled: " << id << " round " << round;
        EXPECT_TRUE(current.contains(id)) << id;
      }
    }
    return !HasFailure();
  }
};

TEST_F(VaultKills, AppendsRetirementsErasesAndCompactionsSurviveEveryKill) {
  {
    // Once here first, so no child pays for what the first calls set up.
    const std::string warm = projects.path() + "/warm";
    ASSERT_TRUE(base::make_dirs(warm));
    Json e = ev::new_entry("warm", "semantic");
    ev::append_entry(ev::jsonl_path(ev::project_memory_dir(warm)), e);
    engine.erase("w", warm, e["id"]);
  }
  const kt::KillTally tally = kt::run_kill_campaign(
      {.seed = 41, .rounds = 200, .max_delay = std::chrono::microseconds(3000), .lanes = kLanes,
       .epoch_rounds = kEpochRounds},
      [&](const kt::Acks& acks, int round) { write_until_killed(acks, round); },
      [&](int round, const std::vector<std::string>& acked) {
        // Now and then a writer died inside a line: the next append must
        // start a clean line and every reader must skip the piece.
        if (round % 8 == 5) kt::append_torn_line(log_of(round), "{\"id\": \"torn-" + std::to_string(round) + "\", \"te");
        return check(round, acked);
      });
  EXPECT_EQ(tally.rounds, 200);
  EXPECT_EQ(tally.kills, 200);
  EXPECT_GE(tally.acked, 200);  // each kill comes after a first acknowledgement
  std::printf("entries log kill campaign: %d kills, %ld records acknowledged, 0 lost\n", tally.kills, tally.acked);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
