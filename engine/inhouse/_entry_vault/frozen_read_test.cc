// The memo behind load_entries_frozen against a plain whole read, on logs
// that grow, get side records and uses, and are rewritten between reads,
// and under salience sweeps that fold their own records into it.
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/inhouse/_entry_vault/internal.h"
#include "engine/inhouse/_entry_vault/test_support.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>

namespace tamberlow::entry_vault::test {
namespace {

std::string dump_all(const std::vector<std::shared_ptr<const Json>>& records) {
  std::string out;
  for (const auto& r : records) out += base::dump_spaced(*r, base::NonAscii::kKeep) + "\n";
  return out;
}

std::string dump_all(const Records& records) {
  std::string out;
  for (const auto& r : records) out += base::dump_spaced(*r, base::NonAscii::kKeep) + "\n";
  return out;
}

// Random changes to one memory directory, each one of the kinds the store
// and its writers make, and some that no writer makes but a person might.
class LogChurn {
 public:
  LogChurn(std::string jp, unsigned seed) : jp_(std::move(jp)), rng_(seed) {}

  void step() {
    const unsigned pick = rng_() % 100;
    if (ids_.empty() || pick < 35) return add_entry();
    const std::string id = ids_[rng_() % ids_.size()];
    if (pick < 45) {
      append_salience(jp_, id, static_cast<double>(rng_() % 100) / 100.0);
    } else if (pick < 52) {
      append_pin(jp_, id, rng_() % 2 == 0);
    } else if (pick < 58) {
      append_invalidation(jp_, id, "prune");
    } else if (pick < 63) {
      append_flag(jp_, id, "code_changed", true);
    } else if (pick < 68) {
      _append_raw(jp_, Json{{"feedback", id}, {"verdict", rng_() % 2 ? "helpful" : "stale"}, {"at", "2026-01-02T00:00:00+00:00"}});
    } else if (pick < 82) {
      append_use(jp_, id);
    } else if (pick < 86) {
      Json again = new_entry("a new version of " + id, "semantic");  // the same id again
      again["id"] = id;
      append_entry(jp_, again);
    } else if (pick < 89) {
      // Compaction: the current entries, through the store's rewrite.
      const FileIdent since = _file_ident(jp_);
      const Records cur = current_entries(load_entries(jp_));
      std::vector<Json> keep;
      for (const Record& r : cur) keep.push_back(*r);
      rewrite_log(jp_, keep, since);
    } else if (pick < 92) {
      erase_lines_of(id);  // as hard erase does: a new file without the id's lines
    } else if (pick < 94) {
      rewrite_in_place();
    } else if (pick < 95) {
      base::atomic_write(uses_path(jp_), "");  // the uses file written anew
    } else if (pick < 96) {
      std::filesystem::remove(uses_path(jp_));  // every use gone with it
    } else if (pick < 98) {
      std::ofstream(jp_, std::ios::binary | std::ios::app) << "{\"id\": \"half";  // a line being written
      half_line_ = true;
    } else {
      std::ofstream(jp_, std::ios::binary | std::ios::app) << "not json\n\n";
    }
  }

  // Ends a line left half written.
  void finish_half_line() {
    if (!half_line_) return;
    std::ofstream(jp_, std::ios::binary | std::ios::app) << "\", \"text\": \"done\"}\n";
    ids_.push_back("half");
    half_line_ = false;
  }

 private:
  void add_entry() {
    NewEntryOptions opts;
    if (!ids_.empty() && rng_() % 5 == 0) opts.supersedes = ids_[rng_() % ids_.size()];
    Json e = new_entry("fact " + std::to_string(rng_() % 100000), "semantic", opts);
    append_entry(jp_, e);
    ids_.push_back(e["id"]);
  }

  std::string lines_without(const std::string& id) const {
    std::string kept;
    std::ifstream in(jp_, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (line.find(id) == std::string::npos) kept += line + "\n";
    }
    return kept;
  }

  void erase_lines_of(const std::string& id) { base::atomic_write(jp_, lines_without(id)); }

  // The same inode, other bytes before the end: one line's digit changed.
  void rewrite_in_place() {
    std::string text = base::read_file(jp_).value_or("");
    const std::size_t at = text.find("fact ");
    if (at == std::string::npos) return;
    text[at + 5] = text[at + 5] == '1' ? '2' : '1';
    std::ofstream(jp_, std::ios::binary | std::ios::trunc) << text;
  }

  std::string jp_;
  std::mt19937 rng_;
  std::vector<std::string> ids_;
  bool half_line_ = false;
};

TEST_F(StoreTest, FrozenReadMatchesAWholeReadThroughAppendsAndRewrites) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string path = jsonl_path(root() + "/s" + std::to_string(seed));
    LogChurn churn(path, seed);
    EXPECT_TRUE(load_entries_frozen(path)->all.empty());
    for (int i = 0; i < 80; ++i) {
      const int burst = 1 + static_cast<int>(seed * 7 + i) % 4;
      for (int k = 0; k < burst; ++k) churn.step();
      const std::shared_ptr<const FrozenLog> got = load_entries_frozen(path);
      const Records want = load_entries(path);
      ASSERT_EQ(dump_all(got->all), dump_all(want)) << "after step " << i;
      ASSERT_EQ(dump_all(got->current), dump_all(current_entries(want))) << "after step " << i;
      if (i % 3 == 0) churn.finish_half_line();
    }
  }
}

// Look-ups of one id (latest_version, log_has_version) fold what was
// appended into the memo without handing out a new read: each answers what
// a whole read holds for its id, and the frozen reads between them still
// give what a whole read gives.
TEST_F(StoreTest, LookUpsOfOneIdBetweenFrozenReadsAgreeWithAWholeRead) {
  for (unsigned seed = 4; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string path = jsonl_path(root() + "/s" + std::to_string(seed));
    LogChurn churn(path, seed);
    std::mt19937 pick(seed);
    for (int i = 0; i < 80; ++i) {
      for (int k = 0; k < 1 + static_cast<int>(seed + i) % 3; ++k) churn.step();
      const Records want = load_entries(path);
      std::map<std::string, Json> latest;  // as a look-up gives it: no uses
      for (const Record& r : want) {
        Json& v = latest[r->value("id", "")] = *r;
        for (const char* key : {"use_count", "last_used", "_uses_recent"}) v.erase(key);
      }
      for (int k = 0; k < 3 && !want.empty(); ++k) {
        const std::string id = want[pick() % want.size()]->value("id", "");
        ASSERT_TRUE(log_has_version(path, id)) << id << " after step " << i;
        const Record got = latest_version(path, id);
        ASSERT_TRUE(got) << id << " after step " << i;
        ASSERT_EQ(base::dump_spaced(*got), base::dump_spaced(latest[id])) << "after step " << i;
      }
      ASSERT_FALSE(log_has_version(path, "no such id"));
      ASSERT_FALSE(latest_version(path, "no such id"));
      if (i % 2 == 1) {
        const std::shared_ptr<const FrozenLog> got = load_entries_frozen(path);
        ASSERT_EQ(dump_all(got->all), dump_all(want)) << "after step " << i;
        ASSERT_EQ(dump_all(got->current), dump_all(current_entries(want))) << "after step " << i;
      }
      if (i % 3 == 0) churn.finish_half_line();
    }
  }
}

// A log parsed on several threads (cut into runs of lines wherever the cut
// falls) folds to the versions a one-thread parse gives, through every kind
// of record, half-written and garbage lines, compaction and erase.
TEST_F(StoreTest, AParallelParseFoldsWhatOneThreadFolds) {
  const auto one_thread = [](std::string_view text) {
    return dump_all(internal::fold_versions(text, std::numeric_limits<std::size_t>::max()));
  };
  std::string logs;
  for (unsigned seed = 11; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string path = jsonl_path(root() + "/p" + std::to_string(seed));
    LogChurn churn(path, seed);
    for (int i = 0; i < 60; ++i) {
      for (int k = 0; k < 3; ++k) churn.step();
      const std::string text = base::read_file(path).value_or("");
      ASSERT_EQ(dump_all(internal::fold_versions(text, 0)), one_thread(text)) << "after step " << i;
      if (i % 4 == 0) churn.finish_half_line();
    }
    logs += base::read_file(path).value_or("");
  }
  // Past the size a whole read parses on several threads: the logs again and
  // again, so ids come back as new versions of themselves.
  std::string large;
  while (large.size() <= internal::PARALLEL_PARSE_BYTES) large += logs;
  EXPECT_EQ(dump_all(internal::fold_versions(large)), one_thread(large));
}

// A sweep decides on a read without the locks, then decides again what
// changed before its records go in: whatever other writers did in between
// (a salience set, a pin, a new entry or version, a retirement, a
// compaction, an erase, a line half written) is what its records are
// decided from, and the memo, which takes the records without reading them
// back, still gives what a whole read gives.
TEST_F(StoreTest, ASalienceSweepDecidesAgainWhatChangedSinceItsRead) {
  auto salience_by_id = [](const Records& records) {
    std::map<std::string, Json> out;
    for (const Record& r : current_entries(records)) out[r->value("id", "")] = r->value("salience", Json());
    return out;
  };
  for (unsigned seed = 21; seed <= 28; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string path = jsonl_path(root() + "/w" + std::to_string(seed));
    LogChurn churn(path, seed);
    for (int i = 0; i < 40; ++i) churn.step();
    churn.finish_half_line();
    (void)load_entries_frozen(path);  // the memo holds the log, as a working daemon's does
    for (const bool others_write : {true, false}) {
      SCOPED_TRACE(others_write ? "with writes in between" : "alone");
      int calls = 0;
      Records before = load_entries(path);
      const SalienceRule halve = [&](const Json& e) -> std::optional<double> {
        if (others_write && ++calls == 3) {
          for (int k = 0; k < 8; ++k) churn.step();
          churn.finish_half_line();
          before = load_entries(path);
        }
        const Json* s = base::find(e, "salience");
        if (e.value("pinned", false) == true || s == nullptr || !s->is_number()) return std::nullopt;
        return s->get<double>() / 2;
      };
      set_saliences(path, halve);
      const Records after = load_entries(path);
      const std::shared_ptr<const FrozenLog> got = load_entries_frozen(path);
      ASSERT_EQ(dump_all(got->all), dump_all(after));
      ASSERT_EQ(dump_all(got->current), dump_all(current_entries(after)));
      const std::map<std::string, Json> was = salience_by_id(before), now = salience_by_id(after);
      ASSERT_EQ(now.size(), was.size());
      for (const Record& r : current_entries(before)) {
        const std::string id = r->value("id", "");
        const Json* s = base::find(*r, "salience");
        const bool halved = r->value("pinned", false) != true && s != nullptr && s->is_number();
        EXPECT_EQ(now.at(id), halved ? Json(s->get<double>() / 2) : was.at(id)) << id;
      }
    }
  }
}

TEST_F(StoreTest, FrozenReadNoticesARewriteThatKeepsTheSizeAndTheInode) {
  Json a = new_entry("alpha 1", "semantic");
  ASSERT_TRUE(append_entry(jp(), a));
  ASSERT_EQ(load_entries_frozen(jp())->all.size(), 1u);
  // The same bytes but one, written over the same file, then a line more.
  std::string text = base::read_file(jp()).value_or("");
  text[text.find("alpha 1") + 6] = '2';
  std::ofstream(jp(), std::ios::binary | std::ios::trunc) << text;
  ASSERT_TRUE(append_pin(jp(), a["id"].get<std::string>()));
  const FrozenRecords got = load_entries_frozen(jp())->all;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ((*got[0])["text"], "alpha 2");
  EXPECT_EQ((*got[0])["pinned"], true);
}

TEST_F(StoreTest, FrozenRecordsHandedOutNeverChange) {
  Json a = new_entry("alpha", "semantic");
  ASSERT_TRUE(append_entry(jp(), a));
  const std::string id = a["id"];
  const std::shared_ptr<const FrozenLog> first = load_entries_frozen(jp());
  const std::string before = dump_all(first->all);
  ASSERT_TRUE(append_pin(jp(), id));
  ASSERT_TRUE(append_use(jp(), id));
  ASSERT_TRUE(append_invalidation(jp(), id));
  const std::shared_ptr<const FrozenLog> second = load_entries_frozen(jp());
  EXPECT_EQ(dump_all(first->all), before);
  EXPECT_EQ(first->current.size(), 1u);
  EXPECT_EQ((*second->all[0])["pinned"], true);
  EXPECT_EQ((*second->all[0])["use_count"], 1);
  EXPECT_TRUE(second->current.empty());
}

}  // namespace
}  // namespace tamberlow::entry_vault::test
