// AssocRows: the records of one co-use log as read (rows of ids, counts
// records of pairs), ids held once as numbers, and the pair counts of a few
// ids worked out from them when asked.
//
// A row of n ids holds n(n-1)/2 pairs. Every block shown appends a row of
// all its ids, and a block carries every pinned memory, so with 4,000 pins
// each prompt appends a row of 4,000 ids: counting its pairs as it is read
// would cost the square of what was shown on every retrieval after it. So
// the rows are kept, and only the pairs of the ids asked are counted.
//
// A row as the daemon writes it holds each id once, in ascending order, so
// two ids make the same pair, in the same order, in every row that holds
// both; and the rows of a project that pins memories hold mostly the same
// ids, row after row. Such rows are held by id as runs of consecutive rows:
// the pairs of an id cost the runs of the ids beside it, not the length of
// every row that holds it, however many prompts the log has seen. Any other
// row (a repeated id, another order) is read whole when asked, and a counts
// record is found by the pairs that hold each id.
//
// pairs_of gives exactly what entry_vault::load_assoc gives over the same
// records (entry_vault::count_assoc), restricted to the pairs that hold one
// of the ids asked: each ordered pair (a, b) once, its count summed over
// the records, in the order pairs first appear when counted.
#pragma once

#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamberlow::recall_daemon {

class AssocRows {
 public:
  // Where a pair first appears: its record, then in a row the places of
  // its two ids (a row's pairs are counted in that order), in a counts
  // record the pair's own place.
  struct Place {
    std::uint32_t record = 0, first = 0, second = 0;
    auto operator<=>(const Place&) const = default;
  };
  struct Pair {
    Place place;
    std::uint32_t a = 0, b = 0;  // id numbers (id())
    long long n = 0;
  };

  AssocRows() = default;
  // A copy to add records to; the ids are copied and indexed anew.
  AssocRows(const AssocRows& other);
  AssocRows& operator=(const AssocRows&) = delete;

  // Appends `records` (in file order) after those held.
  void add(const std::vector<entry_vault::AssocRecord>& records);

  std::size_t records() const { return records_.size(); }
  std::size_t id_count() const { return ids_.size(); }
  std::string_view id(std::uint32_t k) const { return ids_[k]; }
  std::optional<std::uint32_t> number(std::string_view id) const;

  // Every pair one of `ids` is part of, once, with its count, in order of
  // place. Ids the records do not hold are passed over.
  std::vector<Pair> pairs_of(std::span<const std::string_view> ids) const;

 private:
  struct Counted {
    std::uint32_t a = 0, b = 0;
    long long n = 0;
  };
  struct Record {
    std::vector<std::uint32_t> row;
    std::vector<Counted> counted;
    bool ascending = false;  // a row of distinct ids in ascending order
  };
  // Consecutive ascending rows holding an id: [start, end) in the order of
  // those rows (asc_at_), and how many such rows its runs before this hold.
  struct Run {
    std::uint32_t start = 0, end = 0;
    std::uint32_t before = 0;
  };
  class Tally;

  std::uint32_t intern(const std::string& id);
  // The place of `id` in the ascending row `r`.
  std::uint32_t place_in(const Record& r, std::uint32_t id) const;

  std::vector<Record> records_;
  std::vector<std::uint32_t> asc_at_;  // the record of each ascending row
  std::deque<std::string> ids_;  // a deque keeps each text where it is
  std::unordered_map<std::string_view, std::uint32_t> number_;
  // By id number: its runs of ascending rows; the other rows that hold it,
  // ascending, each once; and the (record, place) of each counted pair
  // that holds it, ascending.
  std::vector<std::vector<Run>> runs_;
  std::vector<std::vector<std::uint32_t>> other_rows_of_;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> counted_of_;
};

}  // namespace tamberlow::recall_daemon
