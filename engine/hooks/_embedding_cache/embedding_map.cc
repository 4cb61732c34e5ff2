// The shared vector map and the process-wide memo.

#include "engine/hooks/_embedding_cache/cache_internal.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"

#include <algorithm>
#include <cstring>

namespace tamberlow::embedding_cache {

std::size_t EmbeddingMap::size() const {
  std::shared_lock lk(mu_);
  return rows_.size();
}

std::size_t EmbeddingMap::stores() const {
  std::shared_lock lk(mu_);
  return stores_;
}

bool EmbeddingMap::contains(std::string_view id) const {
  std::shared_lock lk(mu_);
  return index_.find(id) != index_.end();
}

std::optional<Vector> EmbeddingMap::find(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  const Row& r = rows_[it->second];
  return Vector(r.data, r.len);
}

std::vector<std::pair<std::string, Vector>> EmbeddingMap::items() const {
  std::shared_lock lk(mu_);
  std::vector<std::pair<std::string, Vector>> out;
  out.reserve(rows_.size());
  for (const Row& r : rows_) out.emplace_back(r.id, Vector(r.data, r.len));
  return out;
}

std::vector<std::string> EmbeddingMap::ids() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const Row& r : rows_) out.emplace_back(r.id);
  return out;
}

void EmbeddingMap::put(const std::string& id, Vector v) {
  auto block = std::make_unique_for_overwrite<float[]>(v.size());
  if (!v.empty()) std::memcpy(block.get(), v.data(), v.size() * sizeof(float));
  std::unique_lock lk(mu_);
  const float* data = block.get();
  blocks_.push_back(std::move(block));
  put_view_unlocked(id, data, v.size());
}

void EmbeddingMap::put_view_unlocked(const std::string& id, const float* data, std::size_t len) {
  ++stores_;
  auto it = index_.find(std::string_view(id));
  if (it != index_.end()) {
    rows_[it->second].data = data;
    rows_[it->second].len = len;
    return;
  }
  const std::string_view held = ids_.emplace_back(id);
  index_.emplace(held, rows_.size());
  rows_.push_back(Row{held, data, len});
}

namespace internal {

void MapBuilder::put_rows(EmbeddingMap& map, const std::vector<std::string>& ids, std::unique_ptr<float[]> block,
                          std::size_t dim, std::size_t n) {
  std::unique_lock lk(map.mu_);
  const float* base = block.get();
  map.blocks_.push_back(std::move(block));
  map.rows_.reserve(map.rows_.size() + n);
  map.index_.reserve(map.index_.size() + n);
  for (std::size_t i = 0; i < n; ++i) map.put_view_unlocked(ids[i], base + i * dim, dim);
}

}  // namespace internal

// ---- memo ----

constinit EmbedMemo _EMBED_MEMO;

std::shared_ptr<EmbeddingMap> EmbedMemo::hit(const std::string& dir, const EmbedCacheIdent& ident) const {
  std::lock_guard lk(mu_);
  for (const Entry& e : entries_) {
    if (e.dir == dir) return e.ident == ident ? e.map : nullptr;
  }
  return nullptr;
}

std::optional<EmbedMemo::Entry> EmbedMemo::get(const std::string& dir) const {
  std::lock_guard lk(mu_);
  for (const Entry& e : entries_) {
    if (e.dir == dir) return e;
  }
  return std::nullopt;
}

bool EmbedMemo::contains(const std::string& dir) const { return get(dir).has_value(); }

std::vector<std::string> EmbedMemo::dirs() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const Entry& e : entries_) out.push_back(e.dir);
  return out;
}

std::size_t EmbedMemo::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void EmbedMemo::drop(const std::string& dir) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.dir == dir; });
}

void EmbedMemo::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

void EmbedMemo::store_evicting(const std::string& dir, const EmbedCacheIdent& ident,
                               std::shared_ptr<EmbeddingMap> map) {
  std::lock_guard lk(mu_);
  // The eviction runs before the store even when `dir` is already held, so a
  // refreshed directory can push out the oldest one.
  if (entries_.size() >= EMBED_MEMO_MAX) entries_.erase(entries_.begin());
  for (Entry& e : entries_) {
    if (e.dir == dir) {
      e.ident = ident;
      e.map = std::move(map);
      return;
    }
  }
  entries_.push_back(Entry{dir, ident, std::move(map)});
}

bool EmbedMemo::restamp(const std::string& dir, const EmbedCacheIdent& ident) {
  std::lock_guard lk(mu_);
  for (Entry& e : entries_) {
    if (e.dir == dir) {
      e.ident = ident;
      return true;
    }
  }
  return false;
}

}  // namespace tamberlow::embedding_cache
