// On-disk cache of the entry vectors of a memory directory, behind a
// process-wide memo.
//
// Three files per memory directory: "embeddings.f32" (rows of `dim`
// little-endian float32 values, no header), "embeddings.ids" (the entry id of
// each row, one a line) and "embeddings.meta.json" (the row width and, when
// the writer knew it, the embedding model's identity); and a fourth,
// "embeddings.cut", once a vector was made from a text cut to what the
// model server took: a JSON line {"id": ..., "kept": N} for each such
// vector (the tokens of its text it was made from), {"id": ..., "kept":
// null} when a whole text's vector replaced it; the last line of an id
// counts. Rows and ids are paired only by position, so every writer here keeps the two files
// in step: appends validate the whole call before touching a file and roll
// both files back on a write error, and appends, removals and the legacy
// migration of one directory never overlap.
//
// Vectors of two models are never compared: a reader that names its model
// gets nothing from a cache written for another one (model_name.h's
// model_fits: another width, or another model its server named), and an
// append of another model or width starts the cache over (the entries are
// embedded again). A vector with no direction (zeros a broken model gave)
// is found as none, and made again.
//
// Each call reads, heals and writes the files of the one folder its lock
// holds (by a descriptor, base::FolderPin), and checks its memo against
// those very files: a folder exchanged for another while a call runs never
// has its ids paired with the other's rows.
//
// Readers get a shared, read-only EmbeddingMap. An append to a memoised
// directory adds to that same map while other threads may be reading it; the
// map locks internally and never frees vector storage while it lives, so a
// span handed out stays valid for as long as the caller holds the map.
#pragma once

#include "engine/base/packed_texts.h"
#include "engine/base/text_index.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamberlow::embedding_cache {

inline constexpr std::string_view EMBED_ROWS_FILE = "embeddings.f32";
inline constexpr std::string_view EMBED_IDS_FILE = "embeddings.ids";
inline constexpr std::string_view EMBED_META_FILE = "embeddings.meta.json";
inline constexpr std::string_view EMBED_CUT_FILE = "embeddings.cut";
inline constexpr std::string_view LEGACY_EMBED_FILE = "embeddings.jsonl";
// The most the meta file may hold: a width, a type and a model's identity.
inline constexpr std::size_t EMBED_META_MAX = 64 * 1024;
// Directories the memo keeps loaded at once; the oldest inserted goes first.
inline constexpr std::size_t EMBED_MEMO_MAX = 9;

// Bad input to an append, a cache folder or meta file that cannot be
// written, an id file that is not UTF-8, or a stored vector shorter than the
// row width during a removal.
class EmbedCacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Vector = std::span<const float>;
// (entry id, components) in the order they are to be stored.
using IdVec = std::pair<std::string, std::vector<double>>;
using IdVecs = std::vector<IdVec>;
// (entry id, tokens of its text its vector was made from) of the vectors
// made from a text cut to what the model server took.
using CutMarks = std::vector<std::pair<std::string, long long>>;

namespace internal {
struct MapBuilder;
}

// Entry id -> vector in first-insertion order; storing under a present id
// replaces the vector and keeps the id's place. Safe to read from any thread
// while the cache appends to it.
class EmbeddingMap {
 public:
  EmbeddingMap() = default;
  EmbeddingMap(const EmbeddingMap&) = delete;
  EmbeddingMap& operator=(const EmbeddingMap&) = delete;

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // How many vectors were ever stored in it, replacements included: a
  // reader that saw the same count found every id as it is now.
  std::size_t stores() const;
  bool contains(std::string_view id) const;
  // The vector stored under `id`, or nullopt; nullopt too for a stored
  // vector with no direction (base/vector_direction.h: zeros a broken
  // model gave), which is no vector and is made again. Valid while the
  // map lives.
  std::optional<Vector> find(std::string_view id) const;
  // A consistent snapshot of every (id, vector) in order, those with no
  // direction included.
  std::vector<std::pair<std::string, Vector>> items() const;
  std::vector<std::string> ids() const;
  // The model identity the cache's meta file named when the map was read;
  // "" when it named none.
  const std::string& model() const { return model_; }
  // The width of its rows as read (0 for a map not read from a cache).
  std::size_t width() const { return width_; }
  // For the empty map a reader gets from a cache of another model than the
  // one it named: that model's name and row width (model_fits); "" and 0
  // otherwise.
  const std::string& other_model() const { return other_model_; }
  std::size_t other_width() const { return other_width_; }
  // The tokens of its text the vector of `id` was made from, when that
  // text was cut to what the model server took; nullopt for a whole one.
  std::optional<long long> cut(std::string_view id) const;
  // Every (id, tokens) of cut(); empty when no vector was made from a cut
  // text.
  CutMarks cuts() const;

  // Copies `v` in. Only the cache itself writes to maps it hands out.
  void put(const std::string& id, Vector v);

 private:
  friend struct internal::MapBuilder;
  // Sets (or, for nullopt, clears) the cut mark of `id`.
  void mark_cut(const std::string& id, std::optional<long long> kept);
  struct Row {
    const float* data;
    std::size_t len;
    bool directed;  // base::has_direction
  };
  void put_view_unlocked(std::string_view id, const float* data, std::size_t len);
  auto id_at() const {
    return [this](std::uint32_t k) { return ids_[k]; };
  }

  std::string model_;
  std::size_t width_ = 0;
  std::string other_model_;
  std::size_t other_width_ = 0;
  mutable std::shared_mutex mu_;
  std::vector<Row> rows_;
  std::size_t stores_ = 0;
  // The id of each row, packed one after another, and an index of them by
  // position: a map of every entry of a large store held each id as a
  // string of its own and a hash node (17 MB at 100,000 ids, 7 here).
  base::PackedTexts ids_;
  base::TextIndex index_;
  // Storage only grows while the map lives, so spans handed out never dangle.
  std::vector<std::unique_ptr<float[]>> blocks_;
  std::unordered_map<std::string, long long> cuts_;  // of the vectors of texts too long for the server
};

// Row file (device, inode, mtime ns, size), then id file (the same): the
// files themselves, so that a map is never taken for the pair of another
// folder whose files happen to have the same times and sizes.
struct EmbedCacheIdent {
  std::int64_t rows_dev = 0;
  std::int64_t rows_ino = 0;
  std::int64_t rows_mtime_ns = 0;
  std::int64_t rows_size = 0;
  std::int64_t ids_dev = 0;
  std::int64_t ids_ino = 0;
  std::int64_t ids_mtime_ns = 0;
  std::int64_t ids_size = 0;
  bool operator==(const EmbedCacheIdent&) const = default;
};

// The process-wide memo: memory directory, by its identity
// (_embed_memo_key) -> (identity of its files when read, map).
// Insertion-ordered, at most EMBED_MEMO_MAX directories. Every operation
// is atomic.
class EmbedMemo {
 public:
  struct Entry {
    std::string key;
    EmbedCacheIdent ident;
    std::shared_ptr<EmbeddingMap> map;
  };

  // The memoised map when the directory is held with exactly this identity.
  std::shared_ptr<EmbeddingMap> hit(const std::string& key, const EmbedCacheIdent& ident) const;
  std::optional<Entry> get(const std::string& key) const;
  bool contains(const std::string& key) const;
  std::vector<std::string> keys() const;  // oldest first
  std::size_t size() const;
  void drop(const std::string& key);
  void clear();

  // Load's store: evicts the oldest when EMBED_MEMO_MAX or more are held,
  // then stores; a directory still present keeps its place.
  void store_evicting(const std::string& key, const EmbedCacheIdent& ident, std::shared_ptr<EmbeddingMap> map);
  // Re-keys a held directory to a new identity with its map; false when the
  // directory is not held.
  bool restamp(const std::string& key, const EmbedCacheIdent& ident);

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

extern EmbedMemo kEmbedMemo;

std::string _embed_cache_path(const std::string& scope_dir);
std::string _embed_ids_path(const std::string& scope_dir);
std::string _embed_meta_path(const std::string& scope_dir);
std::string _embed_cut_path(const std::string& scope_dir);

// Row width from the meta file; 0 when none is known.
long long _embed_dim(const std::string& scope_dir);
// Model identity from the meta file; "" when none is recorded.
std::string _embed_model(const std::string& scope_dir);

// Identity of the row and id files; nullopt when either cannot be stat'ed.
std::optional<EmbedCacheIdent> _embed_ident(const std::string& scope_dir);

// The memo's key of the directory: its device and inode
// (base::folder_key), never its path, so that two folders exchanged under
// one path never share a map.
std::string _embed_memo_key(const std::string& scope_dir);

// Vectors of the directory, never null. A memo hit returns the memo's own
// map. When `model` is given and the cache's vectors are not of it
// (model_fits), an empty map that names the cache's model and width as
// other_model() and other_width() (its rows belong to that other model).
// Throws EmbedCacheError when the id file is not valid UTF-8.
std::shared_ptr<const EmbeddingMap> _load_embed_cache(const std::string& scope_dir, std::string_view model = {});

// Appends rows and ids at the ends of the files and refreshes a memoised
// directory. Every vector of a call must have the same number of components.
// When that width differs from the cache's, or `model` is given and the
// cache's vectors are not of it (model_fits), the cache is of another
// model: it is removed and started over with these vectors. A cache that
// records no model, or a model named less fully, takes `model`'s name
// (name_to_record) as its own. Vectors of another width than `model` names
// are of another model than it (its server changed while they were made):
// nothing is kept. `cuts` names the vectors made from a cut text (the
// others are of whole texts, and clear a mark their id had); their marks
// are written before the rows, so a vector is never kept unmarked, and the
// cleared ones after the ids. Throws EmbedCacheError on bad input (nothing
// touched) or when the folder or meta file cannot be written; a write error
// on the row or id file rolls both back and returns quietly.
void _append_embed_vectors(const std::string& scope_dir, const IdVecs& id_vecs, std::string_view model = {},
                           const CutMarks& cuts = {});

// Rewrites the pair without `entry_id` and drops the directory from the
// memo; first removes what a removal killed before its end left behind.
// True when no vector of the id is left (it was removed, there was none,
// or the whole cache went); false when the rewrite failed and the cache is
// as it was. A vector appended for an id erased from the directory
// (base/erased_ids.h) is left out by _append_embed_vectors.
bool _remove_embed_vector(const std::string& scope_dir, const std::string& entry_id);

// Converts an older "embeddings.jsonl" into the binary store once.
void _migrate_legacy_embed_cache(const std::string& scope_dir);

}  // namespace tamberlow::embedding_cache
