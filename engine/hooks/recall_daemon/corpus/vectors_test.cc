#include "engine/hooks/recall_daemon/test_store.h"
#include "engine/base/files.h"
#include "engine/base/path_identity.h"
#include "engine/hooks/recall_daemon/corpus/bulk_sims.h"
#include "engine/hooks/recall_daemon/corpus/vector_making.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/testing/stderr_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

namespace tamberlow::recall_daemon::testing {
namespace {

namespace ec = embedding_cache;

class VectorsTest : public StoreTest {
 protected:
  // A counting embedder: the vector of a text is (length, 1, 0). With
  // `short_batches` a full chunk is answered one vector short.
  Embedder counting(std::vector<std::size_t>& sizes, bool short_batches = false) {
    return [&sizes, short_batches](const std::vector<std::string>& texts) -> std::optional<std::vector<Embedding>> {
      sizes.push_back(texts.size());
      std::vector<Embedding> out;
      for (const std::string& t : texts) out.push_back({static_cast<float>(t.size()), 1.0f, 0.0f});
      if (short_batches && texts.size() == EMB_CHUNK) out.pop_back();
      return out;
    };
  }
  std::vector<Entry> entries() { return engine.for_tests().corpus._load_all(root(), "project").entries; }
};

TEST_F(VectorsTest, MissingVectorsAreEmbeddedInChunksAndCachedForTheNextCall) {
  for (int i = 0; i < 300; ++i) add("fact number " + std::to_string(i));
  std::vector<std::size_t> sizes;
  EntryVectors vecs = engine.for_tests().corpus._entry_vectors(counting(sizes), entries());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{128, 128, 44}));
  EXPECT_EQ(vecs.size(), 300u);
  EXPECT_EQ(ec::_load_embed_cache(mem_dir())->size(), 300u);
  EXPECT_EQ(lines(ec::_embed_ids_path(mem_dir())).size(), 300u);

  sizes.clear();
  EntryVectors again = engine.for_tests().corpus._entry_vectors(counting(sizes), entries());
  EXPECT_TRUE(sizes.empty());
  ASSERT_EQ(again.size(), 300u);
  const std::string id = base::get_str(*entries()[7], "id");
  EXPECT_EQ(again.find(id)->front(), static_cast<float>(std::string("fact number 7").size()));

  EXPECT_EQ(engine.for_tests().corpus._entry_vectors(nullptr, std::span<const Entry>()).size(), 0u);
}

// The vectors made are kept in the cache in groups a second apart, not one
// append a call: what the cache holds while each call is made, with the
// clock moved on by each call as much as a slow server would, on both
// sides of the second; every vector is kept at the end.
TEST_F(VectorsTest, MadeVectorsAreKeptInGroupsASecondApart) {
  struct Case {
    const char* name;
    std::vector<double> call_sec;  // how long each call takes
    std::vector<std::size_t> kept_at_call;
  } cases[] = {
      {"quick calls", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
      {"one slow call", {0, 1.5, 0, 0, 0}, {0, 0, 256, 256, 256}},
      {"calls of half a second", {0.5, 0.5, 0.5, 0.5, 0.5}, {0, 0, 256, 256, 512}},
      {"calls just under a second", {0.99, 0.99, 0.99, 0.99, 0.99}, {0, 0, 256, 256, 512}},
      {"calls of a second", {1, 1, 1, 1, 1}, {0, 128, 256, 384, 512}},
  };
  for (int i = 0; i < 600; ++i) add("fact number " + std::to_string(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ec::_embed_cache_path(mem_dir()));
    std::filesystem::remove(ec::_embed_ids_path(mem_dir()));
    tamberlow::testing::FakeClock clock(1767225600.0);  // 2026-01-01T00:00:00Z
    std::vector<std::size_t> kept;
    Embedder slow = [&](const std::vector<std::string>& texts) -> std::optional<std::vector<Embedding>> {
      kept.push_back(lines(ec::_embed_ids_path(mem_dir())).size());
      clock.advance(c.call_sec.at(kept.size() - 1));
      return std::vector<Embedding>(texts.size(), Embedding{1.0f, 2.0f});
    };
    EXPECT_EQ(engine.for_tests().corpus._entry_vectors(slow, entries()).size(), 600u);
    EXPECT_EQ(kept, c.kept_at_call);
    EXPECT_EQ(lines(ec::_embed_ids_path(mem_dir())).size(), 600u);
  }
}

// A list of the store's shared records (which carry no `_dir`) against the
// plain look-up of copies that carry it, through appends, supersedes,
// compaction, a hard erase, vectors appended under ids that have one (of the
// same and of another width), a vector removed and the cache deleted; each
// list is asked twice, so the memo of the list answers too.
TEST_F(VectorsTest, AListOfSharedRecordsGetsWhatThePlainLookUpGives) {
  namespace ev = entry_vault;
  const std::string dir = mem_dir();
  const std::string path = jp(dir);
  const std::string model = engine.for_tests().models.embed_identity();
  std::vector<std::size_t> sizes;
  const Embedder embedder = counting(sizes);
  auto dump = [](const EntryVectors& v) {
    std::string out;
    for (std::size_t k = 0; k < v.size(); ++k) {
      out += std::string(v.id_at(k)) + (v.from_map(k) ? " map" : " own");
      for (float x : v.value_at(k)) out += fmt::format(" {:f}", x);  // as std::to_string writes it
      out += "\n";
    }
    return out;
  };
  auto plain = [&](const std::vector<Entry>& shared) {
    std::vector<Entry> copies;
    for (const Entry& e : shared) {
      Json c = *e;
      c["_dir"] = dir;
      copies.push_back(std::make_shared<const Json>(std::move(c)));
    }
    return dump(engine.for_tests().corpus._entry_vectors(embedder, copies));
  };
  std::mt19937 rng(5);
  std::vector<std::string> ids;
  for (int round = 0; round < 60; ++round) {
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) {
      const unsigned pick = rng() % 100;
      const std::string id = ids.empty() ? "" : ids[rng() % ids.size()];
      if (ids.empty() || pick < 40) {
        ev::NewEntryOptions opts;
        if (!ids.empty() && rng() % 4 == 0) opts.supersedes = ids[rng() % ids.size()];
        Json e = ev::new_entry("fact " + std::to_string(rng() % 100000), "semantic", opts);
        ev::append_entry(path, e);
        ids.push_back(e["id"]);
      } else if (pick < 48) {
        ev::append_invalidation(path, id, "prune");
      } else if (pick < 55) {  // compaction
        const ev::FileIdent since = ev::_file_ident(path);
        std::vector<Json> keep;
        for (const ev::Record& r : ev::current_entries(ev::load_entries(path))) keep.push_back(*r);
        ev::rewrite_log(path, keep, since);
      } else if (pick < 60) {  // a hard erase: the log written anew without the id's lines
        std::string kept;
        for (const std::string& line : lines(path)) {
          if (line.find(id) == std::string::npos) kept += line + "\n";
        }
        base::atomic_write(path, kept);
      } else if (pick < 72) {
        ec::_append_embed_vectors(dir, {{id, {static_cast<double>(rng() % 7), 1.0, 0.0}}}, model);
      } else if (pick < 78) {
        ec::_append_embed_vectors(dir, {{id, {1.0, 2.0}}}, model);  // another width: embedded again
      } else if (pick < 86) {
        ec::_remove_embed_vector(dir, id);
      } else if (pick < 90) {
        std::filesystem::remove(ec::_embed_cache_path(dir));
        std::filesystem::remove(ec::_embed_ids_path(dir));
      }  // else nothing changes: the same list comes again
    }
    const std::shared_ptr<const ev::FrozenLog> log = ev::load_entries_frozen(path);
    plain(log->current);  // embeds what is missing, so every call below finds the same
    const std::string first = dump(engine.for_tests().corpus._entry_vectors(embedder, log->current, dir));
    const std::string want = plain(log->current);
    ASSERT_EQ(first, want) << "round " << round;
    ASSERT_EQ(dump(engine.for_tests().corpus._entry_vectors(embedder, log->current, dir)), want) << "round " << round;
  }
  EXPECT_TRUE(engine.for_tests().corpus._list_presence.get(base::folder_key(dir)));
}

// A vector stored again under an id that has one replaces it in the cache's
// map without changing the map's size; both memos of what a list finds in
// the map must still see the new vector.
TEST_F(VectorsTest, AVectorStoredAgainUnderItsIdIsWhatTheNextCallFinds) {
  const std::string id = add("fact one");
  add("fact two");
  std::vector<std::size_t> sizes;
  const Embedder embedder = counting(sizes);
  const LoadedEntries loaded = engine.for_tests().corpus._load_all(root(), "project");
  const std::shared_ptr<const entry_vault::FrozenLog> shared = entry_vault::load_entries_frozen(jp(mem_dir()));
  EXPECT_NE(engine.for_tests().corpus._entry_vectors(embedder, loaded).find(id)->front(), 42.0f);
  EXPECT_NE(engine.for_tests().corpus._entry_vectors(embedder, shared->current, mem_dir()).find(id)->front(), 42.0f);
  const std::size_t size = ec::_load_embed_cache(mem_dir(), engine.for_tests().models.embed_identity())->size();

  ec::_append_embed_vectors(mem_dir(), {{id, {42.0, 1.0, 0.0}}}, engine.for_tests().models.embed_identity());
  EXPECT_EQ(ec::_load_embed_cache(mem_dir(), engine.for_tests().models.embed_identity())->size(), size);
  EXPECT_EQ(engine.for_tests().corpus._entry_vectors(embedder, loaded).find(id)->front(), 42.0f);
  EXPECT_EQ(engine.for_tests().corpus._entry_vectors(embedder, shared->current, mem_dir()).find(id)->front(), 42.0f);
}

TEST_F(VectorsTest, AShortAnswerFailsItsChunkOnlyAndCachesNothingOfIt) {
  for (int i = 0; i < 130; ++i) add("fact " + std::to_string(i));
  std::vector<std::size_t> sizes;
  tamberlow::testing::StderrCapture err;
  EntryVectors vecs = engine.for_tests().corpus._entry_vectors(counting(sizes, true), entries());
  EXPECT_EQ(err.text(), "tamberlow-memory: embed batch failed (128 texts) — retrying next retrieval\n");
  EXPECT_EQ(sizes, (std::vector<std::size_t>{128, 2}));
  EXPECT_EQ(vecs.size(), 2u);
  EXPECT_EQ(ec::_load_embed_cache(mem_dir())->size(), 2u);
}

// An embedder whose vectors have `width` components, the first the text's
// length plus `shift`.
Embedder of_width(std::size_t width, std::vector<std::size_t>& sizes, float shift = 0.0f) {
  return [width, shift, &sizes](const std::vector<std::string>& texts) -> std::optional<std::vector<Embedding>> {
    sizes.push_back(texts.size());
    std::vector<Embedding> out;
    for (const std::string& t : texts) {
      Embedding v(width, 1.0f);
      v[0] = static_cast<float>(t.size()) + shift;
      out.push_back(std::move(v));
    }
    return out;
  };
}

TEST_F(VectorsTest, VectorsOfAnotherModelAreEmbeddedAgainNeverMixed) {
  tamberlow::testing::EnvGuard env;
  env.set("TAMBERLOW_EMBED_URL", "http://127.0.0.1:1/a");
  for (int i = 0; i < 5; ++i) add("fact " + std::to_string(i));
  std::vector<std::size_t> sizes;
  ASSERT_EQ(engine.for_tests().corpus._entry_vectors(of_width(3, sizes), entries()).size(), 5u);
  EXPECT_EQ(ec::_embed_model(mem_dir()), "url:http://127.0.0.1:1/a");

  // Another model behind another address, same width: nothing cached is used.
  env.set("TAMBERLOW_EMBED_URL", "http://127.0.0.1:1/b");
  sizes.clear();
  EntryVectors vecs = engine.for_tests().corpus._entry_vectors(of_width(3, sizes, 100.0f), entries());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5}));
  ASSERT_EQ(vecs.size(), 5u);
  const std::string id = base::get_str(*entries()[0], "id");
  EXPECT_EQ(vecs.find(id)->front(), 106.0f);
  EXPECT_EQ(ec::_embed_model(mem_dir()), "url:http://127.0.0.1:1/b");
  EXPECT_EQ(lines(ec::_embed_ids_path(mem_dir())).size(), 5u);

  // A model of another width behind the same address (nothing names it):
  // the new entry's vector shows the width, and the cached ones follow it.
  add("fact 5");
  const std::vector<Entry> all = entries();
  sizes.clear();
  EntryVectors wide = engine.for_tests().corpus._entry_vectors(of_width(4, sizes), all);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 5}));
  ASSERT_EQ(wide.size(), 6u);
  for (const Entry& e : all) EXPECT_EQ(wide.find(base::get_str(*e, "id"))->size(), 4u);
  EXPECT_EQ(ec::_embed_dim(mem_dir()), 4);
  EXPECT_EQ(ec::_load_embed_cache(mem_dir())->size(), 6u);
  EXPECT_EQ(lines(ec::_embed_ids_path(mem_dir())).size(), 6u);

  // Similarities come out of one width again.
  const Embedding q(4, 1.0f);
  EXPECT_EQ(engine.for_tests().corpus._bulk_sims(q, all, wide).size(), 6u);
}

TEST_F(VectorsTest, EntriesWithoutTextOrDirectoryAreStillEmbedded) {
  std::vector<std::size_t> sizes;
  std::vector<std::string> seen;
  Embedder embedder = [&](const std::vector<std::string>& texts) -> std::optional<std::vector<Embedding>> {
    seen.insert(seen.end(), texts.begin(), texts.end());
    return std::vector<Embedding>(texts.size(), Embedding{1.0f});
  };
  std::vector<Entry> loose{std::make_shared<const Json>(Json{{"id", "a"}}),
                           std::make_shared<const Json>(Json{{"id", "b"}, {"text", "b text"}})};
  EXPECT_EQ(engine.for_tests().corpus._entry_vectors(embedder, loose).size(), 2u);
  EXPECT_EQ(engine.for_tests().corpus._entry_vectors(embedder, loose).size(), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"", "b text", "", "b text"}));
}

// --- Similarity ---------------------------------------------------------------------

class SimsTest : public StoreTest {
 protected:
  static Entry entry(const std::string& id, const std::string& dir = "") {
    Json e = {{"id", id}};
    if (!dir.empty()) e["_dir"] = dir;
    return std::make_shared<const Json>(std::move(e));
  }
};

TEST_F(SimsTest, CosinesAreClampedAndOnlyEntriesWithVectorsAppear) {
  EntryVectors vecs;
  vecs.put("same", {2.0f, 0.0f});
  vecs.put("opposite", {-1.0f, 0.0f});
  vecs.put("zero", {0.0f, 0.0f});
  vecs.put("half", {1.0f, 1.0f});
  std::vector<Entry> es{entry("same"), entry("none"), entry("opposite"), entry("zero"), entry("half")};
  const std::vector<float> q{3.0f, 0.0f};
  SimilarityMap sims = engine.for_tests().corpus._bulk_sims(q, es, vecs);
  ASSERT_EQ(sims.size(), 4u);
  EXPECT_NEAR(*sims.find("same"), 1.0, 1e-6);
  EXPECT_EQ(*sims.find("opposite"), 0.0);
  EXPECT_EQ(*sims.find("zero"), 0.0);
  EXPECT_NEAR(*sims.find("half"), std::sqrt(0.5), 1e-6);
  EXPECT_FALSE(sims.contains("none"));
  EXPECT_EQ(sims.id_at(0), "same");

  const std::vector<float> zero{0.0f, 0.0f};
  SimilarityMap flat = engine.for_tests().corpus._bulk_sims(zero, es, vecs);
  EXPECT_EQ(flat.size(), 4u);
  for (std::size_t k = 0; k < flat.size(); ++k) EXPECT_EQ(flat.value_at(k), 0.0) << flat.id_at(k);

  EXPECT_EQ(engine.for_tests().corpus._bulk_sims(q, std::span<const Entry>(), vecs).size(), 0u);
  std::vector<Entry> no_id{std::make_shared<const Json>(Json{{"text", "x"}})};
  EXPECT_THROW(engine.for_tests().corpus._bulk_sims(q, no_id, vecs), std::invalid_argument);
  // A query of another model's width (one started behind the same URL
  // meanwhile) is like none of these vectors: no error, and no entry ranks
  // by them.
  const std::vector<float> longer{1.0f, 0.0f, 0.0f};
  EXPECT_EQ(engine.for_tests().corpus._bulk_sims(longer, es, vecs).size(), 0u);
}

// One BulkSims answering a run of queries gives, and throws, what a
// _bulk_sims per query gives: zero queries before and after the first that
// needs a matrix, a query of the wrong length, and vectors of two lengths
// that only a query with a matrix notices.
TEST_F(SimsTest, ABulkSimsAnswersEveryQueryAsASingleCallWould) {
  EntryVectors even;
  even.put("a", {1.0f, 0.0f});
  even.put("b", {0.5f, 0.5f});
  even.put("c", {0.0f, -2.0f});
  EntryVectors uneven;
  uneven.put("a", {1.0f, 0.0f});
  uneven.put("b", {1.0f, 0.0f, 1.0f});
  std::vector<Entry> es{entry("a"), entry("none"), entry("b"), entry("c")};
  const std::vector<std::vector<float>> queries = {
      {0.0f, 0.0f}, {3.0f, 1.0f}, {0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {-1.0f, 2.0f}, {0.0f, 0.0f}};
  auto text_of = [&](const std::function<SimilarityMap()>& call) -> std::string {
    try {
      const SimilarityMap m = call();
      std::string out;
      for (std::size_t k = 0; k < m.size(); ++k) out += std::string(m.id_at(k)) + "=" + std::to_string(m.value_at(k)) + " ";
      return out;
    } catch (const std::invalid_argument& e) {
      return std::string("throws: ") + e.what();
    }
  };
  for (const EntryVectors* vecs : {&even, &uneven}) {
    BulkSims bulk(engine.for_tests().corpus, es, *vecs);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      SCOPED_TRACE("query " + std::to_string(i) + (vecs == &even ? " even" : " uneven"));
      const Vector q(queries[i]);
      EXPECT_EQ(text_of([&] { return bulk(q); }),
                text_of([&] { return engine.for_tests().corpus._bulk_sims(q, es, *vecs); }));
    }
  }
}

TEST_F(SimsTest, MatricesAreCachedPerDirectoryUntilTheVectorFileOrTheIdsChange) {
  const std::string dir_a = root() + "/a";
  const std::string dir_b = root() + "/b";
  ec::_append_embed_vectors(dir_a, {{"x", {1.0, 0.0}}, {"y", {0.0, 1.0}}});
  EntryVectors vecs;
  vecs.put("x", {1.0f, 0.0f});
  vecs.put("y", {0.0f, 1.0f});
  vecs.put("z", {1.0f, 1.0f});
  std::vector<Entry> es{entry("x", dir_a), entry("z", dir_b), entry("y", dir_a), entry("w")};
  const std::vector<float> q{1.0f, 0.0f};

  SimilarityMap sims = engine.for_tests().corpus._bulk_sims(q, es, vecs);
  std::vector<std::string> order;
  for (std::size_t k = 0; k < sims.size(); ++k) order.emplace_back(sims.id_at(k));
  EXPECT_EQ(order, (std::vector<std::string>{"x", "y", "z"}));  // grouped by directory
  auto held = engine.for_tests().corpus._matcache.get(base::folder_key(dir_a));
  ASSERT_TRUE(held);
  EXPECT_TRUE(engine.for_tests().corpus._matcache.get(base::folder_key(dir_b)));
  EXPECT_TRUE(held->ids.equals(std::vector<std::string>{"x", "y"}));

  engine.for_tests().corpus._bulk_sims(q, es, vecs);
  EXPECT_EQ(engine.for_tests().corpus._matcache.get(base::folder_key(dir_a)), held);

  std::vector<Entry> swapped{entry("y", dir_a), entry("x", dir_a)};
  engine.for_tests().corpus._bulk_sims(q, swapped, vecs);
  EXPECT_NE(engine.for_tests().corpus._matcache.get(base::folder_key(dir_a)), held);

  held = engine.for_tests().corpus._matcache.get(base::folder_key(dir_a));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ec::_append_embed_vectors(dir_a, {{"v", {1.0, 1.0}}});
  engine.for_tests().corpus._bulk_sims(q, swapped, vecs);
  EXPECT_NE(engine.for_tests().corpus._matcache.get(base::folder_key(dir_a)), held);
}

TEST_F(SimsTest, LoadedListsGiveWhatPlainListsGive) {
  for (int i = 0; i < 300; ++i) add("project note " + std::to_string(i % 37) + " on topic " + std::to_string(i));
  for (int i = 0; i < 20; ++i) add("user note " + std::to_string(i), Json::object(), user_dir());
  bind_hashing(engine);
  Embedder embedder = engine.for_tests().models._ensure_embedder();
  LoadedEntries loaded = engine.for_tests().corpus._load_all(root(), "project");
  const std::vector<Entry> plain = loaded.entries;  // another list: looked up by id
  const Embedding q = (*embedder({"project note 5"}))[0];

  EntryVectors by_slot = engine.for_tests().corpus._entry_vectors(embedder, loaded);
  EntryVectors by_id = engine.for_tests().corpus._entry_vectors(embedder, plain);
  ASSERT_EQ(by_slot.size(), 320u);
  SimilarityMap fast = engine.for_tests().corpus._bulk_sims(q, loaded, by_slot);
  SimilarityMap slow = engine.for_tests().corpus._bulk_sims(q, plain, by_id);
  ASSERT_EQ(fast.size(), slow.size());
  for (std::size_t k = 0; k < fast.size(); ++k) {
    EXPECT_EQ(fast.id_at(k), slow.id_at(k));
    EXPECT_EQ(fast.value_at(k), slow.value_at(k));
  }
  const OptNow now = base::parse_iso("2030-01-01T00:00:00+00:00");
  scoring::RankedEntries a = engine.for_tests().corpus._rank_fast(loaded, fast, now, 30);
  scoring::RankedEntries b = engine.for_tests().corpus._rank_fast(plain, slow, now);
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].entry, b[k].entry);
    EXPECT_EQ(a[k].score, b[k].score);
  }
}

// The similarity of one vector and the query as rows normalised in place
// give it: the row copied and divided by its float32 norm (1 for a zero
// row), the query likewise, and the two summed in this order.
float plain_dot(const std::vector<float>& a, const std::vector<float>& b) {
  typedef float v4 __attribute__((vector_size(16)));
  v4 s[4] = {};
  std::size_t i = 0;
  for (; i + 16 <= a.size(); i += 16) {
    for (int l = 0; l < 4; ++l) {
      v4 x, y;
      std::memcpy(&x, a.data() + i + 4 * l, sizeof x);
      std::memcpy(&y, b.data() + i + 4 * l, sizeof y);
      s[l] += x * y;
    }
  }
  const v4 t = (s[0] + s[1]) + (s[2] + s[3]);
  float sum = (t[0] + t[1]) + (t[2] + t[3]);
  for (; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}
std::vector<float> plain_unit(Vector v, bool zero_stays = false) {
  std::vector<float> row(v.begin(), v.end());
  float n = std::sqrt(plain_dot(row, row));
  if (n == 0.0f && !zero_stays) n = 1.0f;
  for (float& x : row) x /= n;
  return row;
}
double plain_sim(Vector v, Vector q) {
  const double s = plain_dot(plain_unit(v), plain_unit(q, true));
  return s > 0.0 ? s : 0.0;
}

// Matrix rows view the vectors the embedding cache holds and copy the ones
// embedded now; either way every similarity is the plain one to the bit,
// through the matrix cache, a filtered (uncached) product, the vectors'
// owner gone, and a rewrite of the cache between reads. Large enough for
// the matrix to be built and multiplied on several threads.
TEST_F(SimsTest, MatrixRowsGiveThePlainSimilaritiesThroughRewrites) {
  struct Case {
    std::size_t width, n;
  };
  for (const Case c : {Case{7, 40}, Case{384, 2900}}) {
    SCOPED_TRACE("width " + std::to_string(c.width));
    std::mt19937 rng(static_cast<unsigned>(c.width));
    std::normal_distribution<float> normal;
    auto random_vector = [&] {
      std::vector<float> v(c.width);
      for (float& x : v) x = normal(rng) * 0.1f;
      return v;
    };
    Embedder embedder = [&](const std::vector<std::string>& texts) -> std::optional<std::vector<Embedding>> {
      std::vector<Embedding> out;
      for (std::size_t k = 0; k < texts.size(); ++k) out.push_back(random_vector());
      return out;
    };
    const std::string dir = root() + "/w" + std::to_string(c.width);
    const std::string other = dir + "-fresh";
    std::vector<Entry> es;
    ec::IdVecs cached;
    for (std::size_t i = 0; i < c.n; ++i) {
      const std::string id = "e" + std::to_string(i);
      es.push_back(entry(id, i % 7 == 3 ? other : dir));
      if (i % 3 == 0) continue;  // embedded by the call below, held as copies
      std::vector<float> v = i == 1 ? std::vector<float>(c.width, 0.0f) : random_vector();
      cached.emplace_back(id, std::vector<double>(v.begin(), v.end()));
    }
    ec::_append_embed_vectors(dir, cached);
    std::shuffle(es.begin(), es.end(), rng);

    auto check = [&](const SimilarityMap& got, const EntryVectors& vecs, const std::vector<float>& q) {
      ASSERT_EQ(got.size(), c.n);
      for (std::size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(got.value_at(k), plain_sim(*vecs.find(got.id_at(k)), q)) << got.id_at(k);
      }
    };
    {
      EntryVectors vecs = engine.for_tests().corpus._entry_vectors(embedder, es);
      const std::vector<float> q = random_vector();
      check(engine.for_tests().corpus._bulk_sims(q, es, vecs), vecs, q);
      check(engine.for_tests().corpus._bulk_sims_once(q, es, vecs), vecs, q);
    }  // the copies the matrices made must outlive these vectors
    std::shared_ptr<const MatrixSlot> before = engine.for_tests().corpus._matcache.get(base::folder_key(dir));
    ASSERT_TRUE(before);
    EntryVectors again = engine.for_tests().corpus._entry_vectors(embedder, es);  // all cached now
    const std::vector<float> q = random_vector();
    check(engine.for_tests().corpus._bulk_sims(q, es, again), again, q);
    EXPECT_EQ(engine.for_tests().corpus._matcache.get(base::folder_key(dir)), before);

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ec::_remove_embed_vector(dir, "e2");  // a rewrite: new files, the memo's map dropped
    check(engine.for_tests().corpus._bulk_sims(q, es, again), again, q);          // the old vectors, a new matrix
    EntryVectors after = engine.for_tests().corpus._entry_vectors(embedder, es);  // e2 embedded anew
    check(engine.for_tests().corpus._bulk_sims(q, es, after), after, q);
  }
}

// A cached matrix is found again by the places of its ids' texts: the same
// views are the same ids, and anything else is compared by text. Through
// random reads of a real store (nothing changed, uses recorded, an entry
// added or forgotten, the log written again with the same ids) and plain
// lists freed between queries, whose records the next list may take the
// memory of, the cached product is the uncached one to the bit.
TEST_F(SimsTest, MatricesFoundByTheirIdViewsGiveThePlainSimilarities) {
  auto same = [](const SimilarityMap& a, const SimilarityMap& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
      ASSERT_EQ(a.id_at(k), b.id_at(k));
      ASSERT_EQ(a.value_at(k), b.value_at(k)) << a.id_at(k);
    }
  };
  std::mt19937 rng(5);
  for (int i = 0; i < 40; ++i) add("note " + std::to_string(rng() % 100) + " on topic " + std::to_string(i));
  bind_hashing(engine);
  Embedder embedder = engine.for_tests().models._ensure_embedder();
  for (int round = 0; round < 24; ++round) {
    const unsigned pick = rng() % 5;
    SCOPED_TRACE("round " + std::to_string(round) + " change " + std::to_string(pick));
    std::shared_ptr<const MatrixSlot> before = engine.for_tests().corpus._matcache.get(base::folder_key(mem_dir()));
    if (pick == 1) {
      const std::vector<Entry> some = engine.for_tests().corpus._load_all(root(), "project").entries;
      engine.for_tests().corpus._record_uses(std::span<const Entry>(some).first(3),
                                             {Json(base::get_str(*some[0], "id"))});
    } else if (pick == 2) {
      add("note added in round " + std::to_string(round));
    } else if (pick == 3) {
      const std::vector<Entry> some = engine.for_tests().corpus._load_all(root(), "project").entries;
      engine.forget("ws", root(), Json(base::get_str(*some[rng() % some.size()], "id")));
    } else if (pick == 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::string log = base::read_file(jp(mem_dir())).value_or("");
      ASSERT_TRUE(base::atomic_write(jp(mem_dir()), log));  // read again: new texts, the same ids
    }
    const LoadedEntries list = engine.for_tests().corpus._load_all(root(), "project");
    const EntryVectors vecs = engine.for_tests().corpus._entry_vectors(embedder, list);
    const Embedding q = (*embedder({"note " + std::to_string(rng() % 100)}))[0];
    same(engine.for_tests().corpus._bulk_sims(q, list, vecs), engine.for_tests().corpus._bulk_sims_once(q, list, vecs));
    std::shared_ptr<const MatrixSlot> after = engine.for_tests().corpus._matcache.get(base::folder_key(mem_dir()));
    ASSERT_TRUE(after);
    if (before && (pick == 0 || pick == 1)) {
      EXPECT_EQ(after, before);  // found by place
    }
    if (before && pick == 4) {
      EXPECT_EQ(after->rows, before->rows);  // renamed, not built again
    }
  }

  const std::string dir = root() + "/plain";
  EntryVectors vecs;
  for (int id = 10; id < 40; ++id) vecs.put("e" + std::to_string(id), {1.0f, static_cast<float>(id % 7), 0.5f});
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("plain round " + std::to_string(round));
    std::vector<Entry> es;
    for (int k = 0; k < 12; ++k) es.push_back(entry(fmt::format("e{}", 10 + rng() % 30), dir));
    const std::vector<float> q{0.5f, 1.0f, static_cast<float>(round % 3)};
    same(engine.for_tests().corpus._bulk_sims(q, es, vecs), engine.for_tests().corpus._bulk_sims_once(q, es, vecs));
  }
}

// An id's item found through the slots' id positions is the one the map's
// own index gives: ids that both directories hold or that got new versions,
// entries without a value or without a text id, unknown and empty ids, maps
// built by the product and the way search builds one, through forgets and
// hard erases between reads.
TEST_F(SimsTest, AnItemFoundThroughTheSlotPositionsIsTheIndexedOne) {
  std::mt19937 rng(11);
  std::vector<std::string> ids;
  auto write = [&](const std::string& dir, const Json& id) {
    Json e = entry_vault::new_entry("fact " + std::to_string(rng() % 1000), "semantic");
    e["id"] = id;
    ASSERT_TRUE(entry_vault::_append_raw(jp(dir), e));  // the store's append takes text ids only
  };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int k = 0; k < 60; ++k) {
      const std::string dir = rng() % 3 == 0 ? user_dir() : mem_dir();
      const unsigned pick = rng() % 10;
      if (pick == 0 && !ids.empty()) {
        write(dir, ids[rng() % ids.size()]);  // held by both directories, or a new version
      } else if (pick == 1) {
        write(dir, Json(static_cast<int>(rng() % 5)));  // no text id
      } else {
        ids.push_back("id-" + std::to_string(ids.size()));
        write(dir, ids.back());
      }
    }
    if (round % 2 == 1) {
      engine.erase("ws", root(), ids[rng() % ids.size()]);
    } else {
      engine.forget("ws", root(), Json(ids[rng() % ids.size()]));
    }

    const LoadedEntries list = engine.for_tests().corpus._load_all(root(), "project");
    ASSERT_EQ(list.segments.size(), 2u);
    const std::shared_ptr<const EntryKeys> keys = list.keys();
    SimilarityMap some;  // as search builds it: some entries, in list order
    some.begin_list(list.entries, keys->owner);
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (keys->has_id[i] && rng() % 4 != 0) some.append_view(keys->id[i], static_cast<double>(i), i);
    }
    ASSERT_TRUE(some.listed_in_order(list.entries));
    EntryVectors vecs;
    for (const std::string& id : ids) {
      if (rng() % 3 != 0) vecs.put(id, {1.0f, static_cast<float>(rng() % 7)});
    }
    const SimilarityMap product = engine.for_tests().corpus._bulk_sims(std::vector<float>{1.0f, 0.5f}, list, vecs);
    SimilarityMap added = some;  // an id set afterwards: the index must answer
    added.set(ids.front(), 9.0);

    std::vector<std::string> wanted = ids;
    wanted.insert(wanted.end(), {"unknown", ""});
    for (const SimilarityMap* sem : std::initializer_list<const SimilarityMap*>{&some, &product, &added}) {
      for (const std::string& id : wanted) ASSERT_EQ(find_item_over(*sem, list, id), sem->find_item(id)) << id;
    }
  }
}

TEST_F(SimsTest, TextSimilarityFallsBackToTokensWithoutAnEmbedder) {
  EXPECT_DOUBLE_EQ(engine.for_tests().corpus._similarity("alpha beta gamma", "alpha beta delta"), 0.5);
  bind_hashing(engine);
  EXPECT_NEAR(engine.for_tests().corpus._similarity("alpha beta gamma", "alpha beta gamma"), 1.0, 1e-9);
  EXPECT_GT(engine.for_tests().corpus._similarity("alpha beta gamma", "alpha beta delta"), 0.0);
}

}  // namespace
}  // namespace tamberlow::recall_daemon::testing
