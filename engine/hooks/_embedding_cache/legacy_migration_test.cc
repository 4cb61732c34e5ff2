/*
 * Checks the conversion of the line-based cache by writing a legacy file into a folder, loading
 * that folder and comparing what is logged with what is left on disk. Loading is what sets off the
 * conversion, so the tests go through _load_embed_cache and capture standard error around it. The
 * message, the row, id and meta files, and the presence of the legacy file together show whether a
 * conversion ran, was skipped or failed.
 */
#include "engine/hooks/_embedding_cache/embedding_cache.h"

#include "engine/base/path_locks.h"
#include "engine/hooks/_embedding_cache/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tamberlow::embedding_cache {
namespace {

using ::testing::ElementsAre;

std::string legacy_path(const std::string& d) { return d + "/embeddings.jsonl"; }

// Loads `d` and returns what it wrote on standard error.
std::string load_capturing(const std::string& d) {
  ::testing::internal::CaptureStderr();
  _load_embed_cache(d);
  return ::testing::internal::GetCapturedStderr();
}

using LegacyMigration = CacheTest;

// What a folder holds besides the lock file its writers share
// (base/path_locks.h), which a load takes the lock of.
std::vector<std::string> cache_files_in(const std::string& d) {
  std::vector<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(d)) {
    if (f.path().filename() != base::LOCK_FILE_NAME) names.push_back(f.path().filename().string());
  }
  return names;
}

TEST_F(LegacyMigration, NothingToDoWithoutALegacyFile) {
  std::string d = dir("m");
  std::filesystem::create_directories(d);
  EXPECT_EQ(load_capturing(d), "");
  EXPECT_EQ(cache_files_in(d), std::vector<std::string>{});
}

// An existing row file ends the migration before the legacy file is read, so "x" never reaches the
// map and nothing is logged.
TEST_F(LegacyMigration, LegacyFileBesideARowFileIsLeftAlone) {
  std::string d = dir("m");
  write_cache(d, 2, "a\n", le_floats({1, 2}));
  put_file(legacy_path(d), "{\"id\": \"x\", \"vec\": [5, 6]}\n");
  EXPECT_EQ(load_capturing(d), "");
  EXPECT_TRUE(exists(legacy_path(d)));
  EXPECT_THAT(_load_embed_cache(d)->ids(), ElementsAre("a"));
}

// Three lines survive: "a", "b" and the second "a". The others fail on syntax, id or vector; 1e39
// is a valid JSON number but exceeds the largest float, about 3.4e38. The lone "\r" after "big"
// must still end that line, or the last "a" would be lost with it.
TEST_F(LegacyMigration, ConvertsUsableLinesInOrderAndSkipsTheRest) {
  std::string d = dir("m");
  put_file(legacy_path(d),
           "{\"id\": \"a\", \"vec\": [1, 2, 3], \"other\": 1}\n"
           "not json\n"
           "{\"id\": \"\", \"vec\": [1, 2, 3]}\n"
           "{\"id\": \"x\", \"vec\": \"no\"}\r\n"
           "\n"
           "  {\"id\": \"b\", \"vec\": [4.5, 5, 6]}  \r\n"
           "{\"id\": \"\xff\", \"vec\": [1, 2, 3]}\n"  // not UTF-8
           "{\"id\": \"y\", \"vec\": [1, \"2\", 3]}\n"
           "[1, 2]\n"
           "{\"id\": 5, \"vec\": [1, 2, 3]}\n"
           "{\"id\": \" z\", \"vec\": [1, 2, 3]}\n"
           "{\"id\": \"big\", \"vec\": [1, 1e39, 3]}\r"
           "{\"id\": \"a\", \"vec\": [7, 8, 9]}");
  // The count is of converted lines, not distinct ids, so the repeated "a" counts twice.
  EXPECT_EQ(load_capturing(d), "tamberlow-memory: migrated 3 cached vectors to binary store\n");
  EXPECT_FALSE(exists(legacy_path(d)));
  EXPECT_EQ(slurp(_embed_meta_path(d)), "{\"dim\": 3, \"dtype\": \"float32\"}");
  // The files keep both rows of "a" in line order; it is the map that reduces them to one.
  EXPECT_EQ(slurp(_embed_ids_path(d)), "a\nb\na\n");
  EXPECT_EQ(slurp(_embed_cache_path(d)), le_floats({1, 2, 3, 4.5, 5, 6, 7, 8, 9}));

  auto map = _load_embed_cache(d);
  // The later row of "a" replaces the vector but keeps the first position, so "a" still comes
  // before "b".
  EXPECT_THAT(map->ids(), ElementsAre("a", "b"));
  EXPECT_THAT(as_vec(map->find("a")), ElementsAre(7.0f, 8.0f, 9.0f));
  EXPECT_EQ(load_capturing(d), "");  // once only
}

// With no pairs to append, the store is never written, yet the legacy file is still removed. An
// empty "vec" gives a width of 0 and is skipped.
TEST_F(LegacyMigration, FileWithoutUsableLinesIsDeletedAndCreatesNothing) {
  for (const char* text : {"", "garbage\n{\"id\": \"\", \"vec\": [1]}\n{\"id\": \"e\", \"vec\": []}\n"}) {
    std::string d = dir("m");
    put_file(legacy_path(d), text);
    EXPECT_EQ(load_capturing(d), "tamberlow-memory: migrated 0 cached vectors to binary store\n");
    EXPECT_EQ(cache_files_in(d), std::vector<std::string>{}) << text;
    // The next text uses the same folder name, so it must not find anything left from this one.
    std::filesystem::remove_all(d);
  }
}

// The meta file sets the width to 2 before any line is read: [1] is too short and is skipped,
// while [3, 4, 5] is cut to [3, 4].
TEST_F(LegacyMigration, LinesShorterThanTheKnownWidthAreSkipped) {
  std::string d = dir("m");
  put_file(_embed_meta_path(d), "{\"dim\": 2, \"dtype\": \"float32\"}");
  put_file(legacy_path(d),
           "{\"id\": \"s\", \"vec\": [1]}\n"
           "{\"id\": \"a\", \"vec\": [1, 2]}\n"
           "{\"id\": \"b\", \"vec\": [3, 4, 5]}\n");
  EXPECT_EQ(load_capturing(d), "tamberlow-memory: migrated 2 cached vectors to binary store\n");
  EXPECT_EQ(slurp(_embed_ids_path(d)), "a\nb\n");
  EXPECT_EQ(slurp(_embed_cache_path(d)), le_floats({1, 2, 3, 4}));
}

TEST_F(LegacyMigration, FailedConversionKeepsTheLegacyFileForTheNextLoad) {
  std::string d = dir("m");
  put_file(legacy_path(d), "{\"id\": \"a\", \"vec\": [1, 2]}\n");
  // A directory in place of the id file makes the append fail, and the migration returns before it
  // would delete the legacy file.
  std::filesystem::create_directories(_embed_ids_path(d));  // the id write fails
  // Said once, with the folder and the cause; the legacy file stays.
  EXPECT_EQ(load_capturing(d), "tamberlow-memory: the vectors of memories are not kept: cannot append to the "
                               "embedding cache in " + d + ": Is a directory\n");
  EXPECT_TRUE(exists(legacy_path(d)));
  // A row file left behind here would make the next load skip the migration.
  EXPECT_FALSE(exists(_embed_cache_path(d)));

  // With the obstacle gone, the next load converts the same legacy file.
  std::filesystem::remove(_embed_ids_path(d));
  EXPECT_EQ(load_capturing(d), "tamberlow-memory: migrated 1 cached vectors to binary store\n");
  EXPECT_THAT(as_vec(_load_embed_cache(d)->find("a")), ElementsAre(1.0f, 2.0f));
}

}  // namespace
}  // namespace tamberlow::embedding_cache
