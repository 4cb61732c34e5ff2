#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/line_rewrite.h"
#include "engine/inhouse/_entry_vault/test_support.h"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace tamberlow::entry_vault::test {
namespace {

std::vector<Json> cleaned(const Records& records) {
  std::vector<Json> out;
  for (const Record& r : records) {
    Json e = *r;
    for (auto it = e.begin(); it != e.end();) {
      it = it.key().starts_with('_') ? e.erase(it) : std::next(it);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// What consolidation does: measure, read, compact to the current entries.
bool compact(const std::string& jp) {
  const FileIdent measured = _file_ident(jp);
  return rewrite_log(jp, cleaned(current_entries(load_entries(jp))), measured);
}

TEST_F(StoreTest, RewriteKeepsLinesAppendedAfterTheMeasuredSize) {
  Json a = new_entry("a", "semantic");
  Json b = new_entry("b", "semantic");
  ASSERT_TRUE(append_entry(jp(), a));
  ASSERT_TRUE(append_salience(jp(), a["id"].get<std::string>(), 0.8));
  ASSERT_TRUE(append_entry(jp(), b));
  ASSERT_TRUE(append_invalidation(jp(), b["id"].get<std::string>()));
  const FileIdent measured = _file_ident(jp());
  Records cur = current_entries(load_entries(jp()));
  // Appended between the caller's read and its rewrite:
  Json c = new_entry("c", "semantic");
  ASSERT_TRUE(append_entry(jp(), c));
  ASSERT_TRUE(append_pin(jp(), a["id"].get<std::string>()));

  ASSERT_TRUE(rewrite_log(jp(), cleaned(cur), measured));
  auto written = lines(jp());
  ASSERT_EQ(written.size(), 3u);  // a with its salience folded in, then c, then the pin
  Records after = load_entries(jp());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(version(after, a["id"])["salience"], 0.8);
  EXPECT_EQ(version(after, a["id"])["pinned"], true);
  EXPECT_EQ(current_entries(after).size(), 2u);
  EXPECT_FALSE(base::file_exists(jp() + ".tmp"));
}

TEST_F(StoreTest, RewriteRefusesAStaleMeasureAndKeepsUndecodableTails) {
  ASSERT_TRUE(append_entry(jp(), new_entry("a", "semantic")));
  const std::string before = *base::read_file(jp());
  const FileIdent measured = _file_ident(jp());
  // The log shrank since the caller measured it: someone else rewrote it.
  FileIdent larger = measured;
  larger.log_size += 100;
  EXPECT_FALSE(rewrite_log(jp(), {}, larger));
  EXPECT_EQ(*base::read_file(jp()), before);

  std::ofstream(jp(), std::ios::app) << "{\"id\": \"x\xff\"}\n";
  EXPECT_THROW(rewrite_log(jp(), {}, measured), DecodeError);
  EXPECT_EQ(base::read_file(jp())->substr(0, before.size()), before);
}

TEST_F(StoreTest, RewriteRefusesALogReplacedSinceTheMeasureEvenWhenItGrewPastIt) {
  // A compaction measures and reads; a hard erase replaces the log without
  // x; appends then grow the new log past the measured size. Writing the
  // compaction's records would bring x back and lose the appends.
  Json x = new_entry("x", "semantic");
  Json keep = new_entry("kept", "semantic");
  ASSERT_TRUE(append_entry(jp(), x));
  ASSERT_TRUE(append_entry(jp(), keep));
  const FileIdent measured = _file_ident(jp());
  Records cur = current_entries(load_entries(jp()));

  const std::string x_id = x["id"].get<std::string>();
  ASSERT_EQ(base::rewrite_lines(jp(), [&](std::string_view line) {
              return line.find(x_id) == std::string_view::npos ? base::LineEdit::keep() : base::LineEdit::drop();
            }),
            base::RewriteResult::kRewritten);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_entry(jp(), new_entry("after " + std::to_string(i), "semantic")));
  ASSERT_GT(_file_ident(jp()).log_size, measured.log_size);
  const std::string before = *base::read_file(jp());

  EXPECT_FALSE(rewrite_log(jp(), cleaned(cur), measured));
  EXPECT_EQ(*base::read_file(jp()), before);
}

TEST_F(StoreTest, RewriteKeepsTheWholeLineAMeasureFellInside) {
  ASSERT_TRUE(append_entry(jp(), new_entry("a", "semantic")));
  Json b = new_entry("b", "semantic");
  // A size measured while b was being written: the caller may have read b
  // torn, so b is kept whole after the records (a repeated version is
  // harmless; a lost line is not).
  const std::string b_line = base::dump_spaced(b, base::NonAscii::kKeep) + "\n";
  std::ofstream(jp(), std::ios::binary | std::ios::app) << b_line.substr(0, b_line.size() - 5);
  const FileIdent inside = _file_ident(jp());
  std::ofstream(jp(), std::ios::binary | std::ios::app) << b_line.substr(b_line.size() - 5);
  Records seen = load_entries(jp());
  seen.pop_back();  // as if the caller saw b torn
  ASSERT_TRUE(rewrite_log(jp(), cleaned(seen), inside));
  EXPECT_EQ(lines(jp()).size(), 2u);
  Records cur = current_entries(load_entries(jp()));
  ASSERT_EQ(cur.size(), 2u);
  EXPECT_EQ((*cur[1])["id"], b["id"]);
}

TEST_F(StoreTest, RewriteWithoutAMeasureKeepsALogCreatedMeanwhile) {
  // The caller found no log (no size, no records); an append created it
  // before the rewrite.
  Json a = new_entry("written meanwhile", "semantic");
  ASSERT_TRUE(append_entry(jp(), a));
  ASSERT_TRUE(rewrite_log(jp(), {}, std::nullopt));
  Records cur = current_entries(load_entries(jp()));
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_EQ((*cur[0])["id"], a["id"]);
}

TEST_F(StoreTest, RewriteNeverRetiresALiveEntryThroughAnOlderVersion) {
  Json e = new_entry("x", "semantic");
  Json old = e;
  old["valid_to"] = "2025-03-01T00:00:00+00:00";
  // Consolidation passes the current entries first, then retired versions.
  ASSERT_TRUE(rewrite_log(jp(), std::vector<Json>{e, old}, std::nullopt));
  Records cur = current_entries(load_entries(jp()));
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_EQ((*cur[0])["id"], e["id"]);
}

TEST_F(StoreTest, RewriteTakesLivenessAndCountsFromTheLogItself) {
  // An id stored twice and then retired: its older version carries no end,
  // and handing every version back must not make it current again.
  Json x = new_entry("x", "semantic");
  ASSERT_TRUE(append_entry(jp(), x));
  ASSERT_TRUE(append_entry(jp(), x));
  ASSERT_TRUE(append_invalidation(jp(), x["id"].get<std::string>()));
  // A counting record appended between the caller's measure and its read:
  // the read folds it in, and the kept tail holds it again.
  Json a = new_entry("a", "semantic");
  ASSERT_TRUE(append_entry(jp(), a));
  const FileIdent measured = _file_ident(jp());
  ASSERT_TRUE(_append_raw(jp(), Json{{"feedback", a["id"]}, {"verdict", "helpful"}, {"at", "2026-01-01T00:00:00Z"}}));
  Records seen = load_entries(jp());
  ASSERT_EQ(version(seen, a["id"])["helpful_count"], 1);

  ASSERT_TRUE(rewrite_log(jp(), cleaned(seen), measured));
  Records cur = current_entries(load_entries(jp()));
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_EQ((*cur[0])["id"], a["id"]);
  EXPECT_EQ((*cur[0])["helpful_count"], 1);
}

// A caller's own appends, salience records and compaction leave a log it
// may take as seen; anyone else's write between them or after them, an
// append or a copy of the same size put in the log's place, does not.
TEST_F(StoreTest, OwnLogWritesTellTheCallersWritesFromAnyoneElses) {
  enum When { kNever, kBetween, kAfter };
  struct Case {
    const char* name;
    When when;
    bool replace;  // a copy put in place, else an append
  };
  for (const Case& c : {Case{"own writes alone", kNever, false}, Case{"an append between them", kBetween, false},
                        Case{"an append after them", kAfter, false},
                        Case{"a copy of the same size put in place after them", kAfter, true}}) {
    std::filesystem::remove_all(dir());
    const Json a = new_entry("a", "semantic");
    ASSERT_TRUE(append_entry(jp(), a));
    const std::string id = a["id"];
    // On a thread of its own, as another request or a tool writes.
    const auto someone_else = [&] {
      std::thread([&] {
        if (c.replace) {
          const std::string copy = dir() + "/copy";
          ASSERT_TRUE(base::atomic_write(copy, *base::read_file(jp())));
          std::filesystem::rename(copy, jp());
        } else {
          ASSERT_TRUE(append_entry(jp(), new_entry("b", "semantic")));
        }
      }).join();
    };

    const OwnLogWrites own(jp());
    ASSERT_TRUE(append_salience(jp(), id, 0.8));
    if (c.when == kBetween) someone_else();
    ASSERT_TRUE(compact(jp()));
    ASSERT_TRUE(append_pin(jp(), id, true));
    if (c.when == kAfter) someone_else();

    const std::optional<LogStamp> settled = own.settled();
    EXPECT_EQ(settled.has_value(), c.when == kNever) << c.name;
    if (settled) {
      EXPECT_EQ(*settled, log_stamp(jp())) << c.name;
    }
    EXPECT_NE(own.start(), log_stamp(jp())) << c.name;
  }
}

TEST_F(StoreTest, ConcurrentAppendsSurviveRepeatedRewrites) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  std::atomic<int> writers_left{kThreads};
  std::atomic<int> rewrites{0};
  std::thread rewriter([&] {
    while (writers_left.load() > 0) {
      if (compact(jp())) ++rewrites;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      base::SyncBatch batch;  // the interleaving is under test here, not the disk
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 2 == 0) {
          Json e = new_entry(fmt::format("t{} n{}", t, i), "semantic");
          e["id"] = "e-" + std::to_string(t) + "-" + std::to_string(i);
          EXPECT_TRUE(append_entry(jp(), e));
        } else {
          // A side record for the entry just written.
          EXPECT_TRUE(append_pin(jp(), "e-" + std::to_string(t) + "-" + std::to_string(i - 1)));
        }
      }
      --writers_left;
    });
  }
  for (auto& w : writers) w.join();
  rewriter.join();
  compact(jp());

  Records cur = current_entries(load_entries(jp()));
  std::set<std::string> ids;
  int pinned = 0;
  for (const Record& r : cur) {
    ids.insert((*r)["id"].get<std::string>());
    if ((*r)["pinned"] == true) ++pinned;
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
  EXPECT_EQ(pinned, kThreads * kPerThread / 2);
  EXPECT_EQ(lines(jp()).size(), ids.size());  // compacted: one line per entry
  EXPECT_GT(rewrites.load(), 0);
}

}  // namespace
}  // namespace tamberlow::entry_vault::test
