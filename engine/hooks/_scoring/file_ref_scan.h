// A linear-time scanner that finds exactly the matches `kFileRefRe` finds
// (leftmost, non-overlapping, same backtracking choices). The pattern itself
// re-scans the rest of a run of path characters from every start position,
// which is quadratic on long runs without a slash or extension; file
// references are pulled from every prompt, so the scan must stay linear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlow::scoring::detail {

class FileRefScanner {
 public:
  explicit FileRefScanner(std::string_view text);

  // Byte range [first, second) of the next match, or nullopt at the end.
  std::optional<std::pair<std::size_t, std::size_t>> next();

 private:
  // End (code-point index) of the path alternative for a path whose folder
  // segments resume at q, or -1 when no tail fits anywhere along the chain.
  std::int32_t path_end_from(std::int32_t q);
  std::int32_t tail_end(std::int32_t q) const;
  std::int32_t bare_end(std::int32_t p) const;

  std::string_view text_;
  std::int32_t n_ = 0;
  std::int32_t pos_ = 0;
  std::vector<char32_t> cp_;
  std::vector<std::size_t> off_;        // byte offset of each code point, plus the end
  std::vector<std::uint8_t> cls_;       // class bits, see file_refs.cc
  std::vector<std::int32_t> s_end_;     // end of the run of segment characters
  std::vector<std::int32_t> l_end_;     // end of the run of last-segment characters
  std::vector<std::int32_t> e_run_;     // length of the run of extension characters
  std::vector<std::int32_t> w_run_;     // length of the run of word characters
  std::vector<std::int32_t> last_dot_;  // last "." at or before i that an extension character follows
  std::vector<std::int32_t> memo_;      // path_end_from by q
  std::vector<std::int32_t> chain_;     // scratch for path_end_from
};

// Every match of the whole text, for checking against the compiled pattern.
std::vector<std::pair<std::size_t, std::size_t>> file_ref_matches(std::string_view text);

}  // namespace tamberlow::scoring::detail
