// Positions of texts that a list holds elsewhere, found by text: an
// open-addressing table of eight bytes a slot (a position and the low half
// of the text's hash), at most half full. A hash map of string views cost
// 56 bytes a text in nodes and buckets, and a large store holds one such
// index per id list of 100,000 ids. The texts are never copied: the caller
// hands a function that gives the text at a position, which is read only
// to confirm a slot whose hash half matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace tamberlow::base {

class TextIndex {
 public:
  // Distinct texts held.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The position held under `key`; nullopt when none is.
  template <typename TextAt>
  std::optional<std::uint32_t> find(std::string_view key, const TextAt& text_at) const {
    if (size_ == 0) return std::nullopt;
    const std::uint32_t h = hash(key);
    for (std::size_t i = h & mask(); ; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.pos == kEmpty) return std::nullopt;
      if (s.hash == h && text_at(s.pos) == key) return s.pos;
    }
  }

  // Holds `pos` under `key` unless a position is held under it already;
  // the position held under `key` afterwards either way.
  template <typename TextAt>
  std::uint32_t insert(std::string_view key, std::uint32_t pos, const TextAt& text_at) {
    reserve(size_ + 1);
    const std::uint32_t h = hash(key);
    for (std::size_t i = h & mask(); ; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (s.pos == kEmpty) {
        s = Slot{pos, h};
        ++size_;
        return pos;
      }
      if (s.hash == h && text_at(s.pos) == key) return s.pos;
    }
  }

  // Room for `n` texts without growing.
  void reserve(std::size_t n) {
    std::size_t cap = slots_.empty() ? kMinSlots : slots_.size();
    while (cap < n * 2) cap *= 2;
    if (cap == slots_.size()) return;
    // Every slot keeps its hash half, so the table grows without reading a text.
    std::vector<Slot> old(cap);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.pos == kEmpty) continue;
      std::size_t i = s.hash & mask();
      while (slots_[i].pos != kEmpty) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffU;
  static constexpr std::size_t kMinSlots = 16;
  struct Slot {
    std::uint32_t pos = kEmpty;
    std::uint32_t hash = 0;
  };
  static std::uint32_t hash(std::string_view key) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
  }
  std::size_t mask() const { return slots_.size() - 1; }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace tamberlow::base
