#include "engine/base/json_text.h"
#include "engine/base/files.h"
#include "engine/base/path_identity.h"
#include "engine/hooks/recall_daemon/corpus/corpus_limits.h"
#include "engine/hooks/recall_daemon/test_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <thread>

namespace tamberlow::recall_daemon::testing {
namespace {

using EntriesTest = StoreTest;

std::vector<std::string> dumps_spaced(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(base::dump_spaced(*e));
  return out;
}

TEST_F(EntriesTest, LoadsTaggedEntriesOfEveryVisibleDirectoryWithTheirCoreTexts) {
  const std::string a = add("project fact");
  const std::string u = add("user fact", Json::object(), user_dir());
  ASSERT_TRUE(base::atomic_write(entry_vault::core_path(mem_dir()), "project core\n"));

  LoadedEntries got = engine.for_tests().corpus._load_all(root(), engine.for_tests().corpus._reader_ref());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ((*got.entries[0])["id"], a);
  EXPECT_EQ((*got.entries[0])["_scope"], "project");
  EXPECT_EQ((*got.entries[0])["_dir"], mem_dir());
  EXPECT_EQ((*got.entries[1])["id"], u);
  EXPECT_EQ((*got.entries[1])["_scope"], "user");
  EXPECT_EQ(got.core, "project core\n");
  EXPECT_EQ(got.facts[0]->id, a);
  EXPECT_EQ(got.facts[0]->text_lower, "project fact");

  ASSERT_TRUE(base::atomic_write(entry_vault::core_path(user_dir()), "user core"));
  EXPECT_EQ(engine.for_tests().corpus._load_all(root(), "project").core, "project core\n\n\nuser core");
  EXPECT_EQ(engine.for_tests().corpus._reader_ref(nullptr, "ws", "agent"), "project");
}

// A directory large enough to be tagged on several threads loads the
// records and facts a one-by-one pass over a plain read gives, every record
// as it was read (its keys in order) with the tags after them.
TEST_F(EntriesTest, ALargeDirectoryLoadsWhatAPlainReadGives) {
  const Json saliences[] = {0.25, "0.7", nullptr, "high", 0, true};
  const Json stamps[] = {"2026-03-01T10:00:00+00:00", "2026-03-01T10:00:00", "not a time", "", 17};
  std::string log;
  const std::size_t n = PARALLEL_TAG_ENTRIES + 37;
  for (std::size_t i = 0; i < n; ++i) {
    Json e = {{"id", "id" + std::to_string(i)}, {"type", i % 3 == 0 ? "procedural" : "semantic"},
              {"text", (i % 3 == 1 ? "fact \u00e9t\u00e9 n" : "Fact \u00c9t\u00e9 N") + std::to_string(i) +
                           " about build_cache/run.py"}};
    if (i % 5 != 0) e["salience"] = saliences[i % std::size(saliences)];
    e[i % 2 == 0 ? "valid_from" : "created_at"] = stamps[i % std::size(stamps)];
    if (i % 4 == 0) e["files"] = Json::array({"src/A" + std::to_string(i % 9) + ".py", 3});
    if (i % 6 == 0) e["pinned"] = true;
    e["provenance"] = {{"by", "test"}, {"turns", Json::array({1, 2, 3})}};
    log += e.dump() + "\n";
  }
  log += Json{{"invalidate", "id5"}, {"at", "2026-03-02T00:00:00+00:00"}}.dump() + "\n";
  ASSERT_TRUE(base::atomic_write(entry_vault::jsonl_path(mem_dir()), log));

  LoadedEntries got = engine.for_tests().corpus._load_all(root(), "project");
  entry_vault::Records want = entry_vault::current_entries(entry_vault::load_entries(entry_vault::jsonl_path(mem_dir())));
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(got.size(), n - 1);
  for (std::size_t i = 0; i < want.size(); ++i) {
    Json& w = *want[i];
    w["_scope"] = "project";
    w["_dir"] = mem_dir();
    ASSERT_EQ(base::dump_spaced(*got.entries[i]), base::dump_spaced(w)) << i;
    const EntryFacts plain = entry_facts(w, stamp_epoch);
    const EntryFacts& f = *got.facts[i];
    ASSERT_EQ(f.has_id, plain.has_id) << i;
    ASSERT_EQ(f.id, plain.id) << i;
    ASSERT_EQ(f.salience, plain.salience) << i;
    ASSERT_EQ(f.salience_bad, plain.salience_bad) << i;
    ASSERT_EQ(f.prior, plain.prior) << i;
    ASSERT_EQ(f.pinned, plain.pinned) << i;
    ASSERT_EQ(f.stamp, plain.stamp) << i;
    ASSERT_TRUE(f.epoch == plain.epoch || (std::isnan(f.epoch) && std::isnan(plain.epoch))) << i;
    ASSERT_EQ(f.text_lower, plain.text_lower) << i;
    ASSERT_EQ(f.file_names, plain.file_names) << i;
  }
}

// Random logs in both directories: ids shared between them and between
// versions, retired versions, records without a text id or with an empty
// one. Marking through the slots' positions finds the entries a plain
// comparison of every id finds, or declines.
TEST_F(EntriesTest, EntriesWithIdsMarksWhatComparingEveryIdMarks) {
  std::mt19937 rng(42);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  int answered = 0;
  for (int round = 0; round < 30; ++round) {
    for (const std::string& dir : {mem_dir(), user_dir()}) {
      std::string log;
      for (int i = 0, n = 1 + pick(40); i < n; ++i) {
        Json e = {{"text", "fact " + std::to_string(i)}};
        switch (pick(8)) {
          case 0: break;                       // no id
          case 1: e["id"] = ""; break;         // an empty one
          case 2: e["id"] = pick(5); break;    // not text
          default: e["id"] = "id" + std::to_string(pick(round % 2 == 0 ? 12 : 60));
        }
        if (pick(6) == 0) e["valid_to"] = "2026-01-01T00:00:00+00:00";
        log += e.dump() + "\n";
      }
      ASSERT_TRUE(base::atomic_write(entry_vault::jsonl_path(dir), log));
    }
    const LoadedEntries list = engine.for_tests().corpus._load_all(root(), "project");
    for (int ask = 0; ask < 5; ++ask) {
      std::vector<std::string> owned;
      for (int k = 0, n = pick(6); k < n; ++k) owned.push_back(k == 0 && ask == 0 ? "" : "id" + std::to_string(pick(60)));
      const std::vector<std::string_view> ids(owned.begin(), owned.end());
      const std::optional<std::vector<char>> got = entries_with_ids(list, ids);
      if (!list.empty()) {
        EXPECT_FALSE(entries_with_ids(list.subset({0}), ids).has_value());
      }
      if (!got) continue;
      ++answered;
      ASSERT_EQ(got->size(), list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        const EntryFacts& f = *list.facts[i];
        const bool want = f.has_id && std::find(ids.begin(), ids.end(), f.id) != ids.end();
        EXPECT_EQ((*got)[i] != 0, want) << "round " << round << " entry " << i << " id " << f.id;
      }
    }
  }
  EXPECT_GT(answered, 50);
}

// A loaded list's keys are kept per set of directories and handed to the
// next list of the same slot indexes: through random changes of the store
// (uses recorded, entries added to either directory or forgotten, the log
// written again with the same lines) they are what working them out from
// the list gives, and only a change of an index works them out anew.
TEST_F(EntriesTest, LoadedKeysAreWhatTheListGivesThroughChanges) {
  std::mt19937 rng(9);
  for (int i = 0; i < 30; ++i) add("fact " + std::to_string(i));
  add("user fact", Json::object(), user_dir());
  std::shared_ptr<const EntryKeys> last;
  for (int round = 0; round < 20; ++round) {
    const unsigned pick = rng() % 5;
    SCOPED_TRACE("round " + std::to_string(round) + " change " + std::to_string(pick));
    if (pick == 1) {
      const std::vector<Entry> some = engine.for_tests().corpus._load_all(root(), "project").entries;
      engine.for_tests().corpus._record_uses(std::span<const Entry>(some).first(2),
                                             {Json(base::get_str(*some[1], "id"))});
    } else if (pick == 2) {
      add("added " + std::to_string(round), Json::object(), rng() % 2 ? user_dir() : "");
    } else if (pick == 3) {
      const std::vector<Entry> some = engine.for_tests().corpus._load_all(root(), "project").entries;
      engine.forget("ws", root(), Json(base::get_str(*some[rng() % some.size()], "id")));
    } else if (pick == 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(base::atomic_write(jp(mem_dir()), base::read_file(jp(mem_dir())).value_or("")));
    }
    const LoadedEntries list = engine.for_tests().corpus._load_all(root(), "project");
    const std::shared_ptr<const EntryKeys> keys = list.keys();
    const EntryKeys plain = EntryKeys::of(list);
    ASSERT_EQ(keys->id.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      ASSERT_EQ(keys->id[i], plain.id[i]) << i;
      ASSERT_EQ(keys->dir[i], plain.dir[i]) << i;
      ASSERT_EQ(keys->has_id[i], plain.has_id[i]) << i;
    }
    if (last && (pick == 0 || pick == 1)) {
      EXPECT_EQ(keys, last);
    } else if (last) {
      EXPECT_NE(keys, last);
    }
    last = keys;
  }
}

TEST_F(EntriesTest, FindDirLooksInTheProjectThenTheUserDirectory) {
  const std::string p = add("project fact");
  const std::string u = add("user fact", Json::object(), user_dir());
  const std::string retired = add("old fact");
  ASSERT_TRUE(entry_vault::append_invalidation(jp(mem_dir()), retired));
  // The same id in both: the project directory wins.
  Json twin = entry_vault::new_entry("twin", "semantic");
  ASSERT_TRUE(entry_vault::append_entry(jp(user_dir()), twin));
  ASSERT_TRUE(entry_vault::append_entry(jp(mem_dir()), twin));

  EXPECT_EQ(engine.for_tests().corpus._find_dir(root(), "ws", p), mem_dir());
  EXPECT_EQ(engine.for_tests().corpus._find_dir(root(), "ws", u), user_dir());
  EXPECT_EQ(engine.for_tests().corpus._find_dir(root(), "ws", retired), mem_dir());  // retired versions count
  EXPECT_EQ(engine.for_tests().corpus._find_dir(root(), "ws", twin["id"].get<std::string>()), mem_dir());
  EXPECT_EQ(engine.for_tests().corpus._find_dir(root(), "ws", p.substr(0, 8)), std::nullopt);  // no prefixes
  EXPECT_EQ(engine.for_tests().corpus._find_dir(root(), nullptr, "missing"), std::nullopt);
}

TEST_F(EntriesTest, CacheServesTheSameRecordsUntilTheLogChanges) {
  add("first");
  LoadedEntries one = engine.for_tests().corpus._load_all(root(), "project");
  LoadedEntries two = engine.for_tests().corpus._load_all(root(), "project");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.entries[0].get(), two.entries[0].get());

  // A fresh load reads anew and leaves the cache as it was.
  auto held = engine.for_tests().corpus._entries_cache.get(base::folder_key(mem_dir()));
  LoadedEntries fresh = engine.for_tests().corpus._load_all(root(), "project", true);
  EXPECT_NE(fresh.entries[0].get(), one.entries[0].get());
  EXPECT_EQ(engine.for_tests().corpus._entries_cache.get(base::folder_key(mem_dir())), held);

  add("second");
  LoadedEntries three = engine.for_tests().corpus._load_all(root(), "project");
  ASSERT_EQ(three.size(), 2u);
  EXPECT_NE(three.entries[0].get(), one.entries[0].get());
}

TEST_F(EntriesTest, NewUsesReplaceOnlyTheEntriesTheyNameAndMatchAFreshLoad) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(add("fact " + std::to_string(i)));
  LoadedEntries before = engine.for_tests().corpus._load_all(root(), "project");

  ASSERT_TRUE(entry_vault::append_use(jp(mem_dir()), ids[1]));
  ASSERT_TRUE(entry_vault::append_use(jp(mem_dir()), ids[1]));
  ASSERT_TRUE(entry_vault::append_use(jp(mem_dir()), ids[3]));
  LoadedEntries after = engine.for_tests().corpus._load_all(root(), "project");

  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i == 1 || i == 3) {
      EXPECT_NE(after.entries[i].get(), before.entries[i].get()) << i;
    } else {
      EXPECT_EQ(after.entries[i].get(), before.entries[i].get()) << i;
    }
  }
  EXPECT_EQ((*after.entries[1])["use_count"], 2);
  EXPECT_EQ((*after.entries[3])["_uses_recent"], 1);
  EXPECT_EQ(dumps_spaced(after.entries),
            dumps_spaced(engine.for_tests().corpus._load_all(root(), "project", true).entries));
  // The facts kept from the first load still read what they did, with only
  // the later slot holding the list: they view the records of that load.
  before = LoadedEntries{};
  engine.for_tests().corpus._entries_cache.clear();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(after.facts[i]->id, ids[i]);
    EXPECT_EQ(after.facts[i]->text_lower, "fact " + std::to_string(i));
  }

  // A rewritten (here: emptied) uses file cannot be patched: full reload.
  ASSERT_TRUE(base::atomic_write(entry_vault::uses_path(jp(mem_dir())), ""));
  LoadedEntries reread = engine.for_tests().corpus._load_all(root(), "project");
  EXPECT_EQ(dumps_spaced(reread.entries),
            dumps_spaced(engine.for_tests().corpus._load_all(root(), "project", true).entries));
  EXPECT_FALSE(reread.entries[1]->contains("use_count"));
}

// Cold requests for one directory arriving together read its log and its
// graph once and share the result; a request that comes after a write never
// shares a read begun before it.
// A ranking reads no use counts, and goes without co-use counts it cannot
// read at once: uses and co-use files with more bytes no read has taken in
// than it reads at once (an older build's hundreds of megabytes; here a
// threshold set on both sides of the files' sizes) are not read for it. Its
// entries come without their counts, which every other reader gets as a
// full read gives them, and so does the ranking once the files are read.
TEST_F(EntriesTest, ARankingGoesWithoutTracesTooLargeToReadAtOnce) {
  Corpus& corpus = engine.for_tests().corpus;
  const std::string a = add("alpha memory"), b = add("beta memory");
  const std::string log = jp(mem_dir()), uses = entry_vault::uses_path(log), assoc = entry_vault::assoc_path(mem_dir());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(entry_vault::append_use(log, a));
    ASSERT_TRUE(entry_vault::append_assoc(assoc, {a, b}));
  }
  const auto count_of = [&](const LoadedEntries& loaded) {
    for (const Entry& e : loaded.entries) {
      if ((*e)["id"] == a) return e->value("use_count", -1LL);
    }
    return -2LL;
  };
  const long long uses_size = *base::file_size(uses), assoc_size = *base::file_size(assoc);
  struct Case {
    const char* name;
    long long at_once;  // the most bytes a ranking reads at once
    bool read;          // whether the ranking reads the files
  } cases[] = {
      {"both files over", std::min(uses_size, assoc_size), false},
      {"both files within", std::max(uses_size, assoc_size) + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corpus._entries_cache.clear();
    corpus._assoc_cache.clear();
    entry_vault::forget_use_counts(log);
    corpus._cold_trace_bytes = c.at_once;
    const LoadedEntries ranked = corpus._load_all(root(), "project", false, /*ranking=*/true);
    EXPECT_EQ(count_of(ranked), c.read ? 3 : -1);
    EXPECT_EQ(entry_vault::unread_use_bytes(log), c.read ? 0 : uses_size);
    EXPECT_EQ(corpus._load_assoc_cached(assoc, true)->rows.records(), c.read ? 3u : 0u);
    // Every other reader reads them, and the ranking then has their counts.
    EXPECT_EQ(count_of(corpus._load_all(root(), "project")), 3);
    EXPECT_EQ(corpus._load_assoc_cached(assoc)->rows.records(), 3u);
    EXPECT_EQ(count_of(corpus._load_all(root(), "project", false, true)), 3);
    EXPECT_EQ(corpus._load_assoc_cached(assoc, true)->rows.records(), 3u);
  }
  corpus._cold_trace_bytes = COLD_TRACE_BYTES;
}

TEST_F(EntriesTest, ColdLoadsArrivingTogetherShareOneRead) {
  std::string log, graph;
  for (int i = 0; i < 3000; ++i) {
    log += entry_vault::new_entry("shared fact " + std::to_string(i), "semantic").dump() + "\n";
    graph += relation_web::new_edge("part-" + std::to_string(i), "uses", "part-" + std::to_string(i + 1)).dump() + "\n";
  }
  ASSERT_TRUE(base::atomic_write(jp(mem_dir()), log));
  ASSERT_TRUE(base::atomic_write(relation_web::graph_path(mem_dir()), graph));
  add("user fact", Json::object(), user_dir());

  constexpr int kCallers = 8;
  std::vector<std::shared_ptr<const GraphSlot>> graphs(kCallers);
  auto herd = [&] {
    std::vector<LoadedEntries> got(kCallers);
    std::atomic<int> ready{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        ++ready;
        while (ready < kCallers) std::this_thread::yield();
        got[i] = engine.for_tests().corpus._load_all(root(), "project");
        graphs[i] = engine.for_tests().corpus._load_graph_cached(root(), "project");
      });
    }
    for (std::thread& t : callers) t.join();
    return got;
  };
  std::vector<LoadedEntries> got = herd();
  // Counted as reads: a caller the scheduler held back until the shared
  // read had landed starts a flight of its own, which finds the stored
  // result and reads nothing.
  EXPECT_EQ(engine.for_tests().corpus._entries_reads.load(), 2u);  // the project and the user directory
  EXPECT_EQ(engine.for_tests().corpus._graph_reads.load(), 1u);
  const std::vector<std::string> want =
      dumps_spaced(engine.for_tests().corpus._load_all(root(), "project", true).entries);
  ASSERT_EQ(want.size(), 3001u);
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(got[i].entries.front().get(), got[0].entries.front().get());  // one read, shared
    EXPECT_EQ(dumps_spaced(got[i].entries), want);
    EXPECT_EQ(graphs[i], graphs[0]);
  }
  EXPECT_EQ(graphs[0]->records, 3000u);

  const std::string late = add("written after the first read");
  const std::size_t reads = engine.for_tests().corpus._entries_reads.load();
  got = herd();
  EXPECT_EQ(engine.for_tests().corpus._entries_reads.load(), reads + 1);  // the user directory is still cached
  for (const LoadedEntries& one : got) {
    ASSERT_EQ(one.size(), 3002u);
    EXPECT_EQ((*one.entries[3000])["id"], late);
  }
}

// The per-directory and per-root caches keep the most recently used few,
// however many projects a daemon has served; a project whose slots were
// dropped reads them again and answers as before.
TEST_F(EntriesTest, CachesHoldTheirCapOfProjectsTheLeastRecentlyUsedGoingFirst) {
  bind_hashing(engine);
  std::vector<std::unique_ptr<tamberlow::testing::TempDir>> roots;
  std::vector<std::string> first_answers;
  const std::size_t n = GRAPH_CACHE_ROOTS + 2;
  for (std::size_t i = 0; i < n; ++i) {
    roots.push_back(std::make_unique<tamberlow::testing::TempDir>());
    const std::string r = roots.back()->path();
    Json e = entry_vault::new_entry("project " + std::to_string(i) + " builds with make", "semantic");
    ASSERT_TRUE(entry_vault::append_entry(jp(entry_vault::project_memory_dir(r)), e));
    first_answers.push_back(engine.retrieve("ws", r, "how does it build"));
    ASSERT_NE(first_answers.back().find("builds with make"), std::string::npos);
  }
  Corpus& c = engine.for_tests().corpus;
  EXPECT_EQ(c._entries_cache.size(), CORPUS_CACHE_DIRS);
  EXPECT_EQ(c._matcache.size(), CORPUS_CACHE_DIRS);
  EXPECT_EQ(c._vector_presence.size(), CORPUS_CACHE_DIRS);
  EXPECT_EQ(c._graph_cache.size(), GRAPH_CACHE_ROOTS);
  // The user directory, used by every retrieval, stays; the first projects went.
  EXPECT_NE(c._entries_cache.get(base::folder_key(user_dir())), nullptr);
  EXPECT_EQ(c._entries_cache.get(base::folder_key(entry_vault::project_memory_dir(roots[0]->path()))), nullptr);
  EXPECT_NE(c._entries_cache.get(base::folder_key(entry_vault::project_memory_dir(roots.back()->path()))), nullptr);
  EXPECT_EQ(c._graph_cache.get(base::folder_key(roots[0]->path())), nullptr);
  // Ids and stamps differ per project, so only the block's text is compared.
  const std::string again = engine.retrieve("ws", roots[0]->path(), "how does it build");
  EXPECT_NE(again.find("project 0 builds with make"), std::string::npos) << again;
  EXPECT_NE(c._entries_cache.get(base::folder_key(entry_vault::project_memory_dir(roots[0]->path()))), nullptr);

  // The reference-time parse cache of ranked lists empties when full
  // instead of growing; a load parses its own stamps without it.
  c._ts_epochs.with([](auto& m) {
    for (std::size_t i = m.size(); i < TS_EPOCHS_CAP; ++i) m["stamp " + std::to_string(i)] = 0.0;
  });
  const std::string t = add("stamped", {{"valid_from", "2025-01-02T00:00:00"}});
  LoadedEntries loaded = engine.for_tests().corpus._load_all(root(), "project");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.facts[0]->epoch, 1735776000.0);
  std::vector<Entry> ranked;
  for (std::size_t i = 0; i < RANK_FAST_MIN; ++i) {
    ranked.push_back(std::make_shared<Json>(Json{{"id", "r" + std::to_string(i)},
                                                 {"valid_from", "2025-01-02T00:" + std::to_string(10 + i % 50) + ":00"}}));
  }
  EXPECT_EQ(c._rank_fast(std::span<const Entry>(ranked), SimilarityMap{}).size(), RANK_FAST_MIN);
  EXPECT_LE(c._ts_epochs.snapshot().size(), TS_EPOCHS_CAP);
  EXPECT_GT(c._ts_epochs.snapshot().size(), 0u);
}

// Each word's positions as the lexicon hands them out.
std::vector<std::vector<std::uint32_t>> positions_of(const Lexicon& lex) {
  std::vector<std::vector<std::uint32_t>> out(lex.words.size());
  for (std::size_t w = 0; w < lex.words.size(); ++w) lex.each_position(w, [&](std::uint32_t p) { out[w].push_back(p); });
  return out;
}

// The words a plain scan of the texts finds, in order of first appearance,
// with the ascending positions of the entries holding each: `words_of(i)`
// gives entry i's.
template <typename WordsOf>
std::pair<std::vector<std::string>, std::vector<std::vector<std::uint32_t>>> scanned(std::size_t n,
                                                                                     const WordsOf& words_of) {
  std::vector<std::string> words;
  std::vector<std::vector<std::uint32_t>> positions;
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::string& w : words_of(i)) {
      auto at = std::find(words.begin(), words.end(), w);
      if (at == words.end()) {
        words.push_back(w);
        positions.emplace_back();
        at = words.end() - 1;
      }
      auto& post = positions[static_cast<std::size_t>(at - words.begin())];
      if (post.empty() || post.back() != i) post.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return {words, positions};
}

// The lexicon holds what a plain scan of every text finds: each maximal run
// of word characters of four or more bytes, or of three letters but a
// common word ("the"), in order of first appearance, with the ascending
// positions of the entries holding it; the names lexicon each camelCase
// name of the texts as they were written, its parts apart. Built over runs
// of the entries on several threads, each is the same. Some lists are
// shorter than the number of runs; one is long enough for gaps of three
// bytes.
TEST(Lexicon, HoldsWhatAPlainScanFindsForAnyNumberOfRuns) {
  std::mt19937 rng(7);
  const char* words[] = {"build", "Cache", "run.py", "src/a_b", "x1", "abc", "abcd", "stra\u00dfe",
                         "name42", "BUILD", "the", "a.b", "x12", "shipBilling", "src/orderTotals.ts", "HTTPServer"};
  const char* gaps[] = {" ", ", ", "-", "\n", ""};
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '/';
  };
  for (int round = 0; round < 21; ++round) {
    std::vector<Entry> records;  // the facts view them
    std::vector<EntryFacts> facts;
    const std::size_t n = round == 20 ? 40000 : round % 4 == 0 ? rng() % 6 : rng() % 300;
    for (std::size_t i = 0; i < n; ++i) {
      std::string text;
      if (round == 20) {
        text = i == 3 || i == 39999 ? "rare word" : i % 1000 == 0 ? "the camelCase word" : "word";
      } else {
        for (std::size_t k = 0, m = rng() % 8; k < m; ++k) {
          text += words[rng() % std::size(words)];
          text += gaps[rng() % std::size(gaps)];
        }
      }
      records.push_back(std::make_shared<const Json>(rng() % 10 == 0 ? Json::object() : Json{{"text", text}}));
      facts.push_back(entry_facts(*records.back(), stamp_epoch));
    }
    const auto [want_words, want_positions] = scanned(n, [&](std::size_t i) {
      std::vector<std::string> out;
      const std::string_view t = facts[i].text_lower;
      for (std::size_t k = 0; k < t.size();) {
        std::size_t e = k;
        while (e < t.size() && word_char(t[e])) ++e;
        const std::string_view w = t.substr(k, e - k);
        const bool letters = std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        if (w.size() >= 4 || (w.size() == 3 && letters && w != "the")) out.emplace_back(w);
        k = e == k ? k + 1 : e;
      }
      return out;
    });
    const auto [want_names, want_name_positions] = scanned(n, [&](std::size_t i) {
      const Json* text = base::find(*records[i], "text");
      return text == nullptr ? std::vector<std::string>() : camel_names(text->get<std::string>());
    });
    if (round == 20) {
      ASSERT_EQ(want_names, std::vector<std::string>{"camel_case"});
    }
    for (std::size_t parts : {1UL, 2UL, 3UL, 7UL}) {
      const Lexicon lex = Lexicon::of(facts, parts);
      ASSERT_EQ(lex.words, want_words) << round << " " << parts;
      ASSERT_EQ(positions_of(lex), want_positions) << round << " " << parts;
      const Lexicon names = Lexicon::names_of(records, facts, parts);
      ASSERT_EQ(names.words, want_names) << round << " " << parts;
      ASSERT_EQ(positions_of(names), want_name_positions) << round << " " << parts;
    }
  }
}

// A camelCase or PascalCase name comes apart where a capital begins a part
// of it, whatever stands around it; a name of capitals, a word with a
// capital first and a plural of capitals have no such part.
TEST(Lexicon, CamelNamesComeApartAtTheCapitalsThatBeginAPart) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"computeShippingRate in src/orderTotals.ts.", {"compute_shipping_rate", "src/order_totals.ts."}},
      {"ShipBilling, HTTPServer and APIKey", {"ship_billing", "http_server", "api_key"}},
      {"s3Bucket utf8Decode get_UserName", {"s3_bucket", "utf8_decode", "get_user_name"}},
      {"(onShippingChange)\u00e9xportJobs", {"on_shipping_change", "xport_jobs"}},
      {"URLs IDs PRs NEW_CHECKOUT PER_KG Team README.md the x", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(camel_names(text), want) << text;
}

TEST_F(EntriesTest, FactsReadWhatRankingAndTheWindowNeed) {
  std::deque<Json> records;  // the facts view the records they were read from
  auto facts = [&](Json e) { return entry_facts(records.emplace_back(std::move(e)), stamp_epoch); };
  EntryFacts f = facts({{"id", "x"},
                        {"text", "Ärger mit AUTH"},
                        {"salience", "0.25"},
                        {"type", "procedural"},
                        {"pinned", 1},
                        {"valid_from", ""},
                        {"created_at", "2025-01-02T00:00:00"},
                        {"files", {"src/Auth.PY", 3, "C:\\w\\Main.rs"}}});
  EXPECT_TRUE(f.has_id);
  EXPECT_EQ(f.salience, 0.25);
  EXPECT_EQ(f.prior, 0.9);
  EXPECT_TRUE(f.pinned);
  EXPECT_EQ(f.stamp, "2025-01-02T00:00:00");
  EXPECT_EQ(f.epoch, 1735776000.0);
  EXPECT_EQ(f.text_lower, "ärger mit auth");
  EXPECT_EQ(f.file_names, (std::vector<std::string>{"auth.py", "main.rs"}));

  EntryFacts g = facts({{"salience", nullptr}, {"valid_from", "not a time"}});
  EXPECT_FALSE(g.has_id);
  EXPECT_EQ(g.salience, 0.0);
  EXPECT_EQ(g.prior, 0.5);
  EXPECT_TRUE(std::isnan(g.epoch));
  EXPECT_TRUE(facts({{"salience", "high"}}).salience_bad);
  EXPECT_EQ(salience_error(records.back()), "salience is not a number: high");
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
