#include "engine/hooks/recall_daemon/corpus/assoc_rows.h"

#include <algorithm>
#include <functional>

namespace tamberlow::recall_daemon {

namespace {

// The rows two ids' runs share, and the first of them.
struct SharedRows {
  std::uint32_t rows = 0;
  std::uint32_t first = 0;
};

}  // namespace

// The pairs of the ids asked as they are counted: each once, its count
// summed, its place the earliest seen.
class AssocRows::Tally {
 public:
  Tally(std::vector<std::uint32_t> xs, std::size_t ids)
      : xs_(std::move(xs)), at_(2 * xs_.size(), std::vector<std::uint32_t>(ids, 0)) {}

  const std::vector<std::uint32_t>& xs() const { return xs_; }
  // The place of `y` among the ids asked; their count when it is none.
  std::size_t rank(std::uint32_t y) const {
    return static_cast<std::size_t>(std::find(xs_.begin(), xs_.end(), y) - xs_.begin());
  }
  // Counts `n` for the pair (a, b) of the t-th id asked and `y`: the pair
  // (x, y) when `y_second`, else (y, x). A pair of two ids asked is counted
  // under the one asked first, so it is counted once.
  void count(std::size_t t, bool y_second, std::uint32_t y, long long n, Place place) {
    std::uint32_t& k = at_[2 * t + (y_second ? 0 : 1)][y];
    if (k == 0) {
      const std::uint32_t x = xs_[t];
      out_.push_back({place, y_second ? x : y, y_second ? y : x, 0});
      k = static_cast<std::uint32_t>(out_.size());
    }
    Pair& p = out_[k - 1];
    p.n += n;
    p.place = std::min(p.place, place);
  }
  std::vector<Pair> take() {
    std::sort(out_.begin(), out_.end(), [](const Pair& p, const Pair& q) { return p.place < q.place; });
    return std::move(out_);
  }

 private:
  std::vector<std::uint32_t> xs_;
  // at_[2t][y]: 1 + the place in out_ of (xs_[t], y); at_[2t + 1][y] that
  // of (y, xs_[t]); 0 while there is none.
  std::vector<std::vector<std::uint32_t>> at_;
  std::vector<Pair> out_;
};

namespace {

// How many rows `runs` holds before row `v`.
template <typename Run>
std::uint32_t rows_before(const std::vector<Run>& runs, std::uint32_t v) {
  const auto it = std::partition_point(runs.begin(), runs.end(), [&](const Run& r) { return r.start < v; });
  if (it == runs.begin()) return 0;
  const Run& r = *(it - 1);
  return r.before + std::min(v, r.end) - r.start;
}

// The rows two lists of runs share: the shorter list walked, the longer
// one searched.
template <typename Run>
SharedRows shared_rows(const std::vector<Run>& p, const std::vector<Run>& q) {
  const std::vector<Run>& walk = p.size() <= q.size() ? p : q;
  const std::vector<Run>& other = p.size() <= q.size() ? q : p;
  SharedRows out;
  for (const Run& r : walk) {
    const std::uint32_t n = rows_before(other, r.end) - rows_before(other, r.start);
    if (n == 0) continue;
    if (out.rows == 0) {
      const auto first =
          std::partition_point(other.begin(), other.end(), [&](const Run& o) { return o.end <= r.start; });
      out.first = std::max(r.start, first->start);
    }
    out.rows += n;
  }
  return out;
}

}  // namespace

AssocRows::AssocRows(const AssocRows& other)
    : records_(other.records_),
      asc_at_(other.asc_at_),
      ids_(other.ids_),
      runs_(other.runs_),
      other_rows_of_(other.other_rows_of_),
      counted_of_(other.counted_of_) {
  number_.reserve(ids_.size());
  for (std::uint32_t k = 0; k < ids_.size(); ++k) number_.emplace(ids_[k], k);
}

std::optional<std::uint32_t> AssocRows::number(std::string_view id) const {
  auto it = number_.find(id);
  if (it == number_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t AssocRows::intern(const std::string& id) {
  if (auto it = number_.find(id); it != number_.end()) return it->second;
  const auto k = static_cast<std::uint32_t>(ids_.size());
  number_.emplace(ids_.emplace_back(id), k);
  runs_.emplace_back();
  other_rows_of_.emplace_back();
  counted_of_.emplace_back();
  return k;
}

std::uint32_t AssocRows::place_in(const Record& r, std::uint32_t id) const {
  const auto it = std::lower_bound(r.row.begin(), r.row.end(), id,
                                   [&](std::uint32_t a, std::uint32_t b) { return ids_[a] < ids_[b]; });
  return static_cast<std::uint32_t>(it - r.row.begin());
}

void AssocRows::add(const std::vector<entry_vault::AssocRecord>& records) {
  for (const entry_vault::AssocRecord& in : records) {
    if (in.row.size() < 2 && in.counted.empty()) continue;  // holds no pair
    const auto r = static_cast<std::uint32_t>(records_.size());
    Record& rec = records_.emplace_back();
    rec.row.reserve(in.row.size());
    for (const std::string& id : in.row) rec.row.push_back(intern(id));
    rec.ascending = !in.row.empty() && std::adjacent_find(in.row.begin(), in.row.end(),
                                                          std::greater_equal<>()) == in.row.end();
    if (rec.ascending) {
      const auto c = static_cast<std::uint32_t>(asc_at_.size());
      asc_at_.push_back(r);
      for (const std::uint32_t y : rec.row) {
        std::vector<Run>& runs = runs_[y];
        if (!runs.empty() && runs.back().end == c) {
          ++runs.back().end;
        } else {
          const std::uint32_t before = runs.empty() ? 0 : runs.back().before + runs.back().end - runs.back().start;
          runs.push_back({c, c + 1, before});
        }
      }
    } else {
      for (const std::uint32_t y : rec.row) {
        std::vector<std::uint32_t>& of = other_rows_of_[y];
        if (of.empty() || of.back() != r) of.push_back(r);
      }
    }
    rec.counted.reserve(in.counted.size());
    for (const entry_vault::AssocCount& c : in.counted) {
      const std::uint32_t a = intern(c.a), b = intern(c.b);
      const auto k = static_cast<std::uint32_t>(rec.counted.size());
      rec.counted.push_back({a, b, c.n});
      counted_of_[a].emplace_back(r, k);
      counted_of_[b].emplace_back(r, k);
    }
  }
}

std::vector<AssocRows::Pair> AssocRows::pairs_of(std::span<const std::string_view> ids) const {
  std::vector<std::uint32_t> xs;  // the ids asked that the records hold, each once
  for (std::string_view id : ids) {
    const std::optional<std::uint32_t> k = number(id);
    if (k && std::find(xs.begin(), xs.end(), *k) == xs.end()) xs.push_back(*k);
  }
  if (xs.empty()) return {};
  Tally tally(std::move(xs), ids_.size());

  for (std::size_t t = 0; t < tally.xs().size(); ++t) {
    const std::uint32_t x = tally.xs()[t];
    // Counts records: each pair of x, under the id asked first.
    for (const auto& [r, k] : counted_of_[x]) {
      const Counted& c = records_[r].counted[k];
      const std::uint32_t y = c.a == x ? c.b : c.a;
      if (tally.rank(y) < t) continue;
      tally.count(t, c.a == x, y, c.n, {r, k, 0});
    }
    // Ascending rows: x and y share rows by their runs, and stand in the
    // same order in each, the lesser first.
    const std::vector<Run>& runs = runs_[x];
    if (runs.empty()) continue;
    for (std::uint32_t y = 0; y < ids_.size(); ++y) {
      if (y == x || runs_[y].empty() || tally.rank(y) < t) continue;
      const SharedRows shared = shared_rows(runs, runs_[y]);
      if (shared.rows == 0) continue;
      const std::uint32_t r = asc_at_[shared.first];
      const std::uint32_t px = place_in(records_[r], x), py = place_in(records_[r], y);
      const bool y_second = px < py;
      tally.count(t, y_second, y, shared.rows, {r, y_second ? px : py, y_second ? py : px});
    }
  }

  // Any other row is read whole: each place of one id asked pairs with
  // every other id at a later place.
  std::vector<std::uint32_t> holding;
  for (const std::uint32_t x : tally.xs()) {
    holding.insert(holding.end(), other_rows_of_[x].begin(), other_rows_of_[x].end());
  }
  std::sort(holding.begin(), holding.end());
  holding.erase(std::unique(holding.begin(), holding.end()), holding.end());
  for (const std::uint32_t r : holding) {
    const std::vector<std::uint32_t>& row = records_[r].row;
    const auto len = static_cast<std::uint32_t>(row.size());
    for (std::size_t t = 0; t < tally.xs().size(); ++t) {
      const std::uint32_t x = tally.xs()[t];
      const std::vector<std::uint32_t>& of = other_rows_of_[x];
      if (!std::binary_search(of.begin(), of.end(), r)) continue;
      // (x, y): each place of y pairs with every x before it; the pair's
      // first place is x's first place with the first y after it.
      long long xs_seen = 0;
      std::uint32_t first_x = 0;
      for (std::uint32_t j = 0; j < len; ++j) {
        const std::uint32_t y = row[j];
        if (y == x) {
          if (xs_seen++ == 0) first_x = j;
        } else if (xs_seen > 0 && tally.rank(y) >= t) {
          tally.count(t, true, y, xs_seen, {r, first_x, j});
        }
      }
      // (y, x): each place of y pairs with every x after it; the pair's
      // first place is y's first place before an x, with that x.
      long long xs_after = 0;
      std::uint32_t next_x = 0;
      for (std::uint32_t i = len; i-- > 0;) {
        const std::uint32_t y = row[i];
        if (y == x) {
          ++xs_after;
          next_x = i;
        } else if (xs_after > 0 && tally.rank(y) >= t) {
          tally.count(t, false, y, xs_after, {r, i, next_x});
        }
      }
    }
  }
  return tally.take();
}

}  // namespace tamberlow::recall_daemon
