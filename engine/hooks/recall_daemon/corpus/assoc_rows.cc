#include "engine/hooks/recall_daemon/corpus/assoc_rows.h"

#include <algorithm>

namespace tamberlow::recall_daemon {

AssocRows::AssocRows(const AssocRows& other)
    : records_(other.records_), ids_(other.ids_), records_of_(other.records_of_) {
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
  records_of_.emplace_back();
  return k;
}

void AssocRows::add(const std::vector<entry_vault::AssocRecord>& records) {
  for (const entry_vault::AssocRecord& in : records) {
    if (in.row.size() < 2 && in.counted.empty()) continue;  // holds no pair
    const auto r = static_cast<std::uint32_t>(records_.size());
    Record& rec = records_.emplace_back();
    // Each id notes the record once, however often the record holds it.
    auto note = [&](std::uint32_t k) {
      std::vector<std::uint32_t>& of = records_of_[k];
      if (of.empty() || of.back() != r) of.push_back(r);
    };
    rec.row.reserve(in.row.size());
    for (const std::string& id : in.row) {
      const std::uint32_t k = intern(id);
      rec.row.push_back(k);
      note(k);
    }
    rec.counted.reserve(in.counted.size());
    for (const entry_vault::AssocCount& c : in.counted) {
      const std::uint32_t a = intern(c.a), b = intern(c.b);
      rec.counted.push_back({a, b, c.n});
      note(a);
      note(b);
    }
  }
}

std::vector<AssocRows::Pair> AssocRows::pairs_of(std::span<const std::string_view> ids) const {
  // The ids asked that the records hold, each once. A pair of two of them
  // is counted under the one asked first, so it is counted once.
  std::vector<std::uint32_t> xs;
  for (std::string_view id : ids) {
    const std::optional<std::uint32_t> k = number(id);
    if (k && std::find(xs.begin(), xs.end(), *k) == xs.end()) xs.push_back(*k);
  }
  std::vector<Pair> out;
  if (xs.empty()) return out;
  auto rank = [&](std::uint32_t y) {
    const auto it = std::find(xs.begin(), xs.end(), y);
    return it == xs.end() ? xs.size() : static_cast<std::size_t>(it - xs.begin());
  };
  // For the t-th id x: at[2t][y] is 1 + the place in `out` of the pair
  // (x, y), at[2t + 1][y] that of (y, x); 0 while there is none.
  std::vector<std::vector<std::uint32_t>> at(2 * xs.size(), std::vector<std::uint32_t>(ids_.size(), 0));
  auto count = [&](std::size_t list, std::uint32_t y, std::uint32_t a, std::uint32_t b, long long n, Place place) {
    std::uint32_t& k = at[list][y];
    if (k == 0) {
      out.push_back({place, a, b, 0});
      k = static_cast<std::uint32_t>(out.size());
    }
    Pair& p = out[k - 1];
    p.n += n;
    p.place = std::min(p.place, place);
  };

  std::vector<std::uint32_t> holding;  // the records that hold one of xs
  for (std::uint32_t x : xs) holding.insert(holding.end(), records_of_[x].begin(), records_of_[x].end());
  std::sort(holding.begin(), holding.end());
  holding.erase(std::unique(holding.begin(), holding.end()), holding.end());

  for (const std::uint32_t r : holding) {
    const Record& rec = records_[r];
    for (std::uint32_t k = 0; k < rec.counted.size(); ++k) {
      const Counted& c = rec.counted[k];
      const std::size_t ta = rank(c.a), tb = rank(c.b);
      if (ta < tb) {
        count(2 * ta, c.b, c.a, c.b, c.n, {r, k, 0});
      } else if (tb < ta) {
        count(2 * tb + 1, c.a, c.a, c.b, c.n, {r, k, 0});
      }
    }
    const std::vector<std::uint32_t>& row = rec.row;
    const auto len = static_cast<std::uint32_t>(row.size());
    for (std::size_t t = 0; t < xs.size(); ++t) {
      const std::uint32_t x = xs[t];
      if (!std::binary_search(records_of_[x].begin(), records_of_[x].end(), r)) continue;
      // A partner that is an id asked before x had its pairs with x counted.
      auto counted_before = [&](std::uint32_t y) { return rank(y) < t; };
      // (x, y): each place of y pairs with every x before it; the pair's
      // first place is x's first place with the first y after it.
      long long xs_seen = 0;
      std::uint32_t first_x = 0;
      for (std::uint32_t j = 0; j < len; ++j) {
        const std::uint32_t y = row[j];
        if (y == x) {
          if (xs_seen++ == 0) first_x = j;
        } else if (xs_seen > 0 && !counted_before(y)) {
          count(2 * t, y, x, y, xs_seen, {r, first_x, j});
        }
      }
      if (xs_seen == 0) continue;  // x is only in the counts
      // (y, x): each place of y pairs with every x after it; the pair's
      // first place is y's first place before an x, with that x.
      long long xs_after = 0;
      std::uint32_t next_x = 0;
      for (std::uint32_t i = len; i-- > 0;) {
        const std::uint32_t y = row[i];
        if (y == x) {
          ++xs_after;
          next_x = i;
        } else if (xs_after > 0 && !counted_before(y)) {
          count(2 * t + 1, y, y, x, xs_after, {r, i, next_x});
        }
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const Pair& p, const Pair& q) { return p.place < q.place; });
  return out;
}

}  // namespace tamberlow::recall_daemon
