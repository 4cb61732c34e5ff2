// Fast hybrid ranking: long candidate lists are scored column by column from
// the facts worked out when their entries were loaded, with the same
// arithmetic, in the same order, as the scoring library's per-entry score.
#include "engine/hooks/recall_daemon/corpus/corpus.h"
#include "engine/hooks/recall_daemon/corpus/corpus_limits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <queue>
#include <stdexcept>
#include <unordered_map>

namespace tamberlow::recall_daemon {

namespace {

// Sorting with NaN is undefined; a NaN score ranks below every other.
double sortable(double score) { return std::isnan(score) ? -std::numeric_limits<double>::infinity() : score; }
// A similarity that is not a number counts as none.
double semantic_value(const double* v) { return v == nullptr || std::isnan(*v) ? 0.0 : *v; }

// Throws the error of a bad salience. Out of line: a throw inside the
// rank loop's per-entry similarity kept that from being inlined.
[[noreturn, gnu::cold, gnu::noinline]] void fail_on_salience(const Json& entry) {
  throw std::invalid_argument(salience_error(entry));
}

// Best first, equal scores in input order; only the first `keep` are sorted.
std::vector<std::size_t> order_by_score(const std::vector<double>& scores, std::size_t keep) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0);
  auto better = [&](std::size_t a, std::size_t b) {
    return scores[a] != scores[b] ? scores[a] > scores[b] : a < b;
  };
  if (keep < order.size()) {
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), better);
    order.resize(keep);
  } else {
    std::sort(order.begin(), order.end(), better);
  }
  return order;
}

scoring::RankedEntries per_entry_route(std::span<const Entry> entries, const SimilarityMap& sem, const OptNow& now,
                                       std::size_t keep) {
  std::vector<const Json*> ptrs;
  ptrs.reserve(entries.size());
  for (const Entry& e : entries) ptrs.push_back(e.get());
  scoring::SemanticById by_id = sem.to_semantic_by_id();
  for (auto& entry : by_id) entry.second = semantic_value(&entry.second);
  scoring::RankedEntries ranked = scoring::rank_entries(std::span<const Json* const>(ptrs), by_id, now);
  if (keep < ranked.size()) ranked.resize(keep);
  return ranked;
}

// The entries of a list a ranking takes: those at the list positions
// `among` (ascending), or when it is null the whole list, or its unpinned
// entries only.
struct Among {
  const std::vector<std::size_t>* positions = nullptr;
  bool unpinned_only = false;
};

// The list positions of the unpinned entries of `list`.
std::vector<std::size_t> unpinned_positions(const LoadedEntries& list) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list.facts[i]->pinned) out.push_back(i);
  }
  return out;
}

// Corpus::_rank_fast over the entries `among` takes.
scoring::RankedEntries rank_list(const LoadedEntries& list, const Among& among, const SimilarityMap& sem,
                                 const OptNow& now, std::size_t keep, std::vector<std::size_t>* positions) {
  // Every entry is scored when all are kept: over the unpinned ones, that
  // is over their positions. Otherwise the pinned ones are passed over
  // where they stand, without a list of the others' positions (a prompt
  // ranks its pool so, past every pinned memory).
  if (among.unpinned_only && keep >= list.size()) {
    const std::vector<std::size_t> unpinned = unpinned_positions(list);
    return rank_list(list, Among{&unpinned, false}, sem, now, keep, positions);
  }
  const std::vector<std::size_t>* given = among.positions;
  // The k-th entry ranked is the one at list position at(k); passed_over(f)
  // says that the entry of facts `f` is not ranked at all.
  const std::size_t n = given != nullptr ? given->size() : list.size();
  auto at = [&](std::size_t k) { return given != nullptr ? (*given)[k] : k; };
  const bool unpinned_only = among.unpinned_only;
  auto passed_over = [&](const EntryFacts& f) { return unpinned_only && f.pinned; };
  // A few positions of a long list take the arrays too: the per-entry
  // route would turn the similarities of the whole list into a map.
  if (given == nullptr && !among.unpinned_only && n < RANK_FAST_MIN) {
    scoring::RankedEntries ranked = per_entry_route(list.entries, sem, now, keep);
    if (positions != nullptr) {
      std::unordered_map<const Json*, std::size_t> pos;
      for (std::size_t i = 0; i < n; ++i) pos.emplace(list.entries[i].get(), i);
      positions->clear();
      for (const scoring::RankedEntry& p : ranked) positions->push_back(pos[p.entry]);
    }
    return ranked;
  }

  if (now && !now->aware) throw std::invalid_argument("recency needs a reference time with a zone");
  const double now_ep = now ? now->unix_seconds() : scoring::_now_dt().unix_seconds();
  const scoring::Weights& w = scoring::WEIGHTS;
  const double half_life = std::max(scoring::RECENCY_HALFLIFE_DAYS, 0.000001);

  // The hybrid score, summed in the scoring library's order. A recency is
  // at most 1, and the sum only rises or falls with it (sums and products
  // by positive weights round monotonically): the score with recency 1
  // bounds the entry's own.
  auto score_with = [&](const EntryFacts& f, double sim, double recency) {
    const double pin = f.pinned ? scoring::PINNED_BOOST : 0.0;
    return sortable(w.semantic * sim + w.recency * recency + w.salience * f.salience + w.type_prior * f.prior + pin);
  };
  auto recency_of = [&](const EntryFacts& f) {
    if (std::isnan(f.epoch)) return 0.0;
    double age = (now_ep - f.epoch) / base::kSecondsPerDay;
    if (!(age > 0.0)) age = 0.0;
    return std::pow(0.5, age / half_life);
  };
  // Inlined: called once per entry of the list.
  auto sim_of = [&](const EntryFacts& f, std::size_t i) __attribute__((always_inline)) {
    if (f.salience_bad) [[unlikely]]
      fail_on_salience(*list.entries[i]);
    if (std::optional<const double*> at = sem.at_entry(list.entries, i)) return semantic_value(*at);
    return f.has_id ? semantic_value(sem.find(f.id)) : 0.0;
  };

  std::vector<std::size_t> order;    // ranked indexes k (list position at(k)), best first
  std::vector<double> order_scores;  // their scores
  if (keep >= n) {
    std::vector<double> scores(n);
    for (std::size_t i = 0; i < n; ++i) {
      const EntryFacts& f = *list.facts[at(i)];
      scores[i] = score_with(f, sim_of(f, at(i)), recency_of(f));
    }
    order = order_by_score(scores, keep);
    for (std::size_t i : order) order_scores.push_back(scores[i]);
  } else {
    // Only the best `keep` are wanted. One pass bounds every score and
    // keeps the `keep` best bounds; their exact scores give a floor that
    // the keep-th best score stands on. Only entries whose bound reaches
    // the floor can be among the best: theirs are the only scores worked
    // out (with their power of a half) and ordered.
    std::vector<double> sims(n), bound(n);
    using Bound = std::pair<double, std::size_t>;
    std::priority_queue<Bound, std::vector<Bound>, std::greater<>> best;  // the lowest on top
    for (std::size_t i = 0; i < n; ++i) {
      const EntryFacts& f = *list.facts[at(i)];
      if (passed_over(f)) {
        bound[i] = -std::numeric_limits<double>::infinity();
        continue;
      }
      sims[i] = sim_of(f, at(i));
      bound[i] = score_with(f, sims[i], std::isnan(f.epoch) ? 0.0 : 1.0);
      if (keep == 0) continue;
      if (best.size() < keep) {
        best.emplace(bound[i], i);
      } else if (bound[i] > best.top().first) {
        best.pop();
        best.emplace(bound[i], i);
      }
    }
    double floor = std::numeric_limits<double>::infinity();
    for (; !best.empty(); best.pop()) {
      const std::size_t i = best.top().second;
      const EntryFacts& f = *list.facts[at(i)];
      floor = std::min(floor, score_with(f, sims[i], recency_of(f)));
    }
    std::vector<std::size_t> reach;
    for (std::size_t i = 0; i < n; ++i) {
      // A passed-over entry's bound, minus infinity, reaches only a floor
      // of minus infinity: its facts tell then.
      if (bound[i] >= floor && !passed_over(*list.facts[at(i)])) reach.push_back(i);
    }
    std::vector<double> reach_scores(reach.size());
    for (std::size_t k = 0; k < reach.size(); ++k) {
      const EntryFacts& f = *list.facts[at(reach[k])];
      reach_scores[k] = score_with(f, sims[reach[k]], recency_of(f));
    }
    // Equal scores keep list order, which is the order of `reach`.
    for (std::size_t k : order_by_score(reach_scores, keep)) {
      order.push_back(reach[k]);
      order_scores.push_back(reach_scores[k]);
    }
  }
  scoring::RankedEntries out;
  out.reserve(order.size());
  for (std::size_t& k : order) k = at(k);
  for (std::size_t k = 0; k < order.size(); ++k) out.push_back({list.entries[order[k]].get(), order_scores[k]});
  if (positions != nullptr) *positions = std::move(order);
  return out;
}

}  // namespace

scoring::RankedEntries Corpus::_rank_fast(const LoadedEntries& list, const SimilarityMap& sem, const OptNow& now,
                                          std::size_t keep, std::vector<std::size_t>* positions) {
  return rank_list(list, Among{}, sem, now, keep, positions);
}

scoring::RankedEntries Corpus::_rank_fast_among(const LoadedEntries& list, const std::vector<std::size_t>& among,
                                                const SimilarityMap& sem, const OptNow& now, std::size_t keep,
                                                std::vector<std::size_t>* positions) {
  return rank_list(list, Among{&among, false}, sem, now, keep, positions);
}

scoring::RankedEntries Corpus::_rank_fast_unpinned(const LoadedEntries& list, const SimilarityMap& sem,
                                                   const OptNow& now, std::size_t keep,
                                                   std::vector<std::size_t>* positions) {
  return rank_list(list, Among{nullptr, true}, sem, now, keep, positions);
}

scoring::RankedEntries Corpus::_rank_fast(std::span<const Entry> entries, const SimilarityMap& sem, const OptNow& now,
                                          std::size_t keep) {
  if (entries.size() < RANK_FAST_MIN) return per_entry_route(entries, sem, now, keep);
  auto facts = std::make_shared<std::vector<EntryFacts>>();
  facts->reserve(entries.size());
  LoadedEntries list;
  list.entries.assign(entries.begin(), entries.end());
  for (const Entry& e : entries) facts->push_back(facts_of(*e));
  for (const EntryFacts& f : *facts) list.facts.push_back(&f);
  list.from.assign(entries.size(), nullptr);
  list.keep.push_back(facts);
  return _rank_fast(list, sem, now, keep);
}

}  // namespace tamberlow::recall_daemon
