// Text arithmetic of managed blocks, apart from the files they live in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::host_wiring::internal {

struct Markers {
  std::string_view begin;
  std::string_view end;
};

// Where a marker pair's block, or failing that a lone begin marker, stands:
// [from, to) is what a removal takes out.
struct Found {
  std::size_t from = 0;
  std::size_t to = 0;
  bool complete = false;  // false: a begin marker that nothing closes
};

// The begin marker, "\n", the content with its end trimmed (marker texts in it
// altered so they no longer match), "\n", the end marker.
std::string block_text(const Markers& m, std::string_view content);
// The first end marker that has a begin marker before it, with the nearest
// such begin marker; else the first begin marker alone; else nullopt.
std::optional<Found> find_block(std::string_view text, const Markers& m);
// The prefix with its end trimmed, "\n", the suffix without leading "\n"s.
std::string join_around(std::string_view text, const Found& f);

}  // namespace tamberlow::host_wiring::internal
