// Pieces shared by the cache operations and the legacy migration, plus the
// file-system seam the tests use to make a rename fail.
#pragma once

#include "engine/base/path_locks.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::embedding_cache::internal {

// `dir` joined with `name` by the platform's rule ("" + name is name).
std::string join(const std::string& dir, std::string_view name);

// The lock that serialises appends, removals, file reads and the migration of
// one memory directory, in every process.
base::PathLock lock_dir(const std::string& scope_dir, base::LockUse use = base::LockUse::kWrite);

// Why `id` cannot be stored as a line of the id file, or nullptr when it can:
// the reader trims lines and skips empty ones, so an id must be one non-empty
// line without surrounding blanks, in UTF-8.
const char* id_fault(std::string_view id);

// Rounds `x` to the nearest float32 the way a binary32 pack does; nullopt
// when `x` is finite but too large for float32.
std::optional<float> to_binary32(double x);

// Rounds the `dim` components of `vec` into `out`; why not, or nullptr.
const char* encode_row(const std::vector<double>& vec, std::size_t dim, float* out);

// These expect the directory's lock to be held.
// Cuts the pair back to whole rows with whole ids after an interrupted write.
void heal_held(const std::string& scope_dir);
std::shared_ptr<EmbeddingMap> load_held(const std::string& scope_dir);
// True when the rows and ids are on disk (an empty call counts); false when
// a write error was rolled back. Throws EmbedCacheError like the public call.
bool append_held(const std::string& scope_dir, const IdVecs& id_vecs, std::string_view model = {},
                 const CutMarks& cuts = {});
void migrate_held(const std::string& scope_dir);

// Builds maps from blocks of rows without copying them again.
struct MapBuilder {
  // Adds ids[i] -> row i of `block` (rows of `dim` floats) for i < n.
  static void put_rows(EmbeddingMap& map, std::span<const std::string_view> ids, std::unique_ptr<float[]> block,
                       std::size_t dim, std::size_t n);
  // Before the map is shared: these are read without its lock.
  static void set_model(EmbeddingMap& map, std::string model) { map.model_ = std::move(model); }
  static void set_width(EmbeddingMap& map, std::size_t width) { map.width_ = width; }
  static void set_other(EmbeddingMap& map, std::string model, std::size_t width) {
    map.other_model_ = std::move(model);
    map.other_width_ = width;
  }
  static void mark_cut(EmbeddingMap& map, const std::string& id, std::optional<long long> kept) {
    map.mark_cut(id, kept);
  }
};

// Test seam: the rename used for the removal's two renames.
using RenameFn = int (*)(const char* from, const char* to);
void set_rename_for_testing(RenameFn fn);  // nullptr restores base::rename_file
int do_rename(const char* from, const char* to);

}  // namespace tamberlow::embedding_cache::internal
