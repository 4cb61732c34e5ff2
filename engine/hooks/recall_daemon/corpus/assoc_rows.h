// AssocRows: the records of one co-use log as read (rows of ids, counts
// records of pairs), ids held once as numbers, and the pair counts of a few
// ids worked out from them when asked.
//
// A row of n ids holds n(n-1)/2 pairs. Every block shown appends a row of
// all its ids, and a block carries every pinned memory, so with 4,000 pins
// each prompt appends a row of 4,000 ids: counting its pairs as it is read
// would cost the square of what was shown on every retrieval after it.
// Kept as rows, adding a record costs its length, and the pairs of a few
// ids cost the length of the records that hold them.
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
  };

  std::uint32_t intern(const std::string& id);

  std::vector<Record> records_;
  std::deque<std::string> ids_;  // a deque keeps each text where it is
  std::unordered_map<std::string_view, std::uint32_t> number_;
  // By id number: the records that hold it, ascending, each once.
  std::vector<std::vector<std::uint32_t>> records_of_;
};

}  // namespace tamberlow::recall_daemon
