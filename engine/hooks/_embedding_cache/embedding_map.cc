// The shared vector map and the process-wide memo.

#include "engine/hooks/_embedding_cache/cache_internal.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"

#include "engine/base/vector_direction.h"

#include <algorithm>
#include <cstring>

namespace tamberlow::embedding_cache {

std::size_t EmbeddingMap::size() const {
  std::shared_lock lk(mu_);
  return rows_.size();
}

// Counts calls to put_view_unlocked, so replacing the vector of a held id raises this while size()
// stays the same.
std::size_t EmbeddingMap::stores() const {
  std::shared_lock lk(mu_);
  return stores_;
}

bool EmbeddingMap::contains(std::string_view id) const {
  std::shared_lock lk(mu_);
  return index_.find(id, id_at()).has_value();
}

// Returns nullopt for an unknown id and also for a held row without a direction, so contains() can
// be true for an id that gets nothing here.
std::optional<Vector> EmbeddingMap::find(std::string_view id) const {
  std::shared_lock lk(mu_);
  std::optional<std::uint32_t> k = index_.find(id, id_at());
  if (!k) return std::nullopt;
  const Row& r = rows_[*k];
  if (!r.directed) return std::nullopt;
  return Vector(r.data, r.len);
}

// Pairs ids_ and rows_ by row number, which holds because put_view_unlocked grows the two
// together. Rows without a direction are included, unlike in find().
std::vector<std::pair<std::string, Vector>> EmbeddingMap::items() const {
  std::shared_lock lk(mu_);
  std::vector<std::pair<std::string, Vector>> out;
  out.reserve(rows_.size());
  for (std::size_t k = 0; k < rows_.size(); ++k) out.emplace_back(ids_[k], Vector(rows_[k].data, rows_[k].len));
  return out;
}

std::vector<std::string> EmbeddingMap::ids() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (std::size_t k = 0; k < rows_.size(); ++k) out.emplace_back(ids_[k]);
  return out;
}

std::optional<long long> EmbeddingMap::cut(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = cuts_.find(std::string(id));
  return it == cuts_.end() ? std::nullopt : std::optional<long long>(it->second);
}

CutMarks EmbeddingMap::cuts() const {
  std::shared_lock lk(mu_);
  return CutMarks(cuts_.begin(), cuts_.end());
}

// The marks are kept apart from the rows, so no vector is needed under the id. A kept value of 0
// is a stored mark; only nullopt removes one.
void EmbeddingMap::mark_cut(const std::string& id, std::optional<long long> kept) {
  std::unique_lock lk(mu_);
  if (kept) {
    cuts_[id] = *kept;
  } else {
    cuts_.erase(id);
  }
}

void EmbeddingMap::put(const std::string& id, Vector v) {
  // The copy is made before the lock is taken, so readers wait only for the bookkeeping.
  auto block = std::make_unique_for_overwrite<float[]>(v.size());
  if (!v.empty()) std::memcpy(block.get(), v.data(), v.size() * sizeof(float));
  std::unique_lock lk(mu_);
  // Taken before the move: moving the unique_ptr leaves the floats at the same address, and
  // blocks_ then keeps them alive for the row.
  const float* data = block.get();
  blocks_.push_back(std::move(block));
  put_view_unlocked(id, data, v.size());
}

// The caller holds mu_ exclusively and has put the floats in a block that outlives the row, since
// the row stores only a pointer.
void EmbeddingMap::put_view_unlocked(std::string_view id, const float* data, std::size_t len) {
  ++stores_;
  const auto next = static_cast<std::uint32_t>(rows_.size());
  // Gives the row the id already has, or next when it is new. With two rows held, a new id gets 2
  // and is appended; an id at row 0 gets 0, and that row is overwritten in place.
  const std::uint32_t k = index_.insert(id, next, id_at());
  const bool directed = base::has_direction(std::span<const float>(data, len));
  if (k != next) {
    rows_[k] = Row{data, len, directed};
    return;
  }
  ids_.push_back(id);
  rows_.push_back(Row{data, len, directed});
}

namespace internal {

// One exclusive lock covers the batch, so other threads see none of it or all of it. The block
// must hold n * dim floats: with dim 3, row 2 starts at float 6. For a repeated id the last row
// wins.
void MapBuilder::put_rows(EmbeddingMap& map, std::span<const std::string_view> ids, std::unique_ptr<float[]> block,
                          std::size_t dim, std::size_t n) {
  std::unique_lock lk(map.mu_);
  const float* base = block.get();
  map.blocks_.push_back(std::move(block));
  map.rows_.reserve(map.rows_.size() + n);
  map.index_.reserve(map.index_.size() + n);
  if (map.ids_.empty()) {
    // A map read whole gets its ids without spare room; appends grow it.
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) bytes += ids[i].size();
    map.ids_.reserve(n, bytes);
  }
  for (std::size_t i = 0; i < n; ++i) map.put_view_unlocked(ids[i], base + i * dim, dim);
}

}  // namespace internal

// ---- memo ----

constinit EmbedMemo kEmbedMemo;

// A held key with a different ident gives nullptr, just as an unknown key does; the outdated entry
// stays until it is replaced, restamped or removed.
std::shared_ptr<EmbeddingMap> EmbedMemo::hit(const std::string& key, const EmbedCacheIdent& ident) const {
  std::lock_guard lk(mu_);
  for (const Entry& e : entries_) {
    if (e.key == key) return e.ident == ident ? e.map : nullptr;
  }
  return nullptr;
}

std::optional<EmbedMemo::Entry> EmbedMemo::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  for (const Entry& e : entries_) {
    if (e.key == key) return e;
  }
  return std::nullopt;
}

bool EmbedMemo::contains(const std::string& key) const { return get(key).has_value(); }

std::vector<std::string> EmbedMemo::keys() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const Entry& e : entries_) out.push_back(e.key);
  return out;
}

std::size_t EmbedMemo::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

// Removes only the memo's reference; a caller still holding the shared_ptr keeps its map.
void EmbedMemo::drop(const std::string& key) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
}

void EmbedMemo::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

void EmbedMemo::store_evicting(const std::string& key, const EmbedCacheIdent& ident,
                               std::shared_ptr<EmbeddingMap> map) {
  std::lock_guard lk(mu_);
  // The eviction runs before the store even when `key` is already held, so a
  // refreshed directory can push out the oldest one.
  if (entries_.size() >= EMBED_MEMO_MAX) entries_.erase(entries_.begin());
  for (Entry& e : entries_) {
    if (e.key == key) {
      e.ident = ident;
      e.map = std::move(map);
      return;
    }
  }
  entries_.push_back(Entry{key, ident, std::move(map)});
}

// Changes the ident alone, keeping the map and the entry's place in the eviction order; false
// means the key is not held.
bool EmbedMemo::restamp(const std::string& key, const EmbedCacheIdent& ident) {
  std::lock_guard lk(mu_);
  for (Entry& e : entries_) {
    if (e.key == key) {
      e.ident = ident;
      return true;
    }
  }
  return false;
}

}  // namespace tamberlow::embedding_cache
