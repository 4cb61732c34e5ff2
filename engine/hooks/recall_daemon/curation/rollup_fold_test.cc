// Folding the uses and co-use files changes no reader's answer: project
// roots get the same generated uses and co-use rows day after day, and the
// same blocks of pinned memories (all of them, or all but a few), two of
// them recording a block as the daemon does and the third listing it id by
// id as older builds did; one
// is folded at random cuts, and every reader (stats, use counts and times
// of the loaded entries, the shared frozen read, the incremental use and
// co-use reads, the engine's co-use cache) must answer the same for all,
// before and after a hard erase.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/time.h"
#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sys/stat.h>
#include <tuple>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace ev = entry_vault;

// 2026-03-10T12:00:00+00:00
constexpr double kFoldNow = 1773144000.0;
constexpr int kFoldDays = 80;  // uses are dated over this many days before now

using Pairs = std::vector<std::tuple<std::string, std::string, long long>>;

Pairs pairs_of(const std::vector<ev::AssocCount>& counts) {
  Pairs out;
  for (const ev::AssocCount& c : counts) out.emplace_back(c.a, c.b, c.n);
  return out;
}
// Every pair of the slot: the pairs of all its ids.
Pairs pairs_of(const AssocSlot& slot) {
  std::vector<std::string_view> ids;
  for (std::uint32_t k = 0; k < slot.rows.id_count(); ++k) ids.push_back(slot.rows.id(k));
  Pairs out;
  for (const AssocRows::Pair& p : slot.rows.pairs_of(ids)) {
    out.emplace_back(slot.rows.id(p.a), slot.rows.id(p.b), p.n);
  }
  return out;
}

std::vector<std::string> record_dumps(const ev::Records& records) {
  std::vector<std::string> out;
  for (const ev::Record& r : records) out.push_back(r->dump());
  return out;
}

std::vector<std::string> record_dumps(const ev::FrozenRecords& records) {
  std::vector<std::string> out;
  for (const ev::FrozenRecord& r : records) out.push_back(r->dump());
  return out;
}

std::map<std::string, ev::EntryUses> uses_of(const ev::Records& records) {
  std::map<std::string, ev::EntryUses> out;
  for (const ev::Record& r : records) {
    if (!r->contains("use_count")) continue;
    out[r->at("id").get<std::string>()] = ev::EntryUses{r->at("use_count").get<long long>(),
                                                        r->at("_uses_recent").get<long long>(),
                                                        r->value("last_used", std::string())};
  }
  return out;
}

// Use counts as comparable values: id, count, recent count, last use.
std::vector<std::tuple<std::string, long long, long long, std::string>> flat(
    const std::map<std::string, ev::EntryUses>& uses) {
  std::vector<std::tuple<std::string, long long, long long, std::string>> out;
  for (const auto& [id, u] : uses) out.emplace_back(id, u.total, u.recent, u.last_used);
  return out;
}

long long inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_ino) : -1;
}

class FoldEquivalenceTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    base::set_clock_for_test([] { return kFoldNow; });
  }
  void TearDown() override {
    base::set_clock_for_test(nullptr);
    StoreTest::TearDown();
  }
};

// One project root with its files and what its readers answered.
struct Side {
  std::string root, dir, jp, uses, assoc;

  explicit Side(const std::string& r)
      : root(r),
        dir(ev::project_memory_dir(r)),
        jp(ev::jsonl_path(dir)),
        uses(ev::uses_path(jp)),
        assoc(ev::assoc_path(dir)) {}
};

// A stand-in for a reader that keeps what it read between reads and
// catches up from the bytes appended since, as the engine's caches do.
struct IncrementalReader {
  ev::FileIdent ident;
  std::map<std::string, ev::EntryUses> uses;
  long long assoc_ino = -1, assoc_to = 0;
  std::uint64_t assoc_mark = 0;
  std::vector<ev::AssocRecord> records;  // a row may name a set an earlier read declared

  Pairs assoc() const { return pairs_of(ev::count_assoc(records)); }

  void reset(const Side& s) {
    ident = ev::_file_ident(s.jp);
    uses = uses_of(ev::load_entries(s.jp));
    assoc_ino = inode(s.assoc);
    std::optional<ev::AssocTail> all = ev::load_assoc_since(s.assoc, 0);
    records = all ? all->records : std::vector<ev::AssocRecord>{};
    assoc_to = all ? all->end : 0;
    assoc_mark = all ? all->end_mark : 0;
  }

  // Catches up; `rewritten` says whether the uses file was replaced since
  // (a new file may get the old one's inode back, so the reader cannot
  // go by the inode alone).
  void catch_up(const Side& s, bool rewritten) {
    ev::UsesSince since = ev::load_entry_uses_since(s.jp, std::max(0LL, ident.uses_size), &ident);
    // A file that was missing at the last read is read from its start
    // whatever happened to it since.
    EXPECT_EQ(since.complete, !rewritten || ident.uses_size < 0)
        << "the incremental read must notice a rewrite, and only then";
    if (since.complete) {
      for (auto& [id, u] : since.changed) uses[id] = u;
      ident = ev::_file_ident(s.jp);
    } else {
      ident = ev::_file_ident(s.jp);
      uses = uses_of(ev::load_entries(s.jp));
    }
    std::optional<ev::AssocTail> tail;
    if (inode(s.assoc) == assoc_ino) tail = ev::load_assoc_since(s.assoc, assoc_to, assoc_mark);
    if (!tail) {
      records.clear();
      tail = ev::load_assoc_since(s.assoc, 0);
    }
    assoc_ino = inode(s.assoc);
    assoc_to = tail->end;
    assoc_mark = tail->end_mark;
    records.insert(records.end(), tail->records.begin(), tail->records.end());
  }
};

// A block of memories shown together, as the daemon records one: on the
// sides that read blocks through the store it is one uses record and one
// row, its pinned ids (`pinned` all of them, some maybe not shown) a set
// or a part of one the file names; on `listed` a use line per id and a
// row of every id, as older builds wrote one.
void record_block(const std::vector<const Side*>& blocks, const Side& listed, const std::vector<std::string>& ids,
                  const std::vector<std::string>& pinned, double at) {
  base::set_clock_for_test([at] { return at; });
  const std::vector<std::string_view> views(ids.begin(), ids.end()), lasting(pinned.begin(), pinned.end());
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  for (const Side* s : blocks) {
    EXPECT_TRUE(ev::append_uses(s->jp, views, lasting));
    EXPECT_TRUE(ev::append_assoc(s->assoc, sorted, lasting));
  }
  const std::string when = base::iso_from_unix(at, false);
  std::string uses;
  for (const std::string& id : ids) uses += base::dump_spaced(Json{{"use", id}, {"at", when}}, base::NonAscii::kKeep) + "\n";
  EXPECT_TRUE(base::append_locked(listed.uses, uses));
  EXPECT_TRUE(base::append_locked(listed.assoc, base::dump_spaced(Json{{"co", sorted}, {"at", when}}) + "\n"));
  base::set_clock_for_test([] { return kFoldNow; });
}

// Blocks of pinned memories are read alike whether recorded as a set the
// file names or listed id by id, before and after folds and a hard erase.
TEST_F(FoldEquivalenceTest, EveryReaderAnswersTheSameAfterFoldsAndAHardErase) {
  tamberlow::testing::TempDir other, old_form;
  Side plain(other.path()), folded(root()), listed(old_form.path());
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (const Side* s : {&plain, &folded, &listed}) {
      for (const std::string& f : {s->jp, s->uses, s->assoc}) base::remove_file(f);
    }
    std::vector<std::string> ids;
    for (int i = 0; i < 16; ++i) {
      const Json e = ev::new_entry("memory " + std::to_string(i), "semantic");
      ids.push_back(e["id"].get<std::string>());
      for (const Side* s : {&plain, &folded, &listed}) ASSERT_TRUE(ev::append_entry(s->jp, e));
    }
    ids.push_back("no-such-entry");  // uses of an id the log does not hold count nothing, on every side
    // The pinned memories every block shows: a few more than a set takes,
    // now and then one more or one fewer.
    std::vector<std::string> pinned(ids.begin(), ids.begin() + 9);
    auto append_all = [&](const std::string Side::*file, const std::string& text) {
      if (text.empty()) return;
      for (const Side* s : {&plain, &folded, &listed}) ASSERT_TRUE(base::append_locked(s->*file, text));
    };
    auto time_on = [&](int day) {
      return kFoldNow - (kFoldDays - day) * base::kSecondsPerDay + pick(40000);
    };

    IncrementalReader reader;
    reader.reset(folded);
    int day = 0;
    for (int step = 0; step < 12; ++step) {
      // A few days of prompts, with the odd line that is no plain use or row.
      const int until = std::min(kFoldDays, day + 1 + pick(12));
      for (; day < until; ++day) {
        std::string uses, rows;
        for (int prompt = pick(4); prompt > 0; --prompt) {
          std::vector<std::string> used;
          for (int k = 2 + pick(4); k > 0; --k) used.push_back(ids[pick(static_cast<int>(ids.size()))]);
          const std::string at = base::iso_from_unix(time_on(pick(9) == 0 ? std::max(0, day - pick(30)) : day), false);
          for (const std::string& id : used) uses += base::dump_spaced(Json{{"use", id}, {"at", at}}, base::NonAscii::kKeep) + "\n";
          Json co = Json(used);
          if (pick(6) == 0) co.push_back(pick(2) == 0 ? Json(7) : Json(""));
          rows += base::dump_spaced(pick(15) == 0 ? Json{{"co", co}} : Json{{"co", co}, {"at", at}}) + "\n";
        }
        switch (pick(14)) {
          case 0: uses += "{\"use\": \"" + ids[0] + "\"}\n"; break;                             // no time
          case 1: uses += "{\"use\": \"" + ids[1] + "\", \"at\": \"2026-02-30T01:00:00Z\"}\n"; break;  // no such day
          case 2: uses += "{\"use\": \"" + ids[2] + "\", \"at\": \"" + base::iso_from_unix(time_on(day), false) + "\", \"by\": 1}\n"; break;
          case 3: uses += "{\"use\": 5, \"at\": \"" + base::iso_from_unix(time_on(day), false) + "\"}\n"; break;
          case 4: uses += "not a record\n\n"; break;
          case 5: rows += "{\"co\": null}\nnot a row\n"; break;
          case 6: rows += "{\"co\": [\"" + ids[3] + "\"], \"at\": \"" + base::iso_from_unix(time_on(day), false) + "\"}\n"; break;
          default: break;
        }
        append_all(&Side::uses, uses);
        append_all(&Side::assoc, rows);
        // The day's blocks: every pinned memory and a few others, or (a
        // block with no room for them all) all but a few.
        for (int block = pick(4); block > 0; --block) {
          if (pick(5) == 0) {
            const std::string& id = ids[pick(static_cast<int>(ids.size()))];
            if (id == "no-such-entry") {
              // Only an entry is pinned.
            } else if (std::find(pinned.begin(), pinned.end(), id) == pinned.end()) {
              pinned.push_back(id);
            } else if (pinned.size() > 8) {
              std::erase(pinned, id);
            }
          }
          std::vector<std::string> shown = pinned;
          if (pick(3) == 0) {
            for (int k = 1 + pick(3); k > 0; --k) shown.erase(shown.begin() + pick(static_cast<int>(shown.size())));
          }
          for (int k = pick(4); k > 0; --k) {
            const std::string& id = ids[pick(static_cast<int>(ids.size()))];
            if (std::find(shown.begin(), shown.end(), id) == shown.end()) shown.push_back(id);
          }
          std::shuffle(shown.begin(), shown.end(), rng);
          record_block({&plain, &folded}, listed, shown, pinned, time_on(day));
        }
      }

      bool uses_rewritten = false;
      if (pick(4) != 0) {
        const std::string cut = base::iso_from_unix(kFoldNow - (kFoldDays - pick(kFoldDays + 3)) * base::kSecondsPerDay, false);
        uses_rewritten = ev::fold_uses(folded.jp, cut.substr(0, 10));
        ev::fold_assoc(folded.assoc, cut.substr(0, 10));
      }
      if (step == 9) {
        // A hard erase on every side, after the folds; then more folds.
        const std::string gone = ids[pick(16)];
        for (const Side* s : {&plain, &folded, &listed}) ASSERT_TRUE(engine.erase("w", s->root, gone));
        ids.erase(std::find(ids.begin(), ids.end(), gone));
        std::erase(pinned, gone);
        reader.reset(folded);
      } else {
        reader.catch_up(folded, uses_rewritten);
      }

      SCOPED_TRACE("step " + std::to_string(step));
      for (const Side* s : {&folded, &listed}) {
        EXPECT_EQ(engine.stats(plain.root, 120), engine.stats(s->root, 120));
        EXPECT_EQ(engine.stats(plain.root, 7), engine.stats(s->root, 7));
      }
      const ev::Records plain_records = ev::load_entries(plain.jp);
      for (const Side* s : {&folded, &listed}) {
        EXPECT_EQ(record_dumps(plain_records), record_dumps(ev::load_entries(s->jp)));
        EXPECT_EQ(record_dumps(ev::load_entries_frozen(plain.jp)->all), record_dumps(ev::load_entries_frozen(s->jp)->all));
      }
      std::map<std::string, ev::EntryUses> of_log;  // the reader's counts of the ids the log holds
      for (const auto& [id, u] : reader.uses) {
        if (ev::log_has_version(plain.jp, id)) of_log[id] = u;
      }
      EXPECT_EQ(flat(uses_of(plain_records)), flat(of_log));
      const Pairs plain_pairs = pairs_of(ev::load_assoc(plain.assoc));
      EXPECT_EQ(plain_pairs, pairs_of(ev::load_assoc(folded.assoc)));
      EXPECT_EQ(plain_pairs, pairs_of(ev::load_assoc(listed.assoc)));
      EXPECT_EQ(plain_pairs, reader.assoc());
      EXPECT_EQ(plain_pairs, pairs_of(*engine.for_tests().corpus._load_assoc_cached(folded.assoc)));
      EXPECT_EQ(plain_pairs, pairs_of(*engine.for_tests().corpus._load_assoc_cached(listed.assoc)));
      if (HasFailure()) return;
    }
    // The last fold took every old line: what is left after the record is
    // young or no plain use.
    EXPECT_LT(base::read_file(folded.uses)->size(), base::read_file(plain.uses)->size());
    // The blocks were recorded by naming their pinned memories' sets, and
    // parts of them.
    EXPECT_NE(base::read_file(plain.uses)->find("\"set:"), std::string::npos);
    EXPECT_NE(base::read_file(plain.assoc)->find("\"set\": "), std::string::npos);
    EXPECT_NE(base::read_file(plain.assoc)->find("\"but\": "), std::string::npos);
  }
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
