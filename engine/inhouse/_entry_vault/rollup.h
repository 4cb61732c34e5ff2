// The roll-up records of the uses and co-use files (their format is in
// entry_vault.h): reading them for the readers, and counting co-use pairs
// the one way every reader and the fold share.
#pragma once

#include "engine/base/json_scan.h"
#include "engine/base/value.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamberlow::entry_vault::internal {

inline constexpr std::string_view kUsesRollupKey = "uses_rollup";
inline constexpr std::string_view kCoCountsKey = "co_counts";

// The day number (days since 1970-01-01) of a time whose first ten
// characters are a calendar date written "YYYY-MM-DD"; nullopt otherwise.
std::optional<std::int64_t> day_number(std::string_view at);
// "YYYY-MM-DD" of a day number.
std::string day_text(std::int64_t day);

// The folded uses of one id: the latest "at" among them, and per day (day
// number, rising) its count of uses.
struct RolledUses {
  std::string last_at;
  std::vector<std::pair<std::int64_t, long long>> days;
};
using UsesRollup = std::vector<std::pair<std::string, RolledUses>>;

// The roll-up a line holds, in its order; nullopt when the line is not
// exactly a well-formed uses roll-up record.
std::optional<UsesRollup> parse_uses_rollup(std::string_view line);
// The record's line, without its "\n"; ids in the order given.
std::string encode_uses_rollup(const UsesRollup& rollup);

// The ids of a row's "co" list as AssocRecord::row holds them.
std::vector<std::string> row_ids(const base::JsonSpan& co);

// Pair counts in order of first appearance. A row of n ids adds n(n-1)/2
// pairs, so pairs are found by the numbers of their ids, not by their texts.
class PairCounter {
 public:
  void add(const std::string& a, const std::string& b, long long n);
  // The pairs of one row (AssocRecord::row).
  void add_row(const std::vector<std::string>& ids);
  void add(const AssocRecord& record);
  bool empty() const { return pairs_.empty(); }
  std::vector<AssocCount> counts() const;

 private:
  std::uint32_t number(const std::string& id);
  void add(std::uint32_t a, std::uint32_t b, long long n);

  std::vector<std::string> ids_;
  std::unordered_map<std::string, std::uint32_t> number_;
  struct Pair {
    std::uint32_t a, b;
    long long n;
  };
  std::vector<Pair> pairs_;
  std::unordered_map<std::uint64_t, std::size_t> index_;  // (a << 32 | b) -> position in pairs_
};

// The pair counts a co-use counts record holds, in its order; nullopt when
// the line is not exactly a well-formed one.
std::optional<std::vector<AssocCount>> parse_co_counts(std::string_view line);
// The record's line, without its "\n".
std::string encode_co_counts(const std::vector<AssocCount>& counts);

}  // namespace tamberlow::entry_vault::internal
