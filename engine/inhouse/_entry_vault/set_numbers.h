// SetNumbers: what a reader of a uses or co-use file has worked out for
// each declared set object it met (a number, say), found again by the
// object.
//
// A set is found by its object, not by its address alone: an object freed
// (a declaration replaced, a split row's set given up) leaves its address to
// the next one made, and an allocator that hands back the block just freed
// (as the optimized build's does for two sets made one after another) would
// give the new set the old one's number. An entry holds its set weakly, so
// it answers only while that set lives; entries of sets freed since are
// dropped now and then, so the table keeps about twice the live sets it
// has met.
#pragma once

#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>

namespace tamberlow::entry_vault {

template <typename N>
class SetNumbers {
 public:
  // What was put for `set`, this very object; null when nothing was.
  const N* find(const AssocWalk::IdSet& set) const {
    auto it = by_address_.find(set.get());
    if (it == by_address_.end() || it->second.first.expired()) return nullptr;
    return &it->second.second;
  }

  // Keeps `n` for `set` and gives it back.
  N put(const AssocWalk::IdSet& set, N n) {
    if (by_address_.size() >= 2 * live_after_prune_ + 16) prune();
    by_address_.insert_or_assign(set.get(), std::make_pair(std::weak_ptr<const DeclaredSet>(set), n));
    return n;
  }

  void clear() {
    by_address_.clear();
    live_after_prune_ = 0;
  }

 private:
  void prune() {
    std::erase_if(by_address_, [](const auto& entry) { return entry.second.first.expired(); });
    live_after_prune_ = by_address_.size();
  }

  std::unordered_map<const DeclaredSet*, std::pair<std::weak_ptr<const DeclaredSet>, N>> by_address_;
  std::size_t live_after_prune_ = 0;
};

}  // namespace tamberlow::entry_vault
