// Folding the uses and co-use files: what a roll-up record is, folds racing
// appenders, and folds killed at any instant. The randomised comparison of
// every reader before and after folds (stats and hard erase among them) is
// in the curation tests.
#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/line_reader.h"
#include "engine/base/time.h"
#include "engine/inhouse/_entry_vault/id_sets.h"
#include "engine/inhouse/_entry_vault/rollup.h"
#include "engine/inhouse/_entry_vault/uses_tally.h"
#include "engine/inhouse/_entry_vault/test_support.h"
#include "engine/testing/kill_harness.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace tamberlow::entry_vault::test {
namespace {

// 2026-01-01T00:00:00Z.
constexpr double kJan1 = 1767225600.0;

std::string use_line(const std::string& id, const std::string& at) {
  return base::dump_spaced(Json{{"use", id}, {"at", at}}, base::NonAscii::kKeep) + "\n";
}

std::map<std::string, long long> use_counts(const std::string& jp) {
  std::map<std::string, long long> out;
  for (const Record& r : load_entries(jp)) {
    if (r->contains("use_count")) out[r->at("id").get<std::string>()] = r->at("use_count").get<long long>();
  }
  return out;
}

class RollupTest : public StoreTest {
 protected:
  void TearDown() override { base::set_clock_for_test(nullptr); }
  std::string uses() const { return uses_path(jp()); }
  std::string assoc() const { return assoc_path(dir()); }
  void write(const std::string& path, const std::string& text) const {
    ASSERT_TRUE(base::make_dirs(dir()));
    ASSERT_TRUE(base::atomic_write(path, text));
  }
};

// A line is a roll-up record only when it is exactly one well-formed record
// of its kind; every other line stays what it was: counted as a use or a
// row when it is one, else nothing, and kept in its place by the fold.
TEST_F(RollupTest, OnlyAWellFormedRecordIsARollUp) {
  const std::string kId = "aaaa";
  struct Case {
    const char* line;
    long long uses;  // what the line adds to kId's use count
  };
  const Case cases[] = {
      {R"({"uses_rollup": {"aaaa": ["2026-01-05T10:00:00+00:00", 20454, 2, 3, 1]}})", 3},
      {R"({"uses_rollup": {"aaaa": ["2026-01-05T10:00:00+00:00", 20454, 2, 0, 1]}})", 0},   // a gap of 0
      {R"({"uses_rollup": {"aaaa": ["2026-01-05T10:00:00+00:00", 20454, 0]}})", 0},         // a count of 0
      {R"({"uses_rollup": {"aaaa": ["2026-01-05T10:00:00+00:00", 20454]}})", 0},            // a day without count
      {R"({"uses_rollup": {"aaaa": ["2026-01-05T10:00:00+00:00", 20454.0, 2]}})", 0},       // not a whole number
      {R"({"uses_rollup": {"aaaa": ["", 20454, 2]}})", 0},                                   // no time
      {R"({"uses_rollup": {"aaaa": ["2026-01-05T10:00:00+00:00", 99999999, 2]}})", 0},      // past year 9999
      {R"({"uses_rollup": {"aaaa": ["2026-01-05T10:00:00+00:00", 20454, 2]}, "use": "aaaa"})", 1},  // two keys: a use
      {R"({"uses_rollup": {"aaaa": ["2026-01-05T10:00:00+00:00", 20454, 2]})", 0},           // cut short
      {R"({"use": "aaaa", "at": "2026-01-05T10:00:00+00:00"})", 1},
  };
  ASSERT_TRUE(append_entry(jp(), Json{{"id", kId}, {"text", "t"}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    write(uses(), std::string(c.line) + "\n");
    EXPECT_EQ(use_counts(jp())[kId], c.uses);
    const bool rollup = c.uses == 3;
    EXPECT_EQ(load_uses_rollup(jp()).size(), rollup ? 2u : 0u);
    // A line that is no record stays as it is (a plain use of 2026 is too
    // young for this cut).
    fold_uses(jp(), "2026-01-01");
    EXPECT_EQ(*base::read_file(uses()), std::string(c.line) + "\n");
    EXPECT_EQ(use_counts(jp())[kId], c.uses);
  }
  // The well-formed record: days 20454 (2026-01-01) and 20457, and its time.
  write(uses(), std::string(cases[0].line) + "\n" + use_line(kId, "2026-02-01T00:00:00+00:00"));
  EXPECT_EQ(load_uses_rollup(jp()), (std::map<std::string, long long>{{"2026-01-01", 2}, {"2026-01-04", 1}}));
  EXPECT_EQ(version(load_entries(jp()), kId)["last_used"], "2026-02-01T00:00:00+00:00");

  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(append_entry(jp(), Json{{"id", id}, {"text", "t"}}));
  const struct {
    const char* line;
    std::size_t pairs;
  } co_cases[] = {
      {R"({"co_counts": {"ids": ["a", "b", "c"], "pairs": [0, 1, 4, 2, 0, 1]}})", 2},
      {R"({"co_counts": {"ids": ["a", "b"], "pairs": [0, 2, 4]}})", 0},     // index out of range
      {R"({"co_counts": {"ids": ["a", "a"], "pairs": [0, 1, 4]}})", 0},     // a pair of one id
      {R"({"co_counts": {"ids": ["a", "b"], "pairs": [0, 1]}})", 0},        // not in threes
      {R"({"co_counts": {"ids": ["a", ""], "pairs": [0, 1, 1]}})", 0},      // an empty id
      {R"({"co_counts": {"ids": ["a", "b"], "pairs": [0, 1, 0]}})", 0},     // a count of 0
  };
  for (const auto& c : co_cases) {
    SCOPED_TRACE(c.line);
    write(assoc(), std::string(c.line) + "\n");
    EXPECT_EQ(load_assoc(assoc()).size(), c.pairs);
  }
  const std::vector<AssocCount> read = load_assoc(assoc_path(dir()));
  ASSERT_EQ(read.size(), 0u);
  write(assoc(), std::string(co_cases[0].line) + "\n" + R"({"co": ["c", "a", "b"], "at": "2026-01-01"})" + "\n");
  const std::vector<AssocCount> both = load_assoc(assoc());
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(both[0].a + both[0].b + std::to_string(both[0].n), "ab5");
  EXPECT_EQ(both[1].a + both[1].b + std::to_string(both[1].n), "ca2");
  EXPECT_EQ(both[2].a + both[2].b + std::to_string(both[2].n), "cb1");
}

// A write cut short by a kill (the kernel may stop it between two pages)
// leaves the file ending in part of a line: readers pass over it, the next
// append starts a line of its own after it rather than gluing onto it, and
// a fold keeps it in its place, counting nothing for it.
TEST_F(RollupTest, ACutLastLineIsSkippedAndLeftOnALineOfItsOwn) {
  base::set_clock_for_test([] { return kJan1; });
  for (const char* id : {"k1", "k2", "k3"}) ASSERT_TRUE(append_entry(jp(), Json{{"id", id}, {"text", "t"}}));
  const std::string cut_use = R"({"use": "k1", "at": "2026-01-)";
  const std::string cut_row = R"({"co": ["k3", "k1"], "at": "2028-02-)";
  ASSERT_TRUE(append_use(jp(), "k1"));
  ASSERT_TRUE(append_assoc(assoc(), {"k1", "k2"}));
  write(uses(), *base::read_file(uses()) + cut_use);
  write(assoc(), *base::read_file(assoc()) + cut_row);
  const auto rows = [&] {
    long long n = 0;
    for (const AssocCount& c : load_assoc(assoc())) n += c.n;
    return n;
  };
  EXPECT_EQ(use_counts(jp())["k1"], 1);
  EXPECT_EQ(rows(), 1);

  ASSERT_TRUE(append_use(jp(), "k1"));
  ASSERT_TRUE(append_assoc(assoc(), {"k1", "k2"}));
  for (const auto& [path, cut] : {std::pair{uses(), cut_use}, std::pair{assoc(), cut_row}}) {
    const std::vector<std::string> ls = lines(path);
    ASSERT_EQ(ls.size(), 3u) << path;
    EXPECT_EQ(ls[1], cut) << path;
  }
  EXPECT_EQ(use_counts(jp())["k1"], 2);
  EXPECT_EQ(rows(), 2);

  // Both whole lines fold into the head record; the cut line stays after it.
  fold_use_files(dir(), kJan1 + 86400.0 * (USES_FOLD_DAYS + 10));
  for (const auto& [path, cut] : {std::pair{uses(), cut_use}, std::pair{assoc(), cut_row}}) {
    const std::vector<std::string> ls = lines(path);
    ASSERT_EQ(ls.size(), 2u) << path;
    EXPECT_TRUE(internal::parse_uses_rollup(ls[0]) || internal::parse_co_counts(ls[0])) << ls[0];
    EXPECT_EQ(ls[1], cut) << path;
  }
  EXPECT_EQ(use_counts(jp())["k1"], 2);
  EXPECT_EQ(rows(), 2);
}

// Appenders keep writing while folds run: no use and no row is lost or
// counted twice, and what was folded stays folded.
TEST_F(RollupTest, FoldsRacingAppendersLoseNothing) {
  constexpr int kWriters = 3, kPerWriter = 400;
  const std::vector<std::string> ids = {"e1", "e2", "e3", "e4"};
  for (const std::string& id : ids) ASSERT_TRUE(append_entry(jp(), Json{{"id", id}, {"text", id}}));
  // The store's own appenders (they share the fold's lock), dated over 60
  // days from 2026-01-01 by a clock that moves a day at each look, so every
  // fold finds old lines.
  std::atomic<long long> looks{0};
  base::set_clock_for_test([&] { return kJan1 + 86400.0 * static_cast<double>(looks++ % 60); });
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        append_use(jp(), ids[static_cast<std::size_t>(w + i) % ids.size()]);
        append_assoc(assoc(), {ids[static_cast<std::size_t>(w)], ids[static_cast<std::size_t>(w + 1 + i % 3) % ids.size()]});
      }
    });
  }
  std::thread folder([&] {
    int n = 0;
    while (!done.load()) fold_use_files(dir(), kJan1 + 86400.0 * (10 + (n++ % 50) + USES_FOLD_DAYS));
  });
  for (std::thread& t : writers) t.join();
  done = true;
  folder.join();
  fold_use_files(dir(), kJan1 + 86400.0 * 100);

  long long total = 0;
  for (const auto& [id, n] : use_counts(jp())) total += n;
  EXPECT_EQ(total, kWriters * kPerWriter);
  long long pairs = 0;
  for (const AssocCount& c : load_assoc(assoc())) pairs += c.n;
  EXPECT_EQ(pairs, kWriters * kPerWriter);
  // Everything was older than the last cut: one record left in each file.
  EXPECT_EQ(lines(uses()).size(), 1u) << *base::read_file(uses());
  EXPECT_EQ(lines(assoc()).size(), 1u) << *base::read_file(assoc());
}


// A fold splits its records by the bytes they take as written: ids beside a
// set whose every character is written six bytes wide (a control
// character) still go into records no reader refuses, and every pair counts
// as it did before the fold.
TEST_F(RollupTest, AFoldsRecordsStayWithinTheLineReadersTakeWhateverTheirIds) {
  std::vector<std::string> set;
  for (int i = 0; i < 8; ++i) {
    set.push_back(std::string("p").append(std::to_string(i)));
    ASSERT_TRUE(append_entry(jp(), Json{{"id", set.back()}, {"text", "pinned"}}));
  }
  std::string text = internal::encode_set("k", set) + "\n";
  for (const char c : {'\x01', '\x02', '\x03'}) {
    const std::string beside(std::size_t{1} << 20, c);  // 1 MiB, 6 MiB as written
    ASSERT_TRUE(append_entry(jp(), Json{{"id", beside}, {"text", "beside"}}));
    text += base::dump_spaced(Json{{"co", Json::array({beside})}, {"set", "k"}, {"at", "2026-01-01T00:00:00Z"}},
                              base::NonAscii::kKeep) +
            "\n";
  }
  write(assoc(), text);
  const std::vector<AssocCount> before = load_assoc(assoc());
  ASSERT_EQ(before.size(), 28u + 3u * 8u);

  fold_use_files(dir(), kJan1 + 86400.0 * (USES_FOLD_DAYS + 10));
  EXPECT_NE(base::read_file(assoc()), text);
  for (const std::string& line : lines(assoc())) EXPECT_LE(line.size(), base::RECORD_LINE_MAX);
  const std::vector<AssocCount> after = load_assoc(assoc());
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t k = 0; k < before.size(); ++k) {
    EXPECT_EQ(std::tie(after[k].a, after[k].b, after[k].n), std::tie(before[k].a, before[k].b, before[k].n)) << k;
  }
}


namespace kt = tamberlow::testing;

// Writers in four memory folders, one a round, each killed at a random
// instant or right at a rename. A round's writer runs `step(dir, n, acks)`
// for n = 0, 1, ... under a clock that moves three hours a step, so the
// folds always find old lines, and folds both files every fifth step;
// `check(dir, round, acked, in_flight)` then reads what it left, where
// `in_flight` is the most writes the lane's killed rounds may have made
// without acknowledging them (one a round). The entries `ids` are in every
// folder.
kt::KillTally run_writers(std::uint32_t seed, const std::vector<std::string>& ids,
                          const std::function<void(const std::string&, long long, const kt::Acks&)>& step,
                          const std::function<bool(const std::string&, int, const std::vector<std::string>&, long long)>& check) {
  const kt::KillDir dirs;
  constexpr int kLanes = 4;
  const auto dir_of = [&](int round) { return dirs.path() + "/m" + std::to_string(round % kLanes); };
  for (int lane = 0; lane < kLanes; ++lane) {
    for (const std::string& id : ids) EXPECT_TRUE(append_entry(jsonl_path(dir_of(lane)), Json{{"id", id}, {"text", id}}));
  }
  return kt::run_kill_campaign(
      {.seed = seed, .rounds = 200, .max_delay = std::chrono::microseconds(4000), .lanes = kLanes},
      [&](const kt::Acks& acks, int round) {
        kt::end_some_rounds_at_a_rename(round);
        std::atomic<long long> at{0};
        base::set_clock_for_test([&] { return kJan1 + 10800.0 * static_cast<double>(round * 100 + at.load()); });
        const std::string d = dir_of(round);
        for (long long n = 0;; ++n) {
          at = n;
          step(d, n, acks);
          if (n % 5 == 4) fold_use_files(d, base::now_unix());
        }
      },
      [&](int round, const std::vector<std::string>& acked) {
        return check(dir_of(round), round, acked, round / kLanes + 1);
      });
}

// Every line `ls` of the uses or co-use file at `path` is a record
// (`record` says whether the line is one, and may be at its place), or a
// line a kill cut short. The kernel can stop a write to a file between two
// pages, so a kill may leave the file ending in a cut line: it must not
// parse (no reader counts it), and the next append leaves it behind on a
// line of its own, where the folds keep it (`cut_lines` gathers them, path
// and line).
void expect_whole_lines(const std::string& path, const std::vector<std::string>& ls, std::set<std::string>& cut_lines,
                        const std::function<bool(std::string_view line, std::size_t at)>& record) {
  const bool ends_whole = base::read_file(path).value_or("\n").ends_with('\n');
  for (std::size_t i = 0; i < ls.size(); ++i) {
    if (record(ls[i], i)) continue;
    const std::optional<Json> rec = base::parse_json(ls[i]);
    if (!ends_whole && i + 1 == ls.size()) {
      EXPECT_FALSE(rec) << path << " ends in a line that parses: " << ls[i];
      cut_lines.insert(path + "\n" + ls[i]);
      continue;
    }
    EXPECT_TRUE(cut_lines.contains(path + "\n" + ls[i])) << path << " line " << i << ": " << ls[i];
  }
}

// The fold's one commit point is its rename: a writer appending uses and
// co-use rows through the store and folding every few steps, killed at any
// instant (or right at a rename), leaves files that read whole, with every
// acknowledged use and row counted once, and at most the one use or row in
// flight at the kill counted besides.
TEST_F(RollupTest, KillCampaignLosesNoAcknowledgedUseOrRow) {
  const std::vector<std::string> ids = {"k1", "k2", "k3"};
  std::set<std::string> cut_lines;
  const kt::KillTally tally = run_writers(
      4206, ids,
      [&](const std::string& d, long long n, const kt::Acks& acks) {
        const std::string& id = ids[static_cast<std::size_t>(n) % ids.size()];
        append_use(jsonl_path(d), id);
        append_assoc(assoc_path(d), {id, ids[static_cast<std::size_t>(n + 1) % ids.size()]});
        acks.ack(id);
      },
      [&](const std::string& d, int round, const std::vector<std::string>& acked, long long in_flight) {
        long long uses_total = 0, rows_total = 0;
        for (const auto& [id, n] : use_counts(jsonl_path(d))) uses_total += n;
        for (const AssocCount& c : load_assoc(assoc_path(d))) rows_total += c.n;
        const auto made = static_cast<long long>(acked.size());
        EXPECT_GE(uses_total, made) << "round " << round;
        EXPECT_LE(uses_total, made + in_flight) << "round " << round;
        EXPECT_GE(rows_total, made) << "round " << round;
        EXPECT_LE(rows_total, made + in_flight) << "round " << round;
        // A use, a row, or one record of a fold at the head.
        for (const std::string& path : {uses_path(jsonl_path(d)), assoc_path(d)}) {
          expect_whole_lines(path, lines(path), cut_lines, [](std::string_view line, std::size_t at) {
            if (internal::parse_uses_rollup(line) || internal::parse_co_counts(line)) return at == 0;
            const std::optional<Json> rec = base::parse_json(line);
            return rec && (rec->contains("use") || rec->contains("co"));
          });
        }
        return !HasFailure();
      });
  EXPECT_EQ(tally.rounds, 200);
  EXPECT_GT(tally.kills, 150);
  std::printf("uses fold kill campaign: %d kills, %ld uses acknowledged, 0 lost\n", tally.kills, tally.acked);
}

// Blocks of eight pinned memories (a set the files name) and one other.
struct PinnedBlocks {
  std::vector<std::string> pins, others = {"o1", "o2", "o3"};

  PinnedBlocks() {
    for (int i = 0; i < 8; ++i) pins.push_back(std::string(1, 'p').append(std::to_string(i)));
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> all = pins;
    all.insert(all.end(), others.begin(), others.end());
    return all;
  }
  const std::string& other(long long n) const { return others[static_cast<std::size_t>(n) % others.size()]; }

  // Block n's uses and row, as the daemon records them, in the memory
  // folder `d`.
  void record(const std::string& d, long long n) const {
    std::vector<std::string> block = pins;
    block.push_back(other(n));
    const std::vector<std::string_view> shown(block.begin(), block.end()), lasting(pins.begin(), pins.end());
    append_uses(jsonl_path(d), shown, lasting);
    std::sort(block.begin(), block.end());
    append_assoc(assoc_path(d), block, lasting);
  }

  // What the real readers of `d` give: every pin has as many uses and
  // co-uses as every other, from `made` to `made + in_flight`, and the
  // other ids' share sums to the same.
  void expect_whole(const std::string& d, long long made, long long in_flight, const std::string& trace) const {
    const std::map<std::string, long long> uses = use_counts(jsonl_path(d));
    std::map<std::pair<std::string, std::string>, long long> pairs;
    for (const AssocCount& c : load_assoc(assoc_path(d))) pairs[{c.a, c.b}] += c.n;
    const auto use_of = [&](const std::string& id) { return uses.contains(id) ? uses.at(id) : 0; };
    const auto pair_of = [&](const std::string& a, const std::string& b) {
      const auto it = pairs.find({std::min(a, b), std::max(a, b)});
      return it == pairs.end() ? 0 : it->second;
    };
    const long long blocks_used = use_of(pins[0]), blocks_together = pair_of(pins[0], pins[1]);
    EXPECT_GE(blocks_used, made) << trace;
    EXPECT_LE(blocks_used, made + in_flight) << trace;
    EXPECT_GE(blocks_together, made) << trace;
    EXPECT_LE(blocks_together, made + in_flight) << trace;
    long long others_used = 0, others_together = 0;
    for (const std::string& o : others) {
      others_used += use_of(o);
      others_together += pair_of(pins[0], o);
    }
    EXPECT_EQ(others_used, blocks_used) << trace;
    EXPECT_EQ(others_together, blocks_together) << trace;
    for (const std::string& p : pins) {
      EXPECT_EQ(use_of(p), blocks_used) << p << " " << trace;
      if (p != pins[0]) {
        EXPECT_EQ(pair_of(pins[0], p), blocks_together) << p << " " << trace;
      }
    }
  }
};

// A block's record or row, a set, or a fold's record.
bool block_file_record(std::string_view line) {
  return internal::parse_uses_rollup(line) || internal::assoc_record(line);
}

// A block's traces are whole or not there: a writer recording blocks of
// eight pinned memories (a set the files name) and one other, folding
// every few blocks, killed at any instant (or right at a rename), leaves
// files in which every pin has as many uses and co-uses as every other,
// as many as the blocks acknowledged (or one more, in flight), the other
// ids' share summing to the same; every line is a record or a line a kill
// cut short.
TEST_F(RollupTest, KillCampaignLeavesEveryBlocksRecordsWholeOrAbsent) {
  const PinnedBlocks blocks;
  std::set<std::string> cut_lines;
  const kt::KillTally tally = run_writers(
      4207, blocks.ids(),
      [&](const std::string& d, long long n, const kt::Acks& acks) {
        blocks.record(d, n);
        acks.ack(blocks.other(n));
      },
      [&](const std::string& d, int round, const std::vector<std::string>& acked, long long in_flight) {
        blocks.expect_whole(d, static_cast<long long>(acked.size()), in_flight, "round " + std::to_string(round));
        for (const std::string& path : {uses_path(jsonl_path(d)), assoc_path(d)}) {
          expect_whole_lines(path, lines(path), cut_lines,
                             [](std::string_view line, std::size_t) { return block_file_record(line); });
        }
        return !HasFailure();
      });
  EXPECT_EQ(tally.rounds, 200);
  EXPECT_GT(tally.kills, 150);
  std::printf("block records kill campaign: %d kills, %ld blocks acknowledged, none in part\n", tally.kills,
              tally.acked);
}

// Two writers at once in one memory folder, as two daemons with memos of
// their own, one reaching it through a link to the project: each records
// blocks of pinned memories and folds every few blocks, and the first is
// killed at a random instant (or right at a rename) while the second goes
// on. They start after a kill left both files ending in a cut line. Every
// block either finished counts whole, a block in flight at a kill at most
// once, and none in part; every line is a record or a cut line, which does
// not parse; the first cut line was ended once, by whichever writer came
// first, and stays on a line of its own through the folds.
TEST_F(RollupTest, TwoWritersByTwoPathsOneKilledLoseNoBlockAndCountNoneInPart) {
  const PinnedBlocks blocks;
  for (const std::string& id : blocks.ids()) ASSERT_TRUE(append_entry(jp(), Json{{"id", id}, {"text", id}}));
  const tamberlow::testing::TempDir links;
  const std::string linked_root = links.path() + "/project";
  ASSERT_EQ(::symlink(root().c_str(), linked_root.c_str()), 0);
  const std::string linked = scope_dir(linked_root, "ws1", "channel");
  const std::string torn = R"({"use": "torn", "at": "2026-01-)";
  for (const std::string& path : {uses(), assoc()}) kt::append_torn_line(path, torn);

  constexpr int kRounds = 12, kBlocksOfSecond = 40;
  kt::KillDelays delays(4208, std::chrono::microseconds(40000));
  long long made = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    // Days go by a block at a time, so the folds find old rows.
    const auto writer = [&](const std::string& d, long long count, int fold_at, const kt::Acks* acked) {
      std::atomic<long long> step{0};
      base::set_clock_for_test([&] { return kJan1 + 86400.0 * static_cast<double>(round * 100 + step.load()); });
      for (long long n = 0; n != count; ++n) {
        step = n;
        blocks.record(d, n + round);
        if (acked != nullptr) acked->ack(blocks.other(n + round));
        if (n % 5 == fold_at) fold_use_files(d, base::now_unix());
      }
    };
    const kt::Acks first_acks(acks[1]);
    const std::vector<kt::ChildEnd> ends = kt::run_children_together({
        {[&] {
           kt::end_some_rounds_at_a_rename(round);
           writer(dir(), -1, 2, &first_acks);
         },
         delays.next()},
        {[&] { writer(linked, kBlocksOfSecond, 4, nullptr); }, std::nullopt},
    });
    ::close(acks[1]);
    const std::string first_acked = base::read_all(acks[0]).value_or("");
    ::close(acks[0]);
    ASSERT_EQ(ends[0], kt::ChildEnd::kKilled);
    ASSERT_EQ(ends[1], kt::ChildEnd::kExited);
    made += kBlocksOfSecond + std::count(first_acked.begin(), first_acked.end(), '\n');

    blocks.expect_whole(dir(), made, round + 1, "");
    for (const std::string& path : {uses(), assoc()}) {
      long long cut = 0, first_cut = 0;
      for (const std::string& line : lines(path)) {
        if (block_file_record(line)) continue;
        EXPECT_FALSE(base::parse_json(line)) << path << ": " << line;
        ++cut;
        if (line == torn) ++first_cut;
      }
      EXPECT_LE(cut, round + 2) << path;
      EXPECT_EQ(first_cut, 1) << path;
    }
    if (HasFailure()) return;
  }
}

// A writer knows whether a file declares a block's set from what it read of
// it before, and reads it again whole when the file is not the one it read,
// grown or not: removed, cut short in place, cut short and written past
// where it stopped, or replaced by a longer one. The next block then
// declares its set again, and counts whole in each file.
TEST_F(RollupTest, AWriterDeclaresItsSetAgainInAFileItDidNotRead) {
  const PinnedBlocks blocks;
  for (const std::string& id : blocks.ids()) ASSERT_TRUE(append_entry(jp(), Json{{"id", id}, {"text", id}}));
  // Lines that count nothing, more bytes than the file held.
  const auto longer = [](const std::string& path) {
    const std::string note = "{\"note\": \"" + std::string(64, 'x') + "\"}\n";
    std::string text;
    while (text.size() <= base::read_file(path).value_or("").size()) text += note;
    return text;
  };
  const struct {
    const char* what;
    std::function<void(const std::string& path)> change;
  } cases[] = {
      {"removed", [](const std::string& path) { ASSERT_TRUE(base::remove_file(path)); }},
      {"cut short in place", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }},
      {"cut short and written past",
       [&](const std::string& path) {
         const std::string text = longer(path);
         ASSERT_EQ(::truncate(path.c_str(), 0), 0);
         ASSERT_TRUE(base::append_locked(path, text));
       }},
      {"replaced by a longer file", [&](const std::string& path) { ASSERT_TRUE(base::atomic_write(path, longer(path))); }},
  };
  long long n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    blocks.record(dir(), n++);
    for (const std::string& path : {uses(), assoc()}) c.change(path);
    blocks.record(dir(), n++);
    blocks.expect_whole(dir(), 1, 0, c.what);
  }
}

// What a line names that no entry of the folder has (a sync tool, a restored
// backup or a hand may bring such lines in) counts nothing and is not kept,
// in every form a line may take: the entries' counts are those of the lines
// without it, the readers keep none of it, and the next fold leaves none of
// it in either file, however recent, wherever it stands: alone, after a
// line the fold leaves in its place (a recent use, or a recent row, after
// which no row is folded), or appended after a fold of the file (which the
// next one reads only for what was appended).
TEST_F(RollupTest, WhatNoEntryHasCountsNothingAndGoes) {
  base::set_clock_for_test([] { return kJan1; });
  const std::string old = "2025-11-01T00:00:00+00:00", recent = "2025-12-31T00:00:00+00:00";
  struct Case {
    const char* name;
    bool uses;         // a line of the uses file, else of the co-use file
    std::string line;  // naming stray ids
    std::string bare;  // the same without them ("" for nothing)
  };
  const std::string set_k1k2 = R"({"set": "0000000000000001", "ids": ["k1", "k2"]})";
  const std::string set_of_none = R"({"set": "00000000000000ff", "ids": ["zz-stray", "zz-other"]})";
  const Case cases[] = {
      {"a use line", true, use_line("zz-stray", recent), ""},
      {"an old use line", true, use_line("zz-stray", old), ""},
      {"a use in another order", true, R"({"at": ")" + recent + R"(", "use": "zz-stray"})" + "\n", ""},
      {"a roll-up", true,
       R"({"uses_rollup": {"zz-stray": [")" + recent + R"(", 20453, 4], "k1": [")" + recent + R"(", 20453, 1]}})" "\n",
       R"({"uses_rollup": {"k1": [")" + recent + R"(", 20453, 1]}})" "\n"},
      {"a set never declared", true, R"({"uses_rollup": {"set:00000000000000ff": [")" + recent + R"(", 20453, 2]}})" "\n",
       ""},
      {"a row", false, R"({"co": ["k1", "zz-stray", "k2"], "at": ")" + recent + "\"}\n",
       R"({"co": ["k1", "k2"], "at": ")" + recent + "\"}\n"},
      {"a row out of order", false, R"({"co": ["k2", "zz-stray", "k1", "zz-other"], "at": ")" + recent + "\"}\n",
       R"({"co": ["k2", "k1"], "at": ")" + recent + "\"}\n"},
      {"a row of none", false, R"({"co": ["zz-stray", "zz-other"], "at": ")" + recent + "\"}\n", ""},
      {"an old row", false, R"({"co": ["k1", "zz-stray", "k2"], "at": ")" + old + "\"}\n",
       R"({"co": ["k1", "k2"], "at": ")" + old + "\"}\n"},
      {"a declared list of none", false, set_of_none + "\n", ""},
      {"a counts record", false, R"({"co_counts": {"ids": ["k1", "zz-stray", "k2"], "pairs": [0, 1, 5, 0, 2, 2]}})" "\n",
       R"({"co_counts": {"ids": ["k1", "k2"], "pairs": [0, 1, 2]}})" "\n"},
      {"a counts record of none", false, R"({"co_counts": {"ids": ["zz-stray", "zz-other"], "pairs": [0, 1, 7]}})" "\n",
       ""},
      {"a set's row", false,
       set_k1k2 + "\n" + R"({"co": ["k1", "k2", "k3", "zz-stray"], "set": "0000000000000001", "at": ")" + recent + "\"}\n",
       set_k1k2 + "\n" + R"({"co": ["k1", "k2", "k3"], "set": "0000000000000001", "at": ")" + recent + "\"}\n"},
      {"a set's fold", false,
       set_k1k2 + "\n" + R"({"co_sets": {"set": "0000000000000001", "first": 0, "n": 2, "with": ["zz-stray", 0, 3, "k3", 0, 1]}})" "\n",
       set_k1k2 + "\n" + R"({"co_sets": {"set": "0000000000000001", "first": 0, "n": 2, "with": ["k3", 0, 1]}})" "\n"},
      {"a set's fold of a set of none", false,
       set_of_none + "\n" + R"({"co_sets": {"set": "00000000000000ff", "first": 0, "n": 9, "with": ["k3", 0, 1]}})" "\n",
       ""},
      {"a set's fold of a set never declared", false,
       R"({"co_sets": {"set": "00000000000000ff", "first": 0, "n": 9, "with": ["k3", 0, 1]}})" "\n", ""},
  };
  enum class Stands { kAlone, kAfterARecentLine, kAppendedAfterAFold };
  std::vector<std::unique_ptr<tamberlow::testing::TempDir>> folders;  // one a case, kept to the end
  for (const Case& c : cases) {
    for (const Stands stands : {Stands::kAlone, Stands::kAfterARecentLine, Stands::kAppendedAfterAFold}) {
      SCOPED_TRACE(std::string(c.name) + (stands == Stands::kAlone              ? ", alone"
                                          : stands == Stands::kAfterARecentLine ? ", after a recent line"
                                                                                : ", appended after a fold"));
      const std::string d = folders.emplace_back(std::make_unique<tamberlow::testing::TempDir>())->path();
      const std::string log = jsonl_path(d), path = c.uses ? uses_path(log) : assoc_path(d);
      for (const char* id : {"k1", "k2", "k3"}) ASSERT_TRUE(append_entry(log, Json{{"id", id}, {"text", "t"}}));
      const auto pairs = [&] {
        std::vector<std::string> out;
        for (const AssocCount& a : load_assoc(assoc_path(d))) out.push_back(a.a + " " + a.b + " " + std::to_string(a.n));
        return out;
      };
      const auto tallied = [&] { return internal::tally_uses(uses_path(log), "2025-01-01").size(); };
      const std::string first = stands == Stands::kAlone ? ""
                                : c.uses                 ? use_line("k3", recent)
                                                         : R"({"co": ["k1", "k3"], "at": ")" + recent + "\"}\n";
      const auto lay = [&](const std::string& last) {
        ASSERT_TRUE(base::atomic_write(path, first));
        if (stands == Stands::kAppendedAfterAFold) fold_use_files(d, kJan1);
        ASSERT_TRUE(base::append_locked(path, last));
      };
      ASSERT_NO_FATAL_FAILURE(lay(c.bare));
      const std::map<std::string, long long> counts = use_counts(log), per_day = load_uses_rollup(log);
      const std::vector<std::string> co = pairs();
      const std::size_t kept = tallied();
      // What a fold leaves of the lines without the strays: the same
      // records, in an order of the fold's (a fold moves the declarations
      // of the lines it takes into the head).
      const auto records_left = [&] {
        std::vector<std::string> out = lines(path);
        std::sort(out.begin(), out.end());
        return out;
      };
      fold_use_files(d, kJan1);
      const std::vector<std::string> bare_left = records_left();
      ASSERT_NO_FATAL_FAILURE(lay(c.line));
      EXPECT_EQ(use_counts(log), counts);
      EXPECT_EQ(load_uses_rollup(log), per_day);
      EXPECT_EQ(pairs(), co);
      EXPECT_EQ(tallied(), kept);
      fold_use_files(d, kJan1);
      const std::string left = base::read_file(path).value_or("");
      EXPECT_EQ(left.find("zz-"), std::string::npos) << left;
      EXPECT_EQ(left.find("00000000000000ff"), std::string::npos) << left;
      EXPECT_EQ(records_left(), bare_left);
      EXPECT_EQ(use_counts(log), counts);
      EXPECT_EQ(pairs(), co);
    }
  }
}

// The previous build declared a list of the pinned memories each block
// showed; when they did not all fit, every block left out others and
// declared a list of its own. A pass makes both files compact, every count
// kept, the recent rows that name such lists included: the lists are
// declared once, as parts of the set of all their ids, and appends of this
// build read on after them.
TEST_F(RollupTest, AnOlderBuildsListsOfBlocksPastOneReplyAreMadeCompact) {
  constexpr int kPins = 40, kBlocks = 30;
  std::vector<std::string> pins, others;
  for (int i = 0; i < kPins; ++i) pins.push_back(fmt::format("{:02x}{:030x}", i * 5, i));
  for (int i = 0; i < 4; ++i) others.push_back(fmt::format("f{:031x}", i));
  for (const std::vector<std::string>* ids : {&pins, &others}) {
    for (const std::string& id : *ids) ASSERT_TRUE(append_entry(jp(), Json{{"id", id}, {"text", "t"}}));
  }
  const double now = kJan1 + 60 * 86400.0;
  base::set_clock_for_test([&] { return now; });
  std::mt19937 rng(3);
  std::string uses_text, rows_text;
  for (int b = 0; b < kBlocks; ++b) {
    // The first half a month ago, the rest within the last day.
    const double at = b < kBlocks / 2 ? now - 30 * 86400.0 + b * 60.0 : now - 86400.0 + b * 60.0;
    const std::string when = base::iso_from_unix(at, false);
    const std::int64_t day = *internal::day_number(when);
    std::vector<std::string> shown = pins;
    std::shuffle(shown.begin(), shown.end(), rng);
    shown.resize(kPins - 2 - static_cast<int>(rng() % 4));
    shown = internal::as_id_set(std::move(shown));
    const std::string key = internal::set_key(shown);
    const std::string beside = others[rng() % others.size()];
    const std::string declared = internal::encode_set(key, shown) + "\n";
    uses_text += declared + internal::encode_uses_rollup({{beside, {when, {{day, 1}}}},
                                                          {std::string(internal::kSetNamePrefix) + key, {when, {{day, 1}}}}}) +
                 "\n";
    rows_text += declared + base::dump_spaced(Json{{"co", Json::array({beside})}, {"set", key}, {"at", when}}) + "\n";
  }
  write(uses(), uses_text);
  write(assoc(), rows_text);
  const std::map<std::string, long long> counts = use_counts(jp()), per_day = load_uses_rollup(jp());
  const auto pairs = [&] {
    std::vector<std::string> out;
    for (const AssocCount& c : load_assoc(assoc())) out.push_back(c.a + " " + c.b + " " + std::to_string(c.n));
    return out;
  };
  const std::vector<std::string> co = pairs();
  ASSERT_GT(co.size(), static_cast<std::size_t>(kPins * (kPins - 1) / 2));

  fold_use_files(dir(), now);
  EXPECT_EQ(use_counts(jp()), counts);
  EXPECT_EQ(load_uses_rollup(jp()), per_day);
  EXPECT_EQ(pairs(), co);
  for (const auto& [path, before] : {std::pair{uses(), uses_text}, std::pair{assoc(), rows_text}}) {
    const std::string after = *base::read_file(path);
    std::size_t lists = 0;
    for (const std::string& line : lines(path)) {
      const std::optional<internal::SetDeclaration> d = internal::parse_set(line);
      lists += d && !d->part() ? 1 : 0;
    }
    EXPECT_LE(lists, 1u) << path;
    EXPECT_LT(after.size() * 4, before.size()) << path;
  }

  // This build's blocks read on after them, and a pass after those keeps
  // every count.
  const std::vector<std::string_view> lasting(pins.begin(), pins.end());
  std::vector<std::string> shown(pins.begin(), pins.end() - 3);
  shown.push_back(others[0]);
  const std::vector<std::string_view> views(shown.begin(), shown.end());
  ASSERT_TRUE(append_uses(jp(), views, lasting));
  std::sort(shown.begin(), shown.end());
  ASSERT_TRUE(append_assoc(assoc(), shown, lasting));
  std::map<std::string, long long> more = counts;
  for (const std::string& id : shown) ++more[id];
  EXPECT_EQ(use_counts(jp()), more);
  const std::vector<std::string> co_more = pairs();
  fold_use_files(dir(), now + 3600);
  EXPECT_EQ(use_counts(jp()), more);
  EXPECT_EQ(pairs(), co_more);
}

// A block's row in the one form older builds wrote it is read without a
// parse of the line, to the record a parse gives; any other line, however
// close, is left to the parse. Read row after row into one record, each
// row is whole and alone in it.
TEST_F(RollupTest, AnOlderBuildsRowReadsAsTheParseReadsIt) {
  using Row = std::vector<std::string>;
  const struct {
    const char* line;
    bool plain;                       // read without the parse
    std::optional<AssocRecord::Kind> kind;  // what assoc_record gives; nullopt for no record
    Row row;
  } cases[] = {
      {R"({"co": ["b", "a", "b"], "at": "2026-01-01T00:00:00+00:00"})", true, AssocRecord::Kind::kRow, {"b", "a", "b"}},
      {R"({"co": [], "at": "2026-01-01T00:00:00+00:00"})", true, AssocRecord::Kind::kRow, {}},
      {R"({"co": ["", "a"], "at": "2026-01-01T00:00:00+00:00"})", true, AssocRecord::Kind::kRow, {"a"}},
      {R"({"co": ["a", "b"], "at": ""})", true, AssocRecord::Kind::kRow, {"a", "b"}},
      {R"({"co": ["a\u0062"], "at": "2026-01-01T00:00:00+00:00"})", false, AssocRecord::Kind::kRow, {"ab"}},
      {"{\"co\": [\"\xc3\xa9\"], \"at\": \"2026-01-01T00:00:00+00:00\"}", false, AssocRecord::Kind::kRow, {"\xc3\xa9"}},
      {R"({"co": ["a", 1, "b"], "at": "2026-01-01T00:00:00+00:00"})", false, AssocRecord::Kind::kRow, {"a", "b"}},
      {R"({"at": "2026-01-01T00:00:00+00:00", "co": ["a", "b"]})", false, AssocRecord::Kind::kRow, {"a", "b"}},
      {R"({"co": ["a","b"], "at": "2026-01-01T00:00:00+00:00"})", false, AssocRecord::Kind::kRow, {"a", "b"}},
      {R"({"co": ["a", "b"], "at": "2026-01-01T00:00:00+00:00"} )", false, AssocRecord::Kind::kRow, {"a", "b"}},
      {R"({"co": ["a", "b"], "at": "2026-01-01T00:00:00+00:00", "set": "k"})", false, AssocRecord::Kind::kSetRow,
       {"a", "b"}},
      {R"({"co": ["a", "b"], "at": "x", "at": "y"})", false, AssocRecord::Kind::kRow, {"a", "b"}},
      {R"({"co": ["a" "b"], "at": "2026-01-01T00:00:00+00:00"})", false, std::nullopt, {}},
      {R"({"co": ["a", "b"], "at": "2026-01-01T00:00:00+00:00"}})", false, std::nullopt, {}},
      {R"({"co": ["a", "b"], "at": "x\"})", false, std::nullopt, {}},
      {"{\"co\": [\"a\tb\"], \"at\": \"2026-01-01T00:00:00+00:00\"}", false, std::nullopt, {}},
      {R"({"co": ["a", "b"], "at": "2026-01-01T00:00:00+00:00")", false, std::nullopt, {}},
  };
  AssocRecord reused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    AssocRecord plain;
    EXPECT_EQ(internal::parse_plain_row(c.line, plain), c.plain);
    const std::optional<AssocRecord> parsed = internal::assoc_record(c.line);
    ASSERT_EQ(parsed.has_value(), c.kind.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, *c.kind);
    EXPECT_EQ(parsed->row, c.row);
    if (!c.plain) continue;
    EXPECT_EQ(plain.row, c.row);
    EXPECT_EQ(plain.at, parsed->at);
    // Into a record that held a longer row and another kind of record.
    reused.kind = AssocRecord::Kind::kSet;
    reused.set = "k";
    reused.counted.push_back({"x", "y", 1});
    ASSERT_TRUE(internal::parse_plain_row(c.line, reused));
    EXPECT_EQ(reused.row, c.row);
    EXPECT_EQ(reused.kind, AssocRecord::Kind::kRow);
    EXPECT_TRUE(reused.set.empty());
    EXPECT_TRUE(reused.counted.empty());
    EXPECT_EQ(reused.at, parsed->at);
  }
}

// The first read of a large uses file is split in parts read at once: the
// counts are those of one read through every kind of line (a set's uses
// named before and after its declaration, declarations, roll-ups, uses in
// another form, a line too long to be a record, lines that count nothing)
// and on through the lines appended after, a line half written among them.
TEST_F(RollupTest, ASplitReadCountsWhatOneReadCounts) {
  const PinnedBlocks blocks;
  const std::vector<std::string> ids = blocks.ids();
  const std::string one = dir(), split = root() + "/split";
  const std::string set_name = std::string(internal::kSetNamePrefix) + internal::set_key(internal::as_id_set(blocks.pins));
  std::mt19937 rng(5);
  // The same lines into both folders.
  const auto add = [&](const std::string& text) {
    for (const std::string& d : {one, split}) ASSERT_TRUE(base::append_locked(uses_path(jsonl_path(d)), text));
  };
  const auto at = [](int minute) {
    return fmt::format("2026-01-{:02}T10:{:02}:00+00:00", 1 + minute / 60 % 28, minute % 60);
  };
  for (const std::string& d : {one, split}) {
    for (const std::string& id : ids) ASSERT_TRUE(append_entry(jsonl_path(d), Json{{"id", id}, {"text", id}}));
  }
  // A block as the daemon records it, in `one`, and its lines into `split`.
  const auto block = [&](long long n) {
    const std::string before = base::read_file(uses_path(jsonl_path(one))).value_or("");
    blocks.record(one, n);
    const std::string after = base::read_file(uses_path(jsonl_path(one))).value_or("");
    ASSERT_TRUE(base::append_locked(uses_path(jsonl_path(split)), after.substr(before.size())));
  };
  add(use_line(set_name, at(0)));  // named before it is declared
  std::string text;
  for (int k = 1; k < 3000; ++k) {
    if (k % 1000 == 0) {
      add(text);
      text.clear();
      block(k);
    }
    const std::string& id = ids[rng() % ids.size()];
    switch (rng() % 8) {
      case 0: text += R"({"at": ")" + at(k) + R"(", "use": ")" + id + "\"}\n"; break;
      case 1: text += use_line(set_name, at(k)); break;
      case 2: text += "{\"note\": " + std::to_string(k) + "}\n\n"; break;
      default: text += use_line(id, at(k));
    }
  }
  add(text);
  const auto counts = [&](const std::string& d, long long split_from) {
    std::map<std::string, std::tuple<long long, long long, std::string>> out;
    for (const auto& [id, c] : internal::tally_uses(uses_path(jsonl_path(d)), "2026-01-02", split_from)) {
      out[id] = {c.total, c.recent, c.last_at};
    }
    return out;
  };
  const auto same = [&](const std::string& step) {
    SCOPED_TRACE(step);
    const auto whole = counts(one, std::numeric_limits<long long>::max());
    EXPECT_EQ(counts(split, 0), whole);
    EXPECT_GT(std::get<0>(whole.at(blocks.pins[0])), 100);
    EXPECT_GT(std::get<1>(whole.at(blocks.pins[0])), 0);
  };
  same("the first read");
  // Read on from where each stopped: the new lines are split too.
  std::string more;
  for (int k = 3000; k < 3200; ++k) more += use_line(ids[rng() % ids.size()], at(k));
  add(more + R"({"use": ")" + blocks.pins[1]);
  same("lines appended, the last half written");
  // The rest of the line, as the write a reader caught half done ends it.
  for (const std::string& d : {one, split}) {
    std::ofstream(uses_path(jsonl_path(d)), std::ios::binary | std::ios::app) << "\", \"at\": \"" + at(3300) + "\"}\n";
  }
  add(use_line(set_name, at(3301)) + "{\"use\": \"" + std::string(base::RECORD_LINE_MAX, 'p') + "\"}\n" +
      use_line(blocks.pins[2], at(3302)));
  same("the half-written line ended, and a line too long to be a record");
}

}  // namespace
}  // namespace tamberlow::entry_vault::test
