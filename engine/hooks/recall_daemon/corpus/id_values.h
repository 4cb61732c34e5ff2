// Values by entry id (IdValues), and the two the corpus hands out: entry
// vectors (EntryVectors) and similarities (SimilarityMap). Built in bulk over
// a list of entries, each value also stands at the list position of its
// entry, so the code that made the list reads it back without hashing any
// id; ids are views of strings the map keeps alive. One thread at a time:
// even a look-up may build the id index.
#pragma once

#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/common/engine_state.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamberlow::recall_daemon {

// A vector as the corpus reads it: a view of floats held elsewhere.
using Vector = std::span<const float>;

// Values by entry id in insertion order. Built in bulk over a list of
// entries, the ids are views of strings the map keeps alive, and each value
// also stands at the list position of its entry, so the code that made the
// list reads it back without hashing any id. The id index is built at the
// first look-up by id. One thread at a time: even a look-up may build the
// index.
template <typename T>
class IdValues {
 public:
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  std::string_view id_at(std::size_t k) const { return ids_[k]; }
  const T& value_at(std::size_t k) const { return vals_[k]; }

  // The value of `id`; when an id was stored twice, the later value.
  const T* find(std::string_view id) const {
    std::optional<std::size_t> k = find_item(id);
    return k ? &vals_[*k] : nullptr;
  }
  std::optional<std::size_t> find_item(std::string_view id) const {
    index_through(ids_.size());
    auto it = index_.find(id);
    return it == index_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
  }
  void set_value_at(std::size_t k, T value) { vals_[k] = std::move(value); }
  bool contains(std::string_view id) const { return find(id) != nullptr; }

  // Stores `value` under `id` (copied), keeping the place of a present id.
  void set(std::string_view id, T value) {
    index_through(ids_.size());
    auto it = index_.find(id);
    if (it != index_.end()) {
      vals_[it->second] = std::move(value);
      return;
    }
    own_.emplace_back(id);
    push(own_.back(), std::move(value));
    index_.emplace(ids_.back(), ids_.size() - 1);
  }

  // The value at list position `i` of `list`, the entry list the values were
  // computed for; nullptr when that entry has none. nullopt when the map was
  // not computed for `list`.
  std::optional<const T*> at_entry(std::span<const Entry> list, std::size_t i) const {
    std::optional<std::ptrdiff_t> k = item_at_entry(list, i);
    if (!k) return std::nullopt;
    return *k < 0 ? nullptr : &vals_[static_cast<std::size_t>(*k)];
  }
  // The item of list position `i`: -1 when that entry has no value.
  std::optional<std::ptrdiff_t> item_at_entry(std::span<const Entry> list, std::size_t i) const {
    if (list.data() != list_ || list.size() != at_.size()) return std::nullopt;
    return at_[i];
  }

  // Bulk building over an entry list: `keep` holds the owners of the viewed
  // ids; append_view adds without a duplicate check (ids of one list).
  void begin_list(std::span<const Entry> list, std::shared_ptr<const void> keep) {
    list_ = list.data();
    at_.assign(list.size(), -1);
    in_order_ = true;
    last_pos_ = -1;
    listed_ = 0;
    if (keep) keep_.push_back(std::move(keep));
  }
  void append_view(std::string_view id, T value, std::size_t list_pos) {
    push(id, std::move(value));
    at_[list_pos] = static_cast<std::int32_t>(ids_.size() - 1);
    const auto pos = static_cast<std::int64_t>(list_pos);
    in_order_ = in_order_ && pos > last_pos_;
    last_pos_ = pos;
    ++listed_;
  }
  // Whether every item was appended over `list`, in list order, so the
  // later item of an id is the one at the later list position.
  bool listed_in_order(std::span<const Entry> list) const {
    return list.data() == list_ && list.size() == at_.size() && in_order_ && listed_ == ids_.size();
  }
  void keep(std::shared_ptr<const void> owner) { keep_.push_back(std::move(owner)); }

 private:
  void push(std::string_view id, T value) {
    ids_.push_back(id);
    vals_.push_back(std::move(value));
  }
  // Indexes the items up to `n`; a later duplicate takes over the id.
  void index_through(std::size_t n) const {
    for (; indexed_ < n; ++indexed_) index_.insert_or_assign(ids_[indexed_], indexed_);
  }

  std::vector<std::string_view> ids_;
  std::vector<T> vals_;
  std::deque<std::string> own_;                // ids stored through set()
  std::vector<std::shared_ptr<const void>> keep_;  // owners of the other ids
  const Entry* list_ = nullptr;
  std::vector<std::int32_t> at_;
  bool in_order_ = true;        // append_view came in rising list positions
  std::int64_t last_pos_ = -1;  // the list position appended last
  std::size_t listed_ = 0;      // items appended since begin_list
  mutable std::unordered_map<std::string_view, std::size_t> index_;
  mutable std::size_t indexed_ = 0;
};

// Entry id -> vector, as _entry_vectors hands them out. Vectors from a
// directory's embedding cache are views into the cache's map, which this
// object keeps alive; vectors embedded now are owned here.
class EntryVectors : public IdValues<Vector> {
 public:
  void put(std::string_view id, std::vector<float> v) {
    owned_.push_back(std::move(v));
    set(id, Vector(owned_.back()));
  }
  std::deque<std::vector<float>>& owned() { return owned_; }

  // A cached vector: a view into a map that `keep_map` was given, which
  // stays valid (and unchanged) as long as the map lives, so a similarity
  // matrix may view it too instead of copying it.
  void append_map_view(std::string_view id, Vector value, std::size_t list_pos) {
    append_view(id, value, list_pos);
    from_map_.resize(size());
    from_map_.back() = 1;
  }
  void keep_map(std::shared_ptr<const void> map) {
    maps_.push_back(map);
    keep(std::move(map));
  }
  // Item `k` views a kept map (append_map_view), and the maps kept.
  bool from_map(std::size_t k) const { return k < from_map_.size() && from_map_[k] != 0; }
  const std::vector<std::shared_ptr<const void>>& maps() const { return maps_; }

  // Replacing a value makes it this object's own again.
  void set(std::string_view id, Vector value) {
    IdValues::set(id, value);
    if (std::optional<std::size_t> k = find_item(id); k && *k < from_map_.size()) from_map_[*k] = 0;
  }
  void set_value_at(std::size_t k, Vector value) {
    IdValues::set_value_at(k, value);
    if (k < from_map_.size()) from_map_[k] = 0;
  }

 private:
  std::deque<std::vector<float>> owned_;
  std::vector<char> from_map_;                   // by item
  std::vector<std::shared_ptr<const void>> maps_;
};

// Entry id -> similarity in insertion order.
class SimilarityMap : public IdValues<double> {
 public:
  // The same as a plain map, for the per-entry ranking of the scoring library.
  scoring::SemanticById to_semantic_by_id() const;
};

}  // namespace tamberlow::recall_daemon
