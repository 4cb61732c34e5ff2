// The records of the uses and co-use files (their formats are in
// entry_vault.h) as the readers and the folds read and write them.
#pragma once

#include "engine/base/json_scan.h"
#include "engine/base/value.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/id_sets.h"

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
inline constexpr std::string_view kCoSetsKey = "co_sets";

// The day number (days since 1970-01-01) of a time whose first ten
// characters are a calendar date written "YYYY-MM-DD"; nullopt otherwise.
std::optional<std::int64_t> day_number(std::string_view at);
// "YYYY-MM-DD" of a day number.
std::string day_text(std::int64_t day);

// A line in the exact form in which the store writes one use, {"use": id,
// "at": time}, with an id and a time of printable ASCII and no escapes:
// `id` and `at` then view them in the line. Read without a parse: a file
// of older builds holds one such line per memory a block showed, millions
// of them. False for any other line (which a parse may still read as a
// use).
bool parse_plain_use(std::string_view line, std::string_view& id, std::string_view& at);

// A line in the exact form in which older builds wrote a block's co-use
// row, {"co": [id, ...], "at": time}, with texts of printable ASCII and no
// escapes: `into` is set to its record (a kRow, the empty texts left out
// as row_ids leaves them), the room of the texts `into.row` held reused.
// Read without a parse, as parse_plain_use reads, and into the texts of the
// row before: such rows list thousands of ids, row after row. False for
// any other line (which assoc_record's parse may still read), `into` then
// left with any content.
bool parse_plain_row(std::string_view line, AssocRecord& into);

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
// The same as records of at most `max_bytes` each (one id's uses that
// alone take more make a record of their own).
std::vector<std::string> encode_uses_rollups(const UsesRollup& rollup, std::size_t max_bytes);

// The ids of a row's "co" list as AssocRecord::row holds them.
std::vector<std::string> row_ids(const base::JsonSpan& co);

// A co-use counts record: its pairs, and from a fold their first places.
struct CoCounts {
  std::vector<AssocCount> counts;
  std::vector<FoldPlace> first;  // empty, or one per pair
};
// The counts record a line holds, in its order; nullopt when the line is
// not exactly a well-formed one.
std::optional<CoCounts> parse_co_counts(std::string_view line);
// The record's line, without its "\n"; `first` empty or one per pair.
std::string encode_co_counts(const std::vector<AssocCount>& counts, const std::vector<FoldPlace>& first = {});

// A co_sets record (entry_vault.h); nullopt when the line is not exactly a
// well-formed one. Its kind is AssocRecord::Kind::kSetFold.
std::optional<AssocRecord> parse_co_sets(std::string_view line);
std::string encode_co_sets(const AssocRecord& record);

// A row as older builds wrote a block's: every id it showed, its pinned
// memories among them, BLOCK_ROW_IDS or more, ascending.
bool block_row(const AssocRecord& r);

// The record of one line of the co-use file; nullopt for a line that
// counts nothing. A declared list's ids are those `keep` takes, when it is
// given (parse_set).
std::optional<AssocRecord> assoc_record(std::string_view line, const IdFilter& keep = {});
// assoc_record of a line parse_plain_row did not take: the parse alone.
std::optional<AssocRecord> parsed_assoc_record(std::string_view line, const IdFilter& keep = {});

}  // namespace tamberlow::entry_vault::internal
