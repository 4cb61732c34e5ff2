// SlotCache: a cache of immutable slots by key, shared by threads. Each
// lookup, store, removal and clear is atomic, a slot is replaced whole, and
// what a slot holds never changes, so a reader keeps using what it got
// without any lock. It holds at most `cap` slots: storing one more drops the
// slot used least recently (a lookup or a store counts as a use). A dropped
// slot lives on for the readers that still hold it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tamberlow::base {

template <typename Slot>
class SlotCache {
 public:
  using Ptr = std::shared_ptr<const Slot>;

  explicit SlotCache(std::size_t cap = std::numeric_limits<std::size_t>::max()) : cap_(cap) {}
  SlotCache(const SlotCache&) = delete;
  SlotCache& operator=(const SlotCache&) = delete;

  Ptr get(const std::string& key) const {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    it->second.used = ++clock_;
    return it->second.slot;
  }
  void put(const std::string& key, Ptr slot) {
    std::lock_guard<std::mutex> hold(mu_);
    slots_[key] = {std::move(slot), ++clock_};
    if (slots_.size() > cap_) {
      // Few slots, so a scan is cheaper than keeping a second order.
      auto oldest = slots_.begin();
      for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->second.used < oldest->second.used) oldest = it;
      }
      slots_.erase(oldest);
    }
  }
  void erase(const std::string& key) {
    std::lock_guard<std::mutex> hold(mu_);
    slots_.erase(key);
  }
  // Removes the slot and hands it over: once the caller holds the only
  // reference no other thread can reach it, so it may be changed in place.
  Ptr take(const std::string& key) {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    Ptr out = std::move(it->second.slot);
    slots_.erase(it);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mu_);
    slots_.clear();
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> hold(mu_);
    return slots_.size();
  }
  std::size_t cap() const { return cap_; }

 private:
  struct Held {
    Ptr slot;
    std::uint64_t used = 0;  // the clock at the latest use
  };
  const std::size_t cap_;
  mutable std::mutex mu_;
  mutable std::uint64_t clock_ = 0;
  mutable std::map<std::string, Held> slots_;
};

}  // namespace tamberlow::base
