// Helpers shared by the embedding cache tests: raw file bytes and cache
// fixtures written without going through the code under test.
#pragma once

#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/testing/testing.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tamberlow::embedding_cache {

inline std::string le_floats(const std::vector<float>& xs) {
  std::string out;
  for (float x : xs) {
    std::uint32_t u = std::bit_cast<std::uint32_t>(x);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
  }
  return out;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void put_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Row i of a fixture is {i*10 + 0, i*10 + 1, ...}: easy to tell rows apart.
inline std::vector<float> fixture_rows(int n, int dim) {
  std::vector<float> out;
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < dim; ++c) out.push_back(static_cast<float>(i * 10 + c));
  }
  return out;
}

inline std::vector<float> fixture_row(int i, int dim) {
  std::vector<float> out;
  for (int c = 0; c < dim; ++c) out.push_back(static_cast<float>(i * 10 + c));
  return out;
}

// Writes the three cache files directly.
inline void write_cache(const std::string& dir, int dim, const std::string& ids_text, const std::string& rows_bytes) {
  put_file(_embed_meta_path(dir), "{\"dim\": " + std::to_string(dim) + ", \"dtype\": \"float32\"}");
  put_file(_embed_ids_path(dir), ids_text);
  put_file(_embed_cache_path(dir), rows_bytes);
}

inline std::vector<float> as_vec(std::optional<Vector> v) {
  if (!v) return {};
  return std::vector<float>(v->begin(), v->end());
}

// Every test starts and ends with an empty memo.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { kEmbedMemo.clear(); }
  void TearDown() override { kEmbedMemo.clear(); }
  std::string dir(const std::string& name) const { return tmp_.file(name); }

  tamberlow::testing::TempDir tmp_;
};

}  // namespace tamberlow::embedding_cache
