// A process-wide table of shared state, one per key (a file's path, say),
// made on first use and bounded by a count.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tamberlow::base {

// The state of `key`, made empty on its first use. Remembering one key past
// `cap` forgets every other first: a caller still holding a forgotten state
// keeps it, and the next caller of that key starts afresh.
template <class T>
class KeyedMemos {
 public:
  explicit KeyedMemos(std::size_t cap) : cap_(cap) {}

  std::shared_ptr<T> of(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = memos_.find(key);
    if (it != memos_.end()) return it->second;
    if (memos_.size() >= cap_) memos_.clear();
    return memos_.emplace(key, std::make_shared<T>()).first->second;
  }

  // The state of `key` when it has one; null otherwise (nothing is made).
  std::shared_ptr<T> find(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = memos_.find(key);
    return it == memos_.end() ? nullptr : it->second;
  }

  // Forgets the state of `key`, or of every key; holders keep theirs.
  void forget(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    memos_.erase(key);
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    memos_.clear();
  }

  std::size_t size() {
    std::lock_guard<std::mutex> g(mu_);
    return memos_.size();
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<T>> memos_;
  const std::size_t cap_;
};

}  // namespace tamberlow::base
