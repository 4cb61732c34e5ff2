// Room in one reply for a text built of parts joined by "\n": counts what
// the text takes written as a JSON string (non-ASCII kept, as the daemon
// writes its replies), so that a block built part by part never passes
// what a client reads of one reply line. A part goes in whole or not at
// all; the count may run two bytes over the text's real size (the first
// part counts a line break it does not get), never under it.
#pragma once

#include "engine/base/json_text.h"

#include <cstddef>
#include <limits>
#include <string_view>

namespace tamberlow::base {

class ReplyRoom {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // Room for a JSON string of at most `cap` bytes, its quotes included.
  // Unbounded room measures nothing.
  explicit ReplyRoom(std::size_t cap = kUnbounded) : cap_(cap), used_(cap < 2 ? cap : 2) {}

  // Counts `part` and answers true when it fits what the parts before it
  // left; else answers false and counts nothing.
  bool take(std::string_view part) {
    if (cap_ == kUnbounded) return true;
    const std::size_t cost = kept_string_size(part);  // its "\n" before it for the quotes
    if (cost > cap_ - used_) return false;
    used_ += cost;
    return true;
  }
  // Counts a part that goes in whether it fits or not; room it passes
  // leaves none for later parts.
  void add(std::string_view part) {
    if (cap_ == kUnbounded) return;
    const std::size_t cost = kept_string_size(part);
    used_ = cost > cap_ - used_ ? cap_ : used_ + cost;
  }

 private:
  std::size_t cap_;
  std::size_t used_;  // the quotes and the parts counted
};

}  // namespace tamberlow::base
