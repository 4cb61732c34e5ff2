// AssocRows: the records of one co-use log as read (rows of ids, counts
// records of pairs, sets and what was counted of them), ids held once as
// numbers, and the pair counts of a few ids worked out from them when asked.
//
// A row of n ids holds n(n-1)/2 pairs. Every block shown appends a row of
// all its ids, and a block carries every pinned memory, so with 4,000 pins
// each prompt appends a row of 4,000 ids: counting its pairs as it is read
// would cost the square of what was shown on every retrieval after it. So
// the rows are kept, and only the pairs of the ids asked are counted.
//
// A block's pinned ids are written as a set the log declares once (see
// entry_vault.h): such a row is the set, counted once more, and the few ids
// beside it, each counted once more with the set. A set's pairs are the
// pairs of its ids, so those of an id in a set cost the set's length, not
// that of every row that named it, however many prompts the log has seen.
// A block whose pinned memories did not all fit names a part of the set of
// them all: the parts of one set are counted together, as that set's pairs
// but those of the ids each leaves out, so those of an id cost the set's
// length and the ids its parts leave out, not a set's length per part.
// A declared set holds the entries of the log's folder among its ids.
// A row as older builds wrote a block's (each id once, ascending) is held
// by id as runs of consecutive rows: the pairs of an id cost the runs of the
// ids beside it. Any other row (a repeated id, another order) is read whole
// when asked, and a counts record is found by the pairs that hold each id.
//
// pairs_of gives exactly what entry_vault::load_assoc gives over the same
// records (entry_vault::count_assoc), restricted to the pairs that hold one
// of the ids asked: each ordered pair (a, b) once, its count summed over
// the records, in the order pairs first appear when counted.
#pragma once

#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/set_numbers.h"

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
  // A pair's rank in the order pairs first appear, among those one call
  // of pairs_of gives.
  struct Place {
    std::uint64_t rank = 0;
    auto operator<=>(const Place&) const = default;
  };
  struct Pair {
    Place place;
    std::uint32_t a = 0, b = 0;  // id numbers (id())
    long long n = 0;
  };

  // A log whose declared sets keep the ids of the entries of the log at
  // `entries_log` (every id without one).
  explicit AssocRows(std::string entries_log = {}) : walk_(std::move(entries_log)) {}
  // A copy to add records to; the ids are copied and indexed anew.
  AssocRows(const AssocRows& other);
  AssocRows& operator=(const AssocRows&) = delete;

  // Appends `records` (in file order) after those held.
  void add(const std::vector<entry_vault::AssocRecord>& records);
  void add(const entry_vault::AssocRecord& record);

  // How many records were added (sets' declarations aside).
  std::size_t records() const { return records_; }
  std::size_t id_count() const { return ids_.size(); }
  std::string_view id(std::uint32_t k) const { return ids_[k]; }
  std::optional<std::uint32_t> number(std::string_view id) const;

  // Every pair one of `ids` is part of, once, with its count, in order of
  // place. Ids the records do not hold are passed over.
  std::vector<Pair> pairs_of(std::span<const std::string_view> ids) const;

 private:
  using FirstPlace = entry_vault::AssocWalk::Place;
  struct Counted {
    std::uint32_t a = 0, b = 0;
    long long n = 0;
    FirstPlace place;
  };
  // A row that is not ascending, read whole when asked.
  struct OtherRow {
    std::vector<std::uint32_t> ids;
    std::uint64_t at = 0;
  };
  // Consecutive ascending rows holding an id: [start, end) in the order of
  // those rows (asc_at_), and how many such rows its runs before this hold.
  struct Run {
    std::uint32_t start = 0, end = 0;
    std::uint32_t before = 0;
  };
  // An id counted with every id of a set.
  struct Partner {
    std::uint32_t id = 0;
    std::uint64_t at = 0;
    long long n = 0;
  };
  // A set: its ids (ascending by text), or for a part of a list its list
  // and the places there of the ids it leaves out; the count and first
  // place of its own pairs, and its partners.
  struct IdSet {
    entry_vault::AssocWalk::IdSet texts;  // kept: the walk's sets are found by it
    std::vector<std::uint32_t> ids;
    bool part = false;
    std::uint32_t of = 0;
    std::vector<std::uint32_t> left_out;
    std::vector<std::uint32_t> parts;  // a list's parts, by number
    std::uint64_t at = 0;
    long long n = 0;
    std::vector<Partner> partners;
    std::unordered_map<std::uint32_t, std::uint32_t> partner_at;  // id -> its place in `partners`
  };
  // A share of a list's pairs: those of its ids but the ones at the places
  // `left_out`, `n` times, first at `at`.
  struct Share {
    const std::vector<std::uint32_t>* left_out;
    long long n;
    std::uint64_t at;
  };
  template <typename Fn>
  static void each_shared(std::size_t list_size, std::vector<Share> shares, Fn&& fn);
  class Tally;
  class Adder;

  std::uint32_t intern(const std::string& id);
  std::uint32_t set_number(const entry_vault::AssocWalk::IdSet& set);

  entry_vault::AssocWalk walk_;
  std::size_t records_ = 0;
  std::deque<std::string> ids_;  // a deque keeps each text where it is
  std::unordered_map<std::string_view, std::uint32_t> number_;
  std::vector<std::uint64_t> asc_at_;  // the place of each ascending row
  std::vector<OtherRow> other_rows_;
  std::vector<Counted> counted_;
  std::vector<IdSet> sets_;
  entry_vault::SetNumbers<std::uint32_t> set_of_;  // the walk's sets met, by object
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> sets_by_hash_;  // by a hash of their ids
  // By id number: its runs of ascending rows; the other rows that hold it,
  // ascending, each once; the counted pairs that hold it; the lists it is
  // in; and the (set, partner) places where it is a set's partner.
  std::vector<std::vector<Run>> runs_;
  std::vector<std::vector<std::uint32_t>> other_rows_of_;
  std::vector<std::vector<std::uint32_t>> counted_of_;
  std::vector<std::vector<std::uint32_t>> sets_of_;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> partner_of_;
};

}  // namespace tamberlow::recall_daemon
