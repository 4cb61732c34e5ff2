// Fast hybrid ranking: long candidate lists are scored column by column from
// the facts worked out when their entries were loaded, with the same
// arithmetic, in the same order, as the scoring library's per-entry score.
#include "engine/hooks/recall_daemon/corpus/corpus.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

namespace tamberlow::recall_daemon {

namespace {

// Sorting with NaN is undefined; a NaN score ranks below every other.
double sortable(double score) { return std::isnan(score) ? -std::numeric_limits<double>::infinity() : score; }
// A similarity that is not a number counts as none.
double semantic_value(const double* v) { return v == nullptr || std::isnan(*v) ? 0.0 : *v; }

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

}  // namespace

scoring::RankedEntries Corpus::_rank_fast(const LoadedEntries& list, const SimilarityMap& sem, const OptNow& now,
                                          std::size_t keep, std::vector<std::size_t>* positions) {
  const std::size_t n = list.size();
  if (n < RANK_FAST_MIN) {
    scoring::RankedEntries ranked = per_entry_route(list.entries, sem, now, keep);
    if (positions != nullptr) {
      std::unordered_map<const Json*, std::size_t> at;
      for (std::size_t i = 0; i < n; ++i) at.emplace(list.entries[i].get(), i);
      positions->clear();
      for (const scoring::RankedEntry& p : ranked) positions->push_back(at[p.entry]);
    }
    return ranked;
  }

  if (now && !now->aware) throw std::invalid_argument("recency needs a reference time with a zone");
  const double now_ep = now ? now->unix_seconds() : scoring::_now_dt().unix_seconds();
  const scoring::Weights& w = scoring::WEIGHTS;
  const double half_life = std::max(scoring::RECENCY_HALFLIFE_DAYS, 0.000001);

  std::vector<double> scores(n);
  for (std::size_t i = 0; i < n; ++i) {
    const EntryFacts& f = *list.facts[i];
    if (!f.salience_error.empty()) throw std::invalid_argument(f.salience_error);
    double s = 0.0;
    if (std::optional<const double*> at = sem.at_entry(list.entries, i)) {
      s = semantic_value(*at);
    } else if (f.has_id) {
      s = semantic_value(sem.find(f.id));
    }
    double recency = 0.0;
    if (!std::isnan(f.epoch)) {
      double age = (now_ep - f.epoch) / base::kSecondsPerDay;
      if (!(age > 0.0)) age = 0.0;
      recency = std::pow(0.5, age / half_life);
    }
    const double pin = f.pinned ? scoring::PINNED_BOOST : 0.0;
    scores[i] = sortable(w.semantic * s + w.recency * recency + w.salience * f.salience + w.type_prior * f.prior + pin);
  }
  scoring::RankedEntries out;
  std::vector<std::size_t> order = order_by_score(scores, keep);
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back({list.entries[i].get(), scores[i]});
  if (positions != nullptr) *positions = std::move(order);
  return out;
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
