#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/hooks/_embedding_cache/model_name.h"

#include "engine/base/held_folder.h"
#include "engine/hooks/_embedding_cache/cache_internal.h"
#include "engine/hooks/_embedding_cache/test_support.h"
#include "engine/testing/stderr_capture.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <stdio.h>
#include <sys/stat.h>
#include <thread>

namespace tamberlow::embedding_cache {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::string meta_text(int dim) { return "{\"dim\": " + std::to_string(dim) + ", \"dtype\": \"float32\"}"; }

// Moves a file's modification time without changing its bytes.
void touch(const std::string& path, long sec) {
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(EmbedPaths, JoinTheFileNamesToTheDirectory) {
  struct Case {
    std::string dir, rows, ids, meta;
  } cases[] = {
      {"/m/p", "/m/p/embeddings.f32", "/m/p/embeddings.ids", "/m/p/embeddings.meta.json"},
      {"/m/p/", "/m/p/embeddings.f32", "/m/p/embeddings.ids", "/m/p/embeddings.meta.json"},
      {"rel", "rel/embeddings.f32", "rel/embeddings.ids", "rel/embeddings.meta.json"},
      {"", "embeddings.f32", "embeddings.ids", "embeddings.meta.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_embed_cache_path(c.dir), c.rows);
    EXPECT_EQ(_embed_ids_path(c.dir), c.ids);
    EXPECT_EQ(_embed_meta_path(c.dir), c.meta);
  }
}

TEST(EmbedBinary32, RoundsLikeAPackAndRejectsFiniteOverflow) {
  using internal::to_binary32;
  EXPECT_EQ(to_binary32(0.1), 0.1f);
  EXPECT_EQ(to_binary32(-2.5), -2.5f);
  EXPECT_EQ(to_binary32(0x1.fffffefp+127), FLT_MAX);  // rounds down to the largest float
  EXPECT_EQ(to_binary32(-0x1.fffffefp+127), -FLT_MAX);
  EXPECT_FALSE(to_binary32(0x1.ffffffp+127).has_value());
  EXPECT_FALSE(to_binary32(1e39).has_value());
  EXPECT_FALSE(to_binary32(-1e300).has_value());
  EXPECT_TRUE(std::isinf(*to_binary32(INFINITY)));
  EXPECT_TRUE(std::isnan(*to_binary32(NAN)));
}

using EmbedDim = CacheTest;

TEST_F(EmbedDim, ReadsTheWidthOrZero) {
  struct Case {
    const char* meta;  // nullptr: no meta file
    long long want;
  } cases[] = {
      {nullptr, 0},
      {"{\"dim\": 768, \"dtype\": \"float32\"}", 768},
      {"{\"dim\": 12.9}", 12},
      {"{\"dim\": -3.7}", -3},
      {"{\"dim\": \"7\"}", 7},
      {"{\"dim\": \" -4 \"}", -4},
      {"{\"dim\": \"7.5\"}", 0},
      {"{\"dim\": \"x\"}", 0},
      {"{\"dim\": null}", 0},
      {"{\"dim\": true}", 0},
      {"{\"dim\": [3]}", 0},
      {"{\"dtype\": \"float32\"}", 0},
      {"[3]", 0},
      {"{\"dim\": 3", 0},
      {"", 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string d = dir(fmt::format("d{}", i++));
    if (c.meta) put_file(_embed_meta_path(d), c.meta);
    EXPECT_EQ(_embed_dim(d), c.want) << (c.meta ? c.meta : "(missing)");
  }
}

using EmbedAppend = CacheTest;

TEST_F(EmbedAppend, FirstAppendWritesExactBytesAndStaysOutOfTheMemo) {
  std::string d = dir("a/b/mem");  // parents missing too
  _append_embed_vectors(d, {{"e1", {1.0, -2.5, 0.1}}, {"e2", {3.0, 4.0, 5.0}}});

  EXPECT_EQ(slurp(_embed_meta_path(d)), "{\"dim\": 3, \"dtype\": \"float32\"}");
  EXPECT_EQ(slurp(_embed_ids_path(d)), "e1\ne2\n");
  std::string rows = slurp(_embed_cache_path(d));
  EXPECT_EQ(rows, le_floats({1.0f, -2.5f, 0.1f, 3.0f, 4.0f, 5.0f}));
  EXPECT_EQ(rows.substr(0, 4), std::string("\x00\x00\x80\x3f", 4));  // 1.0f, little-endian
  EXPECT_FALSE(kEmbedMemo.contains(_embed_memo_key(d)));

  // A second append only adds at the ends; the width stays.
  _append_embed_vectors(d, {{"e3", {7.0, 8.0, 9.0}}});
  EXPECT_EQ(slurp(_embed_meta_path(d)), "{\"dim\": 3, \"dtype\": \"float32\"}");
  EXPECT_EQ(slurp(_embed_ids_path(d)), "e1\ne2\ne3\n");
  EXPECT_EQ(slurp(_embed_cache_path(d)), le_floats({1.0f, -2.5f, 0.1f, 3.0f, 4.0f, 5.0f, 7.0f, 8.0f, 9.0f}));
}

TEST_F(EmbedAppend, EmptyCallCreatesNothing) {
  std::string d = dir("nothing");
  _append_embed_vectors(d, {});
  EXPECT_FALSE(exists(d));
}

TEST_F(EmbedAppend, MemoisedDirectoryGetsTheVectorsAsWritten) {
  std::string d = dir("m");
  write_cache(d, 3, "a\nb\n", le_floats(fixture_rows(2, 3)));
  auto map = _load_embed_cache(d);
  ASSERT_EQ(map->size(), 2u);

  _append_embed_vectors(d, {{"c", {1.5, 2.5, 3.5}}, {"a", {4.0, 5.0, 6.0}}});
  auto again = _load_embed_cache(d);
  EXPECT_EQ(again.get(), map.get());  // same map, no re-read
  EXPECT_THAT(map->ids(), ElementsAre("a", "b", "c"));
  EXPECT_THAT(as_vec(map->find("c")), ElementsAre(1.5f, 2.5f, 3.5f));
  EXPECT_THAT(as_vec(map->find("a")), ElementsAre(4.0f, 5.0f, 6.0f));
  EXPECT_EQ(kEmbedMemo.get(_embed_memo_key(d))->ident, *_embed_ident(d));

  // What the memo holds is what a fresh read of the files gives.
  kEmbedMemo.clear();
  auto fresh = _load_embed_cache(d);
  ASSERT_NE(fresh.get(), map.get());
  for (const auto& [id, v] : map->items()) {
    EXPECT_THAT(as_vec(fresh->find(id)), ElementsAreArray(v.begin(), v.end())) << id;
  }
}

TEST_F(EmbedAppend, AppendAfterTheFilesWereDeletedDropsTheStaleMap) {
  std::string d = dir("m");
  write_cache(d, 2, "a\nb\n", le_floats(fixture_rows(2, 2)));
  ASSERT_EQ(_load_embed_cache(d)->size(), 2u);
  for (auto p : {_embed_cache_path(d), _embed_ids_path(d), _embed_meta_path(d)}) std::filesystem::remove(p);

  EXPECT_TRUE(_load_embed_cache(d)->empty());
  EXPECT_TRUE(kEmbedMemo.contains(_embed_memo_key(d)));  // a missing file leaves the memo alone

  _append_embed_vectors(d, {{"c", {1.0, 2.0}}});
  EXPECT_FALSE(kEmbedMemo.contains(_embed_memo_key(d)));
  EXPECT_THAT(_load_embed_cache(d)->ids(), ElementsAre("c"));
}

TEST_F(EmbedAppend, BadInputIsRejectedBeforeAnyFileIsTouched) {
  struct Case {
    const char* what;
    IdVecs input;
  } cases[] = {
      {"short vector", {{"ok", {1, 2, 3}}, {"short", {1, 2}}}},
      {"long vector", {{"ok", {1, 2, 3}}, {"long", {1, 2, 3, 4}}}},
      {"too large for float32", {{"ok", {1, 2, 3}}, {"big", {1, 1e39, 3}}}},
      {"id with a line feed", {{"ok", {1, 2, 3}}, {"x\ny", {1, 2, 3}}}},
      {"id with a carriage return", {{"x\r", {1, 2, 3}}}},
      {"id with leading blank", {{" x", {1, 2, 3}}}},
      {"id with trailing tab", {{"x\t", {1, 2, 3}}}},
      {"empty id", {{"", {1, 2, 3}}}},
      {"id not UTF-8", {{"\xff", {1, 2, 3}}}},
  };
  std::string d = dir("m");
  write_cache(d, 3, "a\n", le_floats(fixture_rows(1, 3)));
  auto map = _load_embed_cache(d);
  const std::string rows = slurp(_embed_cache_path(d)), ids = slurp(_embed_ids_path(d));
  const std::string meta = slurp(_embed_meta_path(d));
  const EmbedCacheIdent ident = *_embed_ident(d);
  for (const Case& c : cases) {
    EXPECT_THROW(_append_embed_vectors(d, c.input), EmbedCacheError) << c.what;
    EXPECT_EQ(slurp(_embed_cache_path(d)), rows) << c.what;
    EXPECT_EQ(slurp(_embed_ids_path(d)), ids) << c.what;
    EXPECT_EQ(slurp(_embed_meta_path(d)), meta) << c.what;
    EXPECT_EQ(*_embed_ident(d), ident) << c.what;
    EXPECT_EQ(_load_embed_cache(d).get(), map.get()) << c.what;
    EXPECT_EQ(map->size(), 1u) << c.what;
  }

  // Without a known width an empty first vector would make a width of 0.
  std::string fresh = dir("fresh");
  EXPECT_THROW(_append_embed_vectors(fresh, {{"a", {}}}), EmbedCacheError);
  EXPECT_FALSE(exists(fresh));
}

TEST_F(EmbedAppend, AnotherModelOrWidthStartsTheCacheOver) {
  std::string d = dir("m");
  _append_embed_vectors(d, {{"a", {1, 2, 3}}, {"b", {4, 5, 6}}}, "url:one");
  EXPECT_EQ(slurp(_embed_meta_path(d)), "{\"dim\": 3, \"dtype\": \"float32\", \"model\": \"url:one\"}");
  EXPECT_EQ(_embed_model(d), "url:one");

  // Readers of another model get nothing; readers that name none get all.
  EXPECT_EQ(_load_embed_cache(d, "url:one")->size(), 2u);
  EXPECT_EQ(_load_embed_cache(d)->size(), 2u);
  EXPECT_TRUE(_load_embed_cache(d, "url:two")->empty());
  EXPECT_EQ(_load_embed_cache(d, "url:one")->size(), 2u);  // the memo is untouched

  // The same model appends; another model of the same width starts over.
  _append_embed_vectors(d, {{"c", {7, 8, 9}}}, "url:one");
  EXPECT_EQ(slurp(_embed_ids_path(d)), "a\nb\nc\n");
  _append_embed_vectors(d, {{"a", {0.5, 0.5, 0.5}}}, "url:two");
  EXPECT_EQ(slurp(_embed_ids_path(d)), "a\n");
  EXPECT_EQ(slurp(_embed_cache_path(d)), le_floats({0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(_embed_model(d), "url:two");
  EXPECT_THAT(as_vec(_load_embed_cache(d, "url:two")->find("a")), ElementsAre(0.5f, 0.5f, 0.5f));

  // Another width starts over even when nothing names the model.
  _append_embed_vectors(d, {{"b", {1, 2}}});
  EXPECT_EQ(slurp(_embed_meta_path(d)), "{\"dim\": 2, \"dtype\": \"float32\"}");
  EXPECT_EQ(slurp(_embed_ids_path(d)), "b\n");
  EXPECT_THAT(_load_embed_cache(d)->ids(), ElementsAre("b"));

  // A cache that names no model takes the first one named as its own.
  _append_embed_vectors(d, {{"c", {3, 4}}}, "file:/m.gguf:10:20");
  EXPECT_EQ(slurp(_embed_ids_path(d)), "b\nc\n");
  EXPECT_EQ(_embed_model(d), "file:/m.gguf:10:20");
  EXPECT_EQ(_load_embed_cache(d, "file:/m.gguf:10:20")->size(), 2u);
}

// Which cached vectors are of the model named now: what both names say
// must agree (the source, the model its server named, the width), what
// only one says cannot contradict the other.
TEST(ModelName, VectorsAreOfTheModelWhenNothingBothSayDiffers) {
  const std::string a = model_name("url:http://h:1", "/m/a.gguf");
  const std::string a48 = model_name("url:http://h:1", "/m/a.gguf", 48);
  const std::string b64 = model_name("url:http://h:1", "/m/b.gguf", 64);
  const std::string bare = model_name("url:http://h:1");
  const std::string w48 = model_name("url:http://h:1", "", 48);
  struct Case {
    std::string recorded;
    std::size_t width;
    std::string wanted;
    bool fits;
  } cases[] = {
      {a, 64, model_name("url:http://h:1", "/m/a.gguf", 64), true},
      {a, 64, a48, false},                       // another width
      {a, 64, b64, false},                       // another model named
      {a, 64, bare, true},                       // its server named nothing yet
      {a, 64, w48, false},                       // nor a model, but another width
      {bare, 64, b64, true},                     // an older cache, judged by its width
      {bare, 64, a48, false},
      {"", 64, a48, false},                      // a cache from before models were recorded
      {"", 48, a48, true},
      {"", 0, a48, true},                        // nothing read
      {a, 64, model_name("url:http://h:2", "/m/a.gguf"), false},  // another server
      {a, 64, "file:/m/a.gguf:10:20", false},
      {a, 64, "", true},                         // a reader that names no model
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model_fits(c.recorded, c.width, c.wanted), c.fits) << c.recorded << " | " << c.width << " | " << c.wanted;
  }
  EXPECT_EQ(named_width(a48), 48u);
  EXPECT_EQ(named_width(a), 0u);
  EXPECT_EQ(name_to_record(a48, bare), a);
  EXPECT_EQ(name_to_record(w48, a), a);  // what it named stays named
  EXPECT_EQ(name_to_record(w48, model_name("url:http://h:2", "/m/a.gguf")), bare);
  EXPECT_EQ(model_name("url:http://h:1", "/m/x\ny.gguf"), bare);  // a line break is no model's name
  EXPECT_EQ(describe_model(a48), "the model /m/a.gguf (vectors of 48 numbers)");
  EXPECT_EQ(describe_model(bare, 64), "a model of vectors of 64 numbers");
  EXPECT_EQ(describe_model(bare), "a model");
  EXPECT_EQ(model_url(a48), "http://h:1");
  EXPECT_EQ(model_url("file:/m/a.gguf:10:20"), "");
}

// A cache written before its server named its model is read for the model
// named now while its width agrees, and takes that name at its next
// append; a reader of another model gets an empty map that names the
// cache's; vectors of another width than the model they are said to be
// of are kept nowhere.
TEST_F(EmbedAppend, ACacheOfTheUrlAloneIsJudgedByItsWidthAndTakesTheModelsName) {
  const std::string d = dir("m");
  const std::string bare = model_name("url:http://h:1");
  const std::string a = model_name("url:http://h:1", "/m/a.gguf", 3);
  _append_embed_vectors(d, {{"x", {1, 2, 3}}}, bare);
  EXPECT_EQ(_load_embed_cache(d, a)->size(), 1u);
  _append_embed_vectors(d, {{"y", {4, 5, 6}}}, a);
  EXPECT_EQ(slurp(_embed_ids_path(d)), "x\ny\n");
  EXPECT_EQ(_embed_model(d), model_name("url:http://h:1", "/m/a.gguf"));
  // The memo's map names it too.
  const std::shared_ptr<const EmbeddingMap> other = _load_embed_cache(d, model_name("url:http://h:1", "/m/b.gguf", 3));
  EXPECT_TRUE(other->empty());
  EXPECT_EQ(other->other_model(), model_name("url:http://h:1", "/m/a.gguf"));
  EXPECT_EQ(other->other_width(), 3u);
  EXPECT_TRUE(_load_embed_cache(d, model_name("url:http://h:1", "", 2))->empty());
  EXPECT_EQ(_load_embed_cache(d, a)->other_model(), "");

  // Made for a model of 3 numbers, 2 came: the server changed its model.
  _append_embed_vectors(d, {{"z", {1, 2}}}, a);
  EXPECT_EQ(slurp(_embed_ids_path(d)), "x\ny\n");
  EXPECT_EQ(_embed_dim(d), 3);
}

// A cached vector with no direction (zeros an older build kept from a
// broken model, components too small or too large for the float the
// likeness takes) is found as none, and the vector made again replaces it.
TEST_F(EmbedAppend, AVectorWithNoDirectionIsFoundAsNoneUntilMadeAgain) {
  const std::string d = dir("z");
  _append_embed_vectors(d, {{"zero", {0, 0, 0}}, {"tiny", {1e-30, 0, 0}}, {"huge", {1e20, 0, 0}}, {"ok", {0, 0, 1e-3}}});
  const std::shared_ptr<const EmbeddingMap> map = _load_embed_cache(d);
  EXPECT_EQ(map->size(), 4u);
  for (const char* id : {"zero", "tiny", "huge"}) EXPECT_FALSE(map->find(id).has_value()) << id;
  EXPECT_TRUE(map->find("ok").has_value());
  _append_embed_vectors(d, {{"zero", {0, 1, 0}}});
  EXPECT_THAT(as_vec(_load_embed_cache(d)->find("zero")), ElementsAre(0.0f, 1.0f, 0.0f));
}

// A vector made from a text cut to what the model server took is marked
// with the tokens it kept, before its row is written; the mark lasts as
// long as that vector (in the memo and read again), a whole text's vector
// clears it, a cache started over drops it, and a mark line a killed write
// left torn costs no later mark.
TEST_F(EmbedAppend, VectorsOfCutTextsAreMarkedAsLongAsTheyLast) {
  const std::string d = dir("m");
  EXPECT_FALSE(exists(_embed_cut_path(d)));
  _append_embed_vectors(d, {{"a", {1, 2}}, {"b", {3, 4}}, {"c", {5, 6}}}, "url:one", {{"b", 126}, {"c", 40}});
  EXPECT_EQ(slurp(_embed_cut_path(d)), "{\"id\":\"b\",\"kept\":126}\n{\"id\":\"c\",\"kept\":40}\n");
  const auto marks = [&](bool memo) {
    if (!memo) kEmbedMemo.clear();
    std::shared_ptr<const EmbeddingMap> map = _load_embed_cache(d, "url:one");
    std::map<std::string, long long> out;
    for (const auto& [id, kept] : map->cuts()) out[id] = kept;
    EXPECT_EQ(map->cut("a"), std::nullopt);
    return out;
  };
  const std::map<std::string, long long> first{{"b", 126}, {"c", 40}};
  EXPECT_EQ(marks(false), first);
  EXPECT_EQ(marks(true), first);

  // Made again: b from more of its text, c from the whole of it; an
  // append of other ids leaves their marks alone.
  _append_embed_vectors(d, {{"b", {7, 8}}, {"c", {9, 10}}, {"d", {1, 1}}}, "url:one", {{"b", 510}});
  const std::map<std::string, long long> second{{"b", 510}};
  EXPECT_EQ(marks(true), second);
  EXPECT_EQ(marks(false), second);
  _append_embed_vectors(d, {{"a", {2, 2}}}, "url:one");
  EXPECT_EQ(marks(false), second);

  // A torn last line: passed over, and the next mark on a line of its own.
  {
    std::ofstream(_embed_cut_path(d), std::ios::app) << "{\"id\":\"a\",\"ke";
  }
  EXPECT_EQ(marks(false), second);
  _append_embed_vectors(d, {{"e", {3, 3}}}, "url:one", {{"e", 64}});
  EXPECT_EQ(marks(false), (std::map<std::string, long long>{{"b", 510}, {"e", 64}}));

  // Removing a vector keeps the others' marks; another model starts over.
  EXPECT_TRUE(_remove_embed_vector(d, "a"));
  EXPECT_EQ(marks(false), (std::map<std::string, long long>{{"b", 510}, {"e", 64}}));
  _append_embed_vectors(d, {{"b", {1, 2}}}, "url:two");
  EXPECT_FALSE(exists(_embed_cut_path(d)));
  EXPECT_TRUE(_load_embed_cache(d, "url:two")->cuts().empty());
}

TEST_F(EmbedAppend, WriteErrorRollsTheRowFileBack) {
  // The id file's place is taken by a folder, so its write fails after the
  // rows went out; both files must end as they were.
  std::string with_rows = dir("with_rows");
  put_file(_embed_meta_path(with_rows), meta_text(2));
  put_file(_embed_cache_path(with_rows), le_floats({1, 2}));
  std::filesystem::create_directories(_embed_ids_path(with_rows));
  _append_embed_vectors(with_rows, {{"a", {3, 4}}, {"b", {5, 6}}});
  EXPECT_EQ(slurp(_embed_cache_path(with_rows)), le_floats({1, 2}));

  std::string without_rows = dir("without_rows");
  std::filesystem::create_directories(_embed_ids_path(without_rows));
  _append_embed_vectors(without_rows, {{"a", {3, 4}}});
  EXPECT_FALSE(exists(_embed_cache_path(without_rows)));

  // Once the obstacle is gone the pair starts clean and in step.
  std::filesystem::remove(_embed_ids_path(without_rows));
  _append_embed_vectors(without_rows, {{"b", {7, 8}}});
  auto map = _load_embed_cache(without_rows);
  EXPECT_THAT(map->ids(), ElementsAre("b"));
  EXPECT_THAT(as_vec(map->find("b")), ElementsAre(7.0f, 8.0f));
}

using EmbedLoad = CacheTest;

TEST_F(EmbedLoad, PairsOnlyWholeRowsWithIds) {
  // 10 ids, 7 whole rows and 3 stray bytes: the first 7 ids.
  std::string d1 = dir("more_ids");
  std::string ten_ids;
  for (int i = 0; i < 10; ++i) ten_ids += "id" + std::to_string(i) + "\n";
  write_cache(d1, 4, ten_ids, le_floats(fixture_rows(7, 4)) + "xyz");
  auto m1 = _load_embed_cache(d1);
  ASSERT_EQ(m1->size(), 7u);
  EXPECT_EQ(m1->ids().back(), "id6");
  EXPECT_THAT(as_vec(m1->find("id6")), ElementsAreArray(fixture_row(6, 4)));

  // 7 ids, 10 rows: the first 7 rows.
  std::string d2 = dir("more_rows");
  write_cache(d2, 4, "a\nb\nc\nd\ne\nf\ng\n", le_floats(fixture_rows(10, 4)));
  auto m2 = _load_embed_cache(d2);
  EXPECT_THAT(m2->ids(), ElementsAre("a", "b", "c", "d", "e", "f", "g"));
  EXPECT_THAT(as_vec(m2->find("g")), ElementsAreArray(fixture_row(6, 4)));
}

TEST_F(EmbedLoad, RepeatedIdKeepsFirstPlaceAndLastVector) {
  std::string d = dir("m");
  write_cache(d, 2, "a\nb\nc\nd\nb\n", le_floats(fixture_rows(5, 2)));
  auto map = _load_embed_cache(d);
  EXPECT_THAT(map->ids(), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(as_vec(map->find("b")), ElementsAreArray(fixture_row(4, 2)));
}

TEST_F(EmbedLoad, IdsAreTrimmedAndBlankLinesTakeNoRow) {
  std::string d = dir("m");
  write_cache(d, 2, "  a \r\n\n\r b\t\rc\n   \n", le_floats(fixture_rows(3, 2)));
  auto map = _load_embed_cache(d);
  EXPECT_THAT(map->ids(), ElementsAre("a", "b", "c"));
  EXPECT_THAT(as_vec(map->find("c")), ElementsAreArray(fixture_row(2, 2)));
}

TEST_F(EmbedLoad, MissingFileOrWidthGivesAnEmptyMapOutsideTheMemo) {
  std::string d = dir("m");
  write_cache(d, 2, "a\n", le_floats(fixture_rows(1, 2)));
  auto held = _load_embed_cache(d);
  ASSERT_TRUE(kEmbedMemo.contains(_embed_memo_key(d)));

  // One file of the pair gone: nothing pairs, and the other goes with it so
  // a later append cannot pair new ids with old rows.
  for (const std::string& gone : {_embed_ids_path(d), _embed_cache_path(d)}) {
    write_cache(d, 2, "a\n", le_floats(fixture_rows(1, 2)));
    auto before = _load_embed_cache(d);
    std::filesystem::remove(gone);
    auto map = _load_embed_cache(d);
    EXPECT_TRUE(map->empty());
    EXPECT_NE(map.get(), before.get());
    EXPECT_FALSE(exists(_embed_ids_path(d)) || exists(_embed_cache_path(d))) << gone;
  }
  write_cache(d, 2, "a\n", le_floats(fixture_rows(1, 2)));

  // Rows and ids present but no usable width: not memoised.
  for (const char* meta : {"", "{\"dim\": 0}", "{\"dim\": -2}"}) {
    kEmbedMemo.clear();
    std::filesystem::remove(_embed_meta_path(d));
    if (*meta) put_file(_embed_meta_path(d), meta);
    EXPECT_TRUE(_load_embed_cache(d)->empty()) << meta;
    EXPECT_FALSE(kEmbedMemo.contains(_embed_memo_key(d))) << meta;
  }

  // A width and empty files: an empty map, memoised.
  std::string e = dir("empty");
  write_cache(e, 3, "", "");
  auto empty = _load_embed_cache(e);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(kEmbedMemo.get(_embed_memo_key(e))->map.get(), empty.get());
}

TEST_F(EmbedLoad, IdFileThatIsNotUtf8IsAnError) {
  std::string d = dir("m");
  write_cache(d, 2, "a\n\xff\xfe\n", le_floats(fixture_rows(2, 2)));
  EXPECT_THROW(_load_embed_cache(d), EmbedCacheError);
  EXPECT_FALSE(kEmbedMemo.contains(_embed_memo_key(d)));
}

// Extends the file at `path` by `bytes` zeros that take no room on disk.
void extend(const std::string& path, off_t bytes) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  ASSERT_EQ(::truncate(path.c_str(), st.st_size + bytes), 0) << path;
}

// Damage in the id file or the meta file is never read whole and is said
// once: a line longer than any id ends what pairs (the ids after it cannot
// be paired with rows by their place), more bytes after the last id than
// any torn id are cut off, and a meta file longer than any meta record is
// a width unknown, so the cache starts over. Appends then pair again.
TEST_F(EmbedLoad, DamageInTheIdOrMetaFileIsPassedOverSaidOnceAndCutOff) {
  constexpr off_t kDamage = off_t{1} << 30;
  tamberlow::testing::StderrCapture cap;

  const std::string mid = dir("mid");
  write_cache(mid, 2, "a\nb\n", le_floats(fixture_rows(3, 2)));
  extend(_embed_ids_path(mid), kDamage);
  {
    std::ofstream(_embed_ids_path(mid), std::ios::binary | std::ios::app) << "\nc\n";
  }
  for (int i = 0; i < 2; ++i) EXPECT_THAT(_load_embed_cache(mid)->ids(), ElementsAre("a", "b"));
  EXPECT_EQ(slurp(_embed_ids_path(mid)), "a\nb\n");
  EXPECT_EQ(slurp(_embed_cache_path(mid)), le_floats(fixture_rows(2, 2)));

  const std::string end = dir("end");
  write_cache(end, 2, "a\nb\n", le_floats(fixture_rows(2, 2)));
  extend(_embed_ids_path(end), kDamage);
  EXPECT_THAT(_load_embed_cache(end)->ids(), ElementsAre("a", "b"));
  EXPECT_EQ(slurp(_embed_ids_path(end)), "a\nb\n");

  const std::string meta = dir("meta");
  write_cache(meta, 2, "a\nb\n", le_floats(fixture_rows(2, 2)));
  ASSERT_TRUE(_load_embed_cache(meta)->size() == 2u);
  extend(_embed_meta_path(meta), kDamage);
  _append_embed_vectors(meta, {{"c", {7, 8}}});
  const auto map = _load_embed_cache(meta);
  EXPECT_THAT(map->ids(), ElementsAre("c"));
  EXPECT_THAT(as_vec(map->find("c")), ElementsAre(7.0f, 8.0f));
  EXPECT_EQ(slurp(_embed_meta_path(meta)), meta_text(2));

  _append_embed_vectors(mid, {{"d", {1, 2}}});
  EXPECT_THAT(as_vec(_load_embed_cache(mid)->find("d")), ElementsAre(1.0f, 2.0f));
  EXPECT_EQ(cap.text(),
            fmt::format("tamberlow-memory: {0} is damaged: the line from byte 4 on is over 16 MiB, longer than any "
                        "entry id; the vectors cached from there on are dropped, and their entries embedded again\n"
                        "tamberlow-memory: {1} is damaged: from byte 4 on it holds more than 16 MiB that no cached "
                        "vector pairs with, and is cut off there\n"
                        "tamberlow-memory: {2} is damaged: it runs past byte 65536, longer than any meta record of "
                        "the embedding cache; it is not read, and the vectors cached beside it are dropped, and their "
                        "entries embedded again\n",
                        _embed_ids_path(mid), _embed_ids_path(end), _embed_meta_path(meta)));
}

using EmbedMemoTest = CacheTest;
using EmbedMemoTest = CacheTest;

TEST_F(EmbedMemoTest, SameMapUntilTheRowOrIdFileChanges) {
  std::string d = dir("m");
  write_cache(d, 2, "a\n", le_floats(fixture_rows(1, 2)));
  auto first = _load_embed_cache(d);
  EXPECT_EQ(_load_embed_cache(d).get(), first.get());

  put_file(_embed_meta_path(d), meta_text(1));  // the meta file is no part of the identity
  EXPECT_EQ(_load_embed_cache(d).get(), first.get());
  put_file(_embed_meta_path(d), meta_text(2));

  touch(_embed_cache_path(d), 1000000);
  auto second = _load_embed_cache(d);
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(_load_embed_cache(d).get(), second.get());

  touch(_embed_ids_path(d), 2000000);
  EXPECT_NE(_load_embed_cache(d).get(), second.get());
}

TEST_F(EmbedMemoTest, HoldsNineDirectoriesEvictingTheFirstInserted) {
  std::vector<std::string> dirs;
  for (int i = 0; i < 12; ++i) {
    dirs.push_back(dir(fmt::format("d{}", i)));
    write_cache(dirs.back(), 2, "a\n", le_floats(fixture_rows(1, 2)));
  }
  // Each directory is held under its identity.
  std::vector<std::string> keys;
  for (const std::string& d : dirs) keys.push_back(_embed_memo_key(d));
  for (int i = 0; i < 10; ++i) _load_embed_cache(dirs[i]);
  EXPECT_THAT(kEmbedMemo.keys(), ElementsAreArray(keys.begin() + 1, keys.begin() + 10));

  // Re-reading a held directory whose files changed first evicts the oldest;
  // the re-read one keeps its place.
  touch(_embed_cache_path(dirs[5]), 1000000);
  _load_embed_cache(dirs[5]);
  EXPECT_THAT(kEmbedMemo.keys(), ElementsAreArray(keys.begin() + 2, keys.begin() + 10));

  // When the re-read one is itself the oldest, it comes back as the newest.
  _load_embed_cache(dirs[10]);
  touch(_embed_cache_path(dirs[2]), 1000000);
  _load_embed_cache(dirs[2]);
  std::vector<std::string> want(keys.begin() + 3, keys.begin() + 11);
  want.push_back(keys[2]);
  EXPECT_THAT(kEmbedMemo.keys(), ElementsAreArray(want));
}

using EmbedRemove = CacheTest;

TEST_F(EmbedRemove, RewritesACompactPairAndDropsTheMemo) {
  std::string d = dir("m");
  write_cache(d, 2, "a\nb\na\nc\n", le_floats(fixture_rows(4, 2)) + "zz");
  auto before = _load_embed_cache(d);

  _remove_embed_vector(d, "b");
  EXPECT_EQ(slurp(_embed_ids_path(d)), "a\nc\n");
  std::vector<float> want = fixture_row(2, 2);  // a's later row
  for (float x : fixture_row(3, 2)) want.push_back(x);
  EXPECT_EQ(slurp(_embed_cache_path(d)), le_floats(want));
  EXPECT_FALSE(exists(_embed_cache_path(d) + ".tmp"));
  EXPECT_FALSE(exists(_embed_ids_path(d) + ".tmp"));
  EXPECT_FALSE(kEmbedMemo.contains(_embed_memo_key(d)));
  EXPECT_EQ(before->size(), 3u);  // the handed-out map was not changed

  // An id the cache does not hold: nothing written, memo kept.
  auto held = _load_embed_cache(d);
  const EmbedCacheIdent ident = *_embed_ident(d);
  _remove_embed_vector(d, "zz");
  EXPECT_EQ(*_embed_ident(d), ident);
  EXPECT_EQ(_load_embed_cache(d).get(), held.get());
}

int fail_rename_to_ids(const char* from, const char* to) {
  std::string_view t(to);
  if (t.ends_with("embeddings.ids")) {
    errno = EIO;
    return -1;
  }
  return std::rename(from, to);
}

int fail_every_rename(const char*, const char*) {
  errno = EIO;
  return -1;
}

struct RenameSeam {
  explicit RenameSeam(internal::RenameFn fn) { internal::set_rename_for_testing(fn); }
  ~RenameSeam() { internal::set_rename_for_testing(nullptr); }
};

TEST_F(EmbedRemove, FailureBetweenTheRenamesDeletesTheCache) {
  std::string d = dir("m");
  write_cache(d, 2, "a\nb\nc\n", le_floats(fixture_rows(3, 2)));
  _load_embed_cache(d);
  {
    RenameSeam seam(fail_rename_to_ids);
    _remove_embed_vector(d, "a");
  }
  for (auto p : {_embed_cache_path(d), _embed_ids_path(d), _embed_meta_path(d)}) {
    EXPECT_FALSE(exists(p)) << p;
    EXPECT_FALSE(exists(p + ".tmp")) << p;
  }
  EXPECT_FALSE(kEmbedMemo.contains(_embed_memo_key(d)));
  EXPECT_TRUE(_load_embed_cache(d)->empty());
}

TEST_F(EmbedRemove, FailureBeforeTheRenamesChangesNothing) {
  std::string d = dir("m");
  write_cache(d, 2, "a\nb\n", le_floats(fixture_rows(2, 2)));
  auto held = _load_embed_cache(d);
  const std::string rows = slurp(_embed_cache_path(d)), ids = slurp(_embed_ids_path(d));
  {
    RenameSeam seam(fail_every_rename);
    _remove_embed_vector(d, "a");
  }
  EXPECT_EQ(slurp(_embed_cache_path(d)), rows);
  EXPECT_EQ(slurp(_embed_ids_path(d)), ids);
  EXPECT_FALSE(exists(_embed_cache_path(d) + ".tmp"));
  EXPECT_EQ(_load_embed_cache(d).get(), held.get());
}

TEST_F(EmbedRemove, VectorShorterThanTheWidthIsAnErrorAndTouchesNothing) {
  std::string d = dir("m");
  write_cache(d, 2, "a\nb\n", le_floats(fixture_rows(2, 2)));
  _load_embed_cache(d);
  put_file(_embed_meta_path(d), meta_text(3));  // widens without changing the identity
  const std::string rows = slurp(_embed_cache_path(d)), ids = slurp(_embed_ids_path(d));
  EXPECT_THROW(_remove_embed_vector(d, "a"), EmbedCacheError);
  EXPECT_EQ(slurp(_embed_cache_path(d)), rows);
  EXPECT_EQ(slurp(_embed_ids_path(d)), ids);
}

// Several threads load, append and remove in two directories at once; every
// id must keep its own vector throughout and in the files afterwards.
TEST_F(EmbedMemoTest, ConcurrentLoadsAppendsAndRemovalsKeepPairsInStep) {
  constexpr int kDim = 8, kBatches = 40, kPerBatch = 3;
  const std::string dirs[2] = {dir("one"), dir("two")};
  auto value_of = [](const std::string& id) {  // "w<k>-<n>" -> k*1000 + n
    std::size_t dash = id.find('-');
    return static_cast<float>(std::stoi(id.substr(1, dash - 1)) * 1000 + std::stoi(id.substr(dash + 1)));
  };
  auto vec_for = [&](const std::string& id) {
    std::vector<double> v;
    for (int c = 0; c < kDim; ++c) v.push_back(value_of(id) + c);
    return v;
  };
  auto consistent = [&](const EmbeddingMap& m) {
    for (const auto& [id, v] : m.items()) {
      if (v.size() != kDim) return false;
      for (int c = 0; c < kDim; ++c) {
        if (v[c] != value_of(id) + c) return false;
      }
    }
    return true;
  };

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {  // two appenders per directory
    threads.emplace_back([&, w] {
      const std::string& d = dirs[w % 2];
      for (int b = 0; b < kBatches; ++b) {
        _load_embed_cache(d);  // the engine loads before it appends
        IdVecs batch;
        for (int j = 0; j < kPerBatch; ++j) {
          std::string id = fmt::format("w{}-{}", w, b * kPerBatch + j);
          batch.emplace_back(id, vec_for(id));
        }
        _append_embed_vectors(d, batch);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {  // one remover per directory: drops every id ending in 0
    threads.emplace_back([&, r] {
      while (!done.load()) {
        for (const std::string& id : _load_embed_cache(dirs[r])->ids()) {
          if (id.back() == '0') _remove_embed_vector(dirs[r], id);
        }
      }
    });
  }
  for (int l = 0; l < 2; ++l) {  // readers
    threads.emplace_back([&, l] {
      while (!done.load()) {
        auto m = _load_embed_cache(dirs[l]);
        if (!consistent(*m)) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 4; ++i) threads[i].join();
  done.store(true);
  for (std::size_t i = 4; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0);

  for (int r = 0; r < 2; ++r) {
    for (const std::string& id : _load_embed_cache(dirs[r])->ids()) {
      if (id.back() == '0') _remove_embed_vector(dirs[r], id);
    }
  }
  kEmbedMemo.clear();
  for (int di = 0; di < 2; ++di) {
    auto m = _load_embed_cache(dirs[di]);
    EXPECT_TRUE(consistent(*m));
    std::set<std::string> want;
    for (int w = di; w < 4; w += 2) {
      for (int n = 0; n < kBatches * kPerBatch; ++n) {
        std::string id = fmt::format("w{}-{}", w, n);
        if (id.back() != '0') want.insert(id);
      }
    }
    std::vector<std::string> got = m->ids();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
    EXPECT_EQ(got.size(), want.size());
  }
}

}  // namespace
}  // namespace tamberlow::embedding_cache

namespace tamberlow::embedding_cache {
namespace {

// Two folders of vectors exchanged (as a co-user of a shared checkout can)
// at chosen walks of the cache's calls through one path: the walks counted
// from the first call, and the folders exchanged at the two chosen ones.
std::string g_here, g_there;
std::atomic<int> g_walk{0};
int g_first = 0, g_second = 0;

void exchange_at_chosen_walks(const std::string& dir) {
  if (!dir.starts_with(g_here) && !dir.starts_with(g_there)) return;
  const int walk = ++g_walk;
  if (walk == g_first || walk == g_second) {
    ASSERT_EQ(::renameat2(AT_FDCWD, g_here.c_str(), AT_FDCWD, g_there.c_str(), RENAME_EXCHANGE), 0);
  }
}

// The vector only `id` has.
std::vector<double> own_vector(const std::string& id) {
  const double h = static_cast<double>(std::hash<std::string>{}(id) % 100000);
  return {h, h + 0.5, -h};
}

using EmbedExchange = CacheTest;

// A load and an append through one path while its folder is exchanged with
// another of a different size, at each walk of theirs, and exchanged back
// at each of the few walks after it: the files are examined, read, healed
// and written in one folder, and the memo is checked against that folder's
// files, so each folder's ids keep their own vectors, on disk and in what
// the cache serves for it.
TEST_F(EmbedExchange, FoldersExchangedAtAnyWalksKeepEveryIdWithItsOwnVector) {
  g_here = dir("here");
  g_there = dir("there");
  const auto fill = [](const std::string& d, const std::vector<std::string>& ids) {
    std::string text;
    std::vector<float> rows;
    for (const std::string& id : ids) {
      text += id + "\n";
      for (double x : own_vector(id)) rows.push_back(static_cast<float>(x));
    }
    write_cache(d, 3, text, le_floats(rows));
  };
  // Every id a folder's id file names, and whether each of `map`'s ids is
  // one of them with its own vector.
  const auto ids_in = [](const std::string& d) {
    std::set<std::string> out;
    std::istringstream text(slurp(_embed_ids_path(d)));
    for (std::string id; std::getline(text, id);) out.insert(id);
    return out;
  };
  const auto serves_its_own = [&](const std::string& d, const EmbeddingMap& map) {
    const std::set<std::string> ids = ids_in(d);
    for (const auto& [id, v] : map.items()) {
      const std::vector<double> want = own_vector(id);
      if (!ids.contains(id) || v.size() != want.size()) return false;
      for (std::size_t c = 0; c < want.size(); ++c) {
        if (v[c] != static_cast<float>(want[c])) return false;
      }
    }
    return true;
  };

  int walks = 0;  // of the two calls, counted with no exchange
  int runs = 0;
  for (int first = 0; first == 0 || first <= walks; ++first) {
    for (int second = first; second == first || (second <= walks && second <= first + 3); ++second) {
      std::filesystem::remove_all(g_here);
      std::filesystem::remove_all(g_there);
      fill(g_here, {"h1", "h2", "h3", "h4"});
      fill(g_there, {"t1"});
      kEmbedMemo.clear();
      g_walk = 0;
      g_first = first;
      g_second = second == first ? 0 : second;
      base::set_walk_seam_for_testing(exchange_at_chosen_walks);
      _load_embed_cache(g_here);
      _append_embed_vectors(g_here, {{"new", own_vector("new")}});
      base::set_walk_seam_for_testing(nullptr);
      if (first == 0) walks = g_walk;
      ++runs;
      const std::string at = fmt::format("exchanged at walks {} and {}", first, second);
      // What the cache serves now, then what the files hold.
      for (const std::string& d : {g_here, g_there}) {
        EXPECT_TRUE(serves_its_own(d, *_load_embed_cache(d))) << d << " served, " << at;
      }
      kEmbedMemo.clear();
      for (const std::string& d : {g_here, g_there}) {
        const std::shared_ptr<const EmbeddingMap> fresh = _load_embed_cache(d);
        EXPECT_TRUE(serves_its_own(d, *fresh)) << d << " on disk, " << at;
        EXPECT_EQ(fresh->size(), ids_in(d).size()) << d << ", " << at;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(walks, 4);
  std::cout << runs << " runs over " << walks << " walks\n";
}

}  // namespace
}  // namespace tamberlow::embedding_cache
