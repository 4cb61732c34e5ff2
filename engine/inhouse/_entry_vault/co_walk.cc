// The co-use records as what each adds, placed in the order its pairs first
// appear, and the full count of a file's pairs built on that.
#include "engine/inhouse/_entry_vault/entry_ids.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/id_sets.h"

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>

namespace tamberlow::entry_vault {

namespace {

// The test is strict: a repeated id makes it false as well as a step down, so a row a, b, b has
// its pairs placed by position, not by text.
bool ascending_ids(const std::vector<std::string>& ids) {
  return std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end();
}

// The ids of a set row besides those of its set: ascending, each once.
std::vector<std::string> own_ids(const std::vector<std::string>& row, const DeclaredSet& set) {
  std::vector<std::string> own = internal::as_id_set(row);
  std::erase_if(own, [&](const std::string& id) { return set.holds(id); });
  return own;
}

}  // namespace

// Finds the id's index in the full list, which is the number `left_out` stores. With the list a,
// b, c, d and `left_out` {1}, "b" is found at 1 and refused, while "c" at 2 is held.
bool DeclaredSet::holds(std::string_view id) const {
  const std::vector<std::string>& all = drawn_from();
  const auto it = std::lower_bound(all.begin(), all.end(), id);
  if (it == all.end() || *it != id) return false;
  return !std::binary_search(left_out.begin(), left_out.end(), static_cast<std::uint32_t>(it - all.begin()));
}

std::vector<std::string> DeclaredSet::list() const {
  std::vector<std::string> out;
  out.reserve(size());
  each([&](const std::string& id) { out.push_back(id); });
  return out;
}

AssocWalk::IdSet AssocWalk::set_named(const std::string& key) const {
  auto it = sets_.find(key);
  return it == sets_.end() ? nullptr : it->second;
}

// The first plain record after a fold starts past every place the fold used. If the fold began at
// 0 and reached place 4, `fold_end_` is 5 and this record gets 5.
std::uint64_t AssocWalk::place_of_next() {
  if (in_fold_) {
    next_ = std::max(next_, fold_end_);
    in_fold_ = false;
  }
  return next_++;
}

// Consecutive fold records share one base, so their places may interleave and come in any order.
// With base 3, a stored place 2 becomes 5 and moves `fold_end_` to at least 6; `next_` stays put
// until place_of_next ends the fold.
std::uint64_t AssocWalk::fold_place(std::uint64_t at) {
  if (!in_fold_) {
    in_fold_ = true;
    fold_base_ = fold_end_ = next_;
  }
  fold_end_ = std::max(fold_end_, fold_base_ + at + 1);
  return fold_base_ + at;
}

// Records must come in file order, since a set name resolves to its latest declaration so far. A
// declaration sends nothing to the sink and takes no place, so one standing among fold records
// does not end the fold.
void AssocWalk::walk(const AssocRecord& r, Sink& sink) {
  using Kind = AssocRecord::Kind;
  switch (r.kind) {
    case Kind::kSet: {
      auto set = std::make_shared<DeclaredSet>();
      set->key = r.set;
      if (r.of.empty()) {
        // The entries first: a list of a million ids of none costs no sort.
        set->ids = r.row;
        if (!entries_log_.empty()) internal::keep_entries(entries_log_, set->ids);
        set->ids = internal::as_id_set(std::move(set->ids));
      } else {
        // A part of a list declared above it; of anything else it is no
        // declaration.
        set->of = set_named(r.of);
        // Returning here also leaves any earlier declaration under `r.set` in force.
        if (!set->of || set->of->of) return;
        set->left_out = internal::left_out_places(set->of->ids, r.but);
      }
      // Only the map's pointer is replaced: parts already drawn from the old list keep it alive
      // through `of`.
      sets_[r.set] = std::move(set);
      return;
    }
    case Kind::kSetFold: {
      const IdSet set = set_named(r.set);
      if (!set) return;  // only a damaged file names a set it never declared
      if (r.set_n > 0) sink.set(set, fold_place(r.set_at), r.set_n);
      for (const SetPartner& p : r.with) {
        // A partner inside the set would be paired with itself, and the sink is promised an id
        // outside it.
        if (!set->holds(p.id)) sink.partner(p.id, set, fold_place(p.at), p.n);
      }
      return;
    }
    case Kind::kSetRow: {
      // The place is taken before the set is looked up, so a row of an undeclared set still moves
      // later records on by one.
      const std::uint64_t at = place_of_next();
      const IdSet set = set_named(r.set);
      if (!set) {
        // Read as an older build reads it: a row of its own ids.
        if (r.row.size() >= 2) sink.row(r.row, ascending_ids(r.row), at);
        return;
      }
      const std::vector<std::string> own = own_ids(r.row, *set);
      // These three steps cover each pair of the combined row once. For the set a, b and own ids
      // c, d they give ab, then ac, bc, ad, bd, then cd: six pairs, as 4*3/2 asks.
      sink.set(set, at, 1);
      for (const std::string& id : own) sink.partner(id, set, at, 1);
      if (own.size() >= 2) sink.row(own, true, at);
      return;
    }
    case Kind::kRow:
      // First places are used only when there is one for every pair; otherwise the pairs are
      // placed as a record without them.
      if (!r.first.empty() && r.first.size() == r.counted.size()) {
        for (std::size_t k = 0; k < r.counted.size(); ++k) {
          const FoldPlace& f = r.first[k];
          const bool by_text = f.i < 0;
          sink.pair(r.counted[k], Place{fold_place(f.at), by_text, by_text ? 0 : static_cast<std::uint64_t>(f.i),
                                        by_text ? 0 : static_cast<std::uint64_t>(f.j)});
        }
        return;
      }
      if (r.row.size() >= 2) sink.row(r.row, ascending_ids(r.row), place_of_next());
      if (!r.counted.empty()) {
        const std::uint64_t at = place_of_next();
        // The pairs share one place, and the index `k` keeps them in their listed order.
        for (std::size_t k = 0; k < r.counted.size(); ++k) sink.pair(r.counted[k], Place{at, false, k, 0});
      }
      return;
  }
}

namespace {

// Every pair counted one by one: the reference every reader of a few ids
// must agree with.
class FullCount : public AssocWalk::Sink {
 public:
  void row(const std::vector<std::string>& ids, bool ascending, std::uint64_t at) override {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      for (std::size_t j = i + 1; j < ids.size(); ++j) {
        // A repeated id is not paired with itself, yet both its places count: a, b, a gives (a, b)
        // and (b, a), which are separate keys.
        if (ids[i] != ids[j]) add(ids[i], ids[j], 1, {at, ascending, ascending ? 0 : i, ascending ? 0 : j});
      }
    }
  }
  void pair(const AssocCount& c, const AssocWalk::Place& place) override { add(c.a, c.b, c.n, place); }
  void set(const AssocWalk::IdSet& set, std::uint64_t at, long long n) override {
    const std::vector<std::string> ids = set->list();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      for (std::size_t j = i + 1; j < ids.size(); ++j) add(ids[i], ids[j], n, {at, true, 0, 0});
    }
  }
  void partner(const std::string& id, const AssocWalk::IdSet& set, std::uint64_t at, long long n) override {
    // Ordering the two ids makes the key match the one `set` and ascending rows use, so the counts
    // add up in one pair.
    set->each([&](const std::string& other) { add(std::min(id, other), std::max(id, other), n, {at, true, 0, 0}); });
  }

  // Sorts pointers into `pairs_`, which does not change meanwhile, by record place, then by text
  // or by positions within the record.
  std::vector<AssocCount> counts() const {
    std::vector<const Counted*> order;
    order.reserve(pairs_.size());
    for (const auto& [key, c] : pairs_) order.push_back(&c);
    std::sort(order.begin(), order.end(), [](const Counted* p, const Counted* q) {
      if (p->place.at != q->place.at) return p->place.at < q->place.at;
      if (p->place.by_text && q->place.by_text) return std::tie(p->a, p->b) < std::tie(q->a, q->b);
      return std::tie(p->place.i, p->place.j) < std::tie(q->place.i, q->place.j);
    });
    std::vector<AssocCount> out;
    out.reserve(order.size());
    for (const Counted* c : order) out.push_back({c->a, c->b, c->n});
    return out;
  }

 private:
  struct Counted {
    std::string a, b;
    long long n = 0;
    AssocWalk::Place place;
  };
  void add(const std::string& a, const std::string& b, long long n, const AssocWalk::Place& place) {
    auto [it, fresh] = pairs_.try_emplace({a, b});
    Counted& c = it->second;
    if (fresh) {
      c.a = a;
      c.b = b;
      c.place = place;
    } else if (std::tie(place.at, place.i, place.j) < std::tie(c.place.at, c.place.i, c.place.j)) {
      c.place = place;
    }
    c.n += n;
  }
  std::map<std::pair<std::string, std::string>, Counted> pairs_;
};

}  // namespace

// One walk serves all the records, because sets and places carry over from each to the next.
// load_assoc passes no log here, as its records were filtered when parsed.
std::vector<AssocCount> count_assoc(const std::vector<AssocRecord>& records, const std::string& entries_log) {
  AssocWalk walk(entries_log);
  FullCount count;
  for (const AssocRecord& r : records) walk.walk(r, count);
  return count.counts();
}

}  // namespace tamberlow::entry_vault
