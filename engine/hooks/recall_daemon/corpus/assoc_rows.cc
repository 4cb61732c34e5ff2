#include "engine/hooks/recall_daemon/corpus/assoc_rows.h"

#include <algorithm>
#include <functional>
#include <tuple>

namespace tamberlow::recall_daemon {

namespace {

// The rows two ids' runs share, and the first of them.
struct SharedRows {
  std::uint32_t rows = 0;
  std::uint32_t first = 0;
};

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

// The pairs of the ids asked as they are counted: each once, its count
// summed, its place the earliest seen.
class AssocRows::Tally {
 public:
  Tally(std::vector<std::uint32_t> xs, const std::deque<std::string>& ids)
      : xs_(std::move(xs)), ids_(ids), at_(2 * xs_.size(), std::vector<std::uint32_t>(ids.size(), 0)) {}

  const std::vector<std::uint32_t>& xs() const { return xs_; }
  // The place of `y` among the ids asked; their count when it is none.
  std::size_t rank(std::uint32_t y) const {
    return static_cast<std::size_t>(std::find(xs_.begin(), xs_.end(), y) - xs_.begin());
  }
  // Counts `n` for the pair (a, b) of the t-th id asked and `y`: the pair
  // (x, y) when `y_second`, else (y, x). A pair of two ids asked is counted
  // under the one asked first, so it is counted once.
  void count(std::size_t t, bool y_second, std::uint32_t y, long long n, const FirstPlace& place) {
    std::uint32_t& k = at_[2 * t + (y_second ? 0 : 1)][y];
    if (k == 0) {
      const std::uint32_t x = xs_[t];
      out_.push_back({y_second ? x : y, y_second ? y : x, 0, place});
      k = static_cast<std::uint32_t>(out_.size());
    }
    Counted& p = out_[k - 1];
    p.n += n;
    if (std::tie(place.at, place.i, place.j) < std::tie(p.place.at, p.place.i, p.place.j)) p.place = place;
  }
  // A pair of `x` with `y` in a row of ascending ids (a set's, or one
  // beside it): the lesser text first.
  void count_by_text(std::size_t t, std::uint32_t y, long long n, std::uint64_t at) {
    count(t, ids_[xs_[t]] < ids_[y], y, n, FirstPlace{at, true, 0, 0});
  }
  std::vector<Pair> take() {
    std::sort(out_.begin(), out_.end(), [&](const Counted& p, const Counted& q) {
      if (p.place.at != q.place.at) return p.place.at < q.place.at;
      if (p.place.by_text && q.place.by_text) return std::tie(ids_[p.a], ids_[p.b]) < std::tie(ids_[q.a], ids_[q.b]);
      return std::tie(p.place.i, p.place.j) < std::tie(q.place.i, q.place.j);
    });
    std::vector<Pair> pairs;
    pairs.reserve(out_.size());
    for (std::size_t k = 0; k < out_.size(); ++k) pairs.push_back({{k}, out_[k].a, out_[k].b, out_[k].n});
    return pairs;
  }

 private:
  std::vector<std::uint32_t> xs_;
  const std::deque<std::string>& ids_;
  // at_[2t][y]: 1 + the place in out_ of (xs_[t], y); at_[2t + 1][y] that
  // of (y, xs_[t]); 0 while there is none.
  std::vector<std::vector<std::uint32_t>> at_;
  std::vector<Counted> out_;
};

// What the walk of the records adds, held by id.
class AssocRows::Adder : public entry_vault::AssocWalk::Sink {
 public:
  explicit Adder(AssocRows& rows) : r_(rows) {}

  void row(const std::vector<std::string>& ids, bool ascending, std::uint64_t at) override {
    if (ascending) {
      const auto c = static_cast<std::uint32_t>(r_.asc_at_.size());
      r_.asc_at_.push_back(at);
      for (const std::string& id : ids) {
        std::vector<Run>& runs = r_.runs_[r_.intern(id)];
        if (!runs.empty() && runs.back().end == c) {
          ++runs.back().end;
        } else {
          const std::uint32_t before = runs.empty() ? 0 : runs.back().before + runs.back().end - runs.back().start;
          runs.push_back({c, c + 1, before});
        }
      }
      return;
    }
    const auto k = static_cast<std::uint32_t>(r_.other_rows_.size());
    OtherRow& row = r_.other_rows_.emplace_back();
    row.at = at;
    row.ids.reserve(ids.size());
    for (const std::string& id : ids) {
      const std::uint32_t y = r_.intern(id);
      row.ids.push_back(y);
      std::vector<std::uint32_t>& of = r_.other_rows_of_[y];
      if (of.empty() || of.back() != k) of.push_back(k);
    }
  }
  void pair(const entry_vault::AssocCount& c, const FirstPlace& place) override {
    const auto k = static_cast<std::uint32_t>(r_.counted_.size());
    const std::uint32_t a = r_.intern(c.a), b = r_.intern(c.b);
    r_.counted_.push_back({a, b, c.n, place});
    r_.counted_of_[a].push_back(k);
    r_.counted_of_[b].push_back(k);
  }
  void set(const entry_vault::AssocWalk::IdSet& set, std::uint64_t at, long long n) override {
    IdSet& s = r_.sets_[r_.set_number(set)];
    if (s.n == 0 || at < s.at) s.at = at;
    s.n += n;
  }
  void partner(const std::string& id, const entry_vault::AssocWalk::IdSet& set, std::uint64_t at,
               long long n) override {
    const std::uint32_t k = r_.set_number(set);
    const std::uint32_t e = r_.intern(id);
    IdSet& s = r_.sets_[k];
    auto [it, fresh] = s.partner_at.try_emplace(e, static_cast<std::uint32_t>(s.partners.size()));
    if (fresh) {
      s.partners.push_back({e, at, 0});
      r_.partner_of_[e].emplace_back(k, it->second);
    }
    Partner& p = s.partners[it->second];
    p.at = std::min(p.at, at);
    p.n += n;
  }

 private:
  AssocRows& r_;
};

AssocRows::AssocRows(const AssocRows& other)
    : walk_(other.walk_),
      records_(other.records_),
      ids_(other.ids_),
      asc_at_(other.asc_at_),
      other_rows_(other.other_rows_),
      counted_(other.counted_),
      sets_(other.sets_),
      set_of_(other.set_of_),
      sets_by_hash_(other.sets_by_hash_),
      runs_(other.runs_),
      other_rows_of_(other.other_rows_of_),
      counted_of_(other.counted_of_),
      sets_of_(other.sets_of_),
      partner_of_(other.partner_of_) {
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
  sets_of_.emplace_back();
  partner_of_.emplace_back();
  return k;
}

std::uint32_t AssocRows::set_number(const entry_vault::AssocWalk::IdSet& set) {
  if (const std::uint32_t* known = set_of_.find(set)) return *known;
  // Declared again with the same ids (a part: of the same list, leaving the
  // same out): the same set.
  std::optional<std::uint32_t> of;
  std::uint64_t hash = set->size();
  if (set->of) {
    of = set_number(set->of);
    hash = hash * 1000003u ^ *of;
    for (const std::uint32_t at : set->left_out) hash = hash * 1000003u ^ at;
  } else {
    for (const std::string& id : set->ids) hash = hash * 1000003u ^ std::hash<std::string>()(id);
  }
  std::vector<std::uint32_t>& same_hash = sets_by_hash_[hash];
  for (const std::uint32_t k : same_hash) {
    const IdSet& known = sets_[k];
    const bool same = of ? known.part && known.of == *of && known.left_out == set->left_out
                         : !known.part && known.texts->ids == set->ids;
    if (same) return set_of_.put(set, k);
  }
  const auto k = static_cast<std::uint32_t>(sets_.size());
  IdSet& s = sets_.emplace_back();
  s.texts = set;
  if (of) {
    s.part = true;
    s.of = *of;
    s.left_out = set->left_out;
    sets_[*of].parts.push_back(k);
  } else {
    s.ids.reserve(set->ids.size());
    for (const std::string& id : set->ids) {
      const std::uint32_t y = intern(id);
      s.ids.push_back(y);
      sets_of_[y].push_back(k);
    }
  }
  same_hash.push_back(k);
  return set_of_.put(set, k);
}

// Calls fn(place, n, at) for each place of a list of `list_size` ids that
// the shares hold: n the sum of the shares that do not leave it out, `at`
// the first of them. Costs the list's length and the places the shares
// leave out (and, for a place left out, the shares up to the first that
// holds it), not a list's length per share.
template <typename Fn>
void AssocRows::each_shared(std::size_t list_size, std::vector<Share> shares, Fn&& fn) {
  if (shares.empty()) return;
  std::stable_sort(shares.begin(), shares.end(), [](const Share& a, const Share& b) { return a.at < b.at; });
  long long total = 0;
  std::unordered_map<std::uint32_t, long long> left;
  for (const Share& s : shares) {
    total += s.n;
    for (const std::uint32_t at : *s.left_out) left[at] += s.n;
  }
  // The places the first share leaves out are first held by a later one.
  std::unordered_map<std::uint32_t, std::uint64_t> later;
  std::vector<std::uint32_t> pending = *shares[0].left_out;
  for (std::size_t k = 1; k < shares.size() && !pending.empty(); ++k) {
    std::erase_if(pending, [&](std::uint32_t at) {
      if (std::binary_search(shares[k].left_out->begin(), shares[k].left_out->end(), at)) return false;
      later.emplace(at, shares[k].at);
      return true;
    });
  }
  for (std::uint32_t at = 0; at < list_size; ++at) {
    auto l = left.find(at);
    const long long n = total - (l == left.end() ? 0 : l->second);
    if (n <= 0) continue;
    auto first = later.find(at);
    fn(at, n, first == later.end() ? shares[0].at : first->second);
  }
}

void AssocRows::add(const std::vector<entry_vault::AssocRecord>& records) {
  for (const entry_vault::AssocRecord& r : records) add(r);
}

void AssocRows::add(const entry_vault::AssocRecord& record) {
  Adder adder(*this);
  if (record.kind != entry_vault::AssocRecord::Kind::kSet) ++records_;
  walk_.walk(record, adder);
}

std::vector<AssocRows::Pair> AssocRows::pairs_of(std::span<const std::string_view> ids) const {
  std::vector<std::uint32_t> xs;  // the ids asked that the records hold, each once
  for (std::string_view id : ids) {
    const std::optional<std::uint32_t> k = number(id);
    if (k && std::find(xs.begin(), xs.end(), *k) == xs.end()) xs.push_back(*k);
  }
  if (xs.empty()) return {};
  Tally tally(std::move(xs), ids_);

  for (std::size_t t = 0; t < tally.xs().size(); ++t) {
    const std::uint32_t x = tally.xs()[t];
    // Counts records: each pair of x, under the id asked first.
    for (const std::uint32_t k : counted_of_[x]) {
      const Counted& c = counted_[k];
      const std::uint32_t y = c.a == x ? c.b : c.a;
      if (tally.rank(y) < t) continue;
      tally.count(t, c.a == x, y, c.n, c.place);
    }
    // The lists x is in: every other id of the list, and every partner;
    // and the parts of the list that hold x, each with its ids and
    // partners.
    for (const std::uint32_t k : sets_of_[x]) {
      const IdSet& s = sets_[k];
      if (s.n > 0) {
        for (const std::uint32_t y : s.ids) {
          if (y != x && tally.rank(y) >= t) tally.count_by_text(t, y, s.n, s.at);
        }
      }
      for (const Partner& p : s.partners) {
        if (tally.rank(p.id) >= t) tally.count_by_text(t, p.id, p.n, p.at);
      }
      const auto place = static_cast<std::uint32_t>(std::lower_bound(s.ids.begin(), s.ids.end(), x, [&](std::uint32_t a, std::uint32_t b) {
                                                      return ids_[a] < ids_[b];
                                                    }) -
                                                    s.ids.begin());
      std::vector<Share> shares;
      for (const std::uint32_t d : s.parts) {
        const IdSet& part = sets_[d];
        if (std::binary_search(part.left_out.begin(), part.left_out.end(), place)) continue;
        if (part.n > 0) shares.push_back({&part.left_out, part.n, part.at});
        for (const Partner& p : part.partners) {
          if (tally.rank(p.id) >= t) tally.count_by_text(t, p.id, p.n, p.at);
        }
      }
      each_shared(s.ids.size(), std::move(shares), [&](std::uint32_t at, long long n, std::uint64_t first) {
        const std::uint32_t y = s.ids[at];
        if (y != x && tally.rank(y) >= t) tally.count_by_text(t, y, n, first);
      });
    }
    // The sets x is a partner of: every id of the set; of the parts of one
    // list, together.
    std::unordered_map<std::uint32_t, std::vector<Share>> by_list;
    for (const auto& [k, at] : partner_of_[x]) {
      const IdSet& s = sets_[k];
      const Partner& p = s.partners[at];
      if (s.part) {
        by_list[s.of].push_back({&s.left_out, p.n, p.at});
        continue;
      }
      for (const std::uint32_t y : s.ids) {
        if (tally.rank(y) >= t) tally.count_by_text(t, y, p.n, p.at);
      }
    }
    for (auto& [k, shares] : by_list) {
      const std::vector<std::uint32_t>& list = sets_[k].ids;
      each_shared(list.size(), std::move(shares), [&](std::uint32_t at, long long n, std::uint64_t first) {
        if (tally.rank(list[at]) >= t) tally.count_by_text(t, list[at], n, first);
      });
    }
    // Ascending rows: x and y share rows by their runs, and stand in the
    // order of their texts in each.
    const std::vector<Run>& runs = runs_[x];
    if (runs.empty()) continue;
    for (std::uint32_t y = 0; y < ids_.size(); ++y) {
      if (y == x || runs_[y].empty() || tally.rank(y) < t) continue;
      const SharedRows shared = shared_rows(runs, runs_[y]);
      if (shared.rows != 0) tally.count_by_text(t, y, shared.rows, asc_at_[shared.first]);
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
    const std::vector<std::uint32_t>& row = other_rows_[r].ids;
    const std::uint64_t at = other_rows_[r].at;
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
          tally.count(t, true, y, xs_seen, FirstPlace{at, false, first_x, j});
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
          tally.count(t, false, y, xs_after, FirstPlace{at, false, i, next_x});
        }
      }
    }
  }
  return tally.take();
}

}  // namespace tamberlow::recall_daemon
