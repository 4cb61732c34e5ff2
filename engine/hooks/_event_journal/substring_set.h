// Many substrings searched in one pass over a text (an Aho-Corasick
// automaton over bytes): the way to count, for hundreds or thousands of
// question terms, the events that contain each, without one search per term
// and event. Bytes match bytes, so over UTF-8 a match is a match of the
// characters.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::event_journal::views {

class SubstringSet {
 public:
  // Pattern i of `patterns` is reported as i. Patterns should be distinct
  // and non-empty; an empty one is never reported.
  explicit SubstringSet(const std::vector<std::string>& patterns);

  // Calls f(i) for every occurrence of pattern i in `text` (a pattern that
  // occurs several times is reported each time).
  template <typename F>
  void scan(std::string_view text, F&& f) const {
    std::int32_t state = 0;
    for (unsigned char c : text) {
      state = next_[static_cast<std::size_t>(state) * width_ + class_[c]];
      for (std::int32_t n = pattern_[state] >= 0 ? state : dict_[state]; n > 0; n = dict_[n]) f(pattern_[n]);
    }
  }

 private:
  // Byte -> its class; 0 for bytes no pattern holds (they lead to the root).
  std::array<std::uint16_t, 256> class_{};
  std::size_t width_ = 1;
  // Node * width_ + class -> next node (a complete transition table).
  std::vector<std::int32_t> next_;
  // Pattern ending at a node, or -1.
  std::vector<std::int32_t> pattern_;
  // Nearest proper suffix node where a pattern ends; 0 for none.
  std::vector<std::int32_t> dict_;
};

}  // namespace tamberlow::event_journal::views
