/*
 * Builds the tables that scan() walks one byte at a time. Bytes are numbered into classes to keep
 * table rows narrow, the patterns are laid out as a trie, and a breadth-first pass completes its
 * edges. The order matters: rows are width_ entries wide, and failure links need the whole trie.
 */
#include "engine/hooks/_event_journal/substring_set.h"

#include <cstddef>

namespace tamberlow::event_journal::views {

SubstringSet::SubstringSet(const std::vector<std::string>& patterns) {
  std::uint16_t classes = 0;
  for (const std::string& p : patterns) {
    for (unsigned char c : p) {
      // Numbering starts at 1, leaving 0 for bytes in no pattern: "abca" gives a=1, b=2, c=3 and a
      // width_ of 4.
      if (class_[c] == 0) class_[c] = ++classes;
    }
  }
  width_ = static_cast<std::size_t>(classes) + 1;

  // The trie: -1 marks a missing edge until the links below fill it.
  auto add_node = [&] {
    next_.resize(next_.size() + width_, -1);
    pattern_.push_back(-1);
    dict_.push_back(0);
    return static_cast<std::int32_t>(pattern_.size() - 1);
  };
  add_node();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].empty()) continue;
    std::int32_t node = 0;
    for (unsigned char c : patterns[i]) {
      const std::size_t slot = static_cast<std::size_t>(node) * width_ + class_[c];
      if (next_[slot] < 0) {
        // add_node may reallocate next_, so the slot is held as an index, not a reference.
        const std::int32_t child = add_node();
        next_[slot] = child;
      }
      node = next_[slot];
    }
    // Of equal patterns, only the first index is reported.
    if (pattern_[node] < 0) pattern_[node] = static_cast<std::int32_t>(i);
  }

  // Breadth first: each node's failure link is resolved before its children,
  // so missing edges copy the failure node's (already complete) edges.
  std::vector<std::int32_t> fail(pattern_.size(), 0);
  std::vector<std::int32_t> queue;
  queue.reserve(pattern_.size());
  for (std::size_t c = 0; c < width_; ++c) {
    std::int32_t& to = next_[c];
    if (to < 0 || c == 0) {
      to = 0;
    } else {
      queue.push_back(to);
    }
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::int32_t node = queue[head];
    const std::size_t row = static_cast<std::size_t>(node) * width_;
    const std::size_t fail_row = static_cast<std::size_t>(fail[node]) * width_;
    for (std::size_t c = 0; c < width_; ++c) {
      std::int32_t& to = next_[row + c];
      if (c == 0) {
        to = 0;
      } else if (to < 0) {
        to = next_[fail_row + c];
      } else {
        fail[to] = next_[fail_row + c];
        // With "she" and "he", the node for "she" links to the one for "he", so scan() reports
        // both.
        dict_[to] = pattern_[fail[to]] >= 0 ? fail[to] : dict_[fail[to]];
        queue.push_back(to);
      }
    }
  }
}

}  // namespace tamberlow::event_journal::views
