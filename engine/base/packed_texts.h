// A list of texts packed one after another in one buffer, for lists a cache
// holds as long as it lives: a std::string of 32 characters costs 80 bytes
// on the heap and in place, here 36.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::base {

class PackedTexts {
 public:
  PackedTexts() = default;
  template <typename Texts>
  explicit PackedTexts(const Texts& texts) {
    std::size_t bytes = 0;
    for (std::string_view t : texts) bytes += t.size();
    text_.reserve(bytes);
    ends_.reserve(texts.size());
    for (std::string_view t : texts) push_back(t);
  }

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  // Room for `texts` more texts of `bytes` in all.
  void reserve(std::size_t texts, std::size_t bytes) {
    text_.reserve(text_.size() + bytes);
    ends_.reserve(ends_.size() + texts);
  }
  void push_back(std::string_view t) {
    text_ += t;
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  }
  // The same texts in the same order as `texts`.
  template <typename Texts>
  bool equals(const Texts& texts) const {
    if (texts.size() != size()) return false;
    std::size_t i = 0;
    for (std::string_view t : texts) {
      if ((*this)[i++] != t) return false;
    }
    return true;
  }

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;  // the end of text i in text_
};

}  // namespace tamberlow::base
