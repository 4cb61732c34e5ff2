// Candidate generation: the entries a reader sees, narrowed to a time window
// the query names, scored by embedding similarity raised by graph, file and
// co-use evidence, ranked by the hybrid score, reranked unless the leader
// is clear, and spread over their sources.
#include "engine/hooks/_model_runtime/call_bounds.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/corpus/model_access.h"
#include "engine/hooks/recall_daemon/retrieval/retrieval.h"

#include <algorithm>
#include <cmath>

namespace tamberlow::recall_daemon {

namespace {

// List positions of the entries anchored to a file whose name the query
// mentions. Only the lower-cased file name counts, never the folder part.
std::vector<std::size_t> file_matches(const LoadedEntries& entries, const std::string& query) {
  std::vector<std::size_t> out;
  std::vector<std::string> refs = scoring::extract_file_refs(query);
  if (refs.empty()) return out;
  std::unordered_set<std::string> names;
  for (const std::string& ref : refs) names.insert(file_name_lower(ref));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntryFacts& f = *entries.facts[i];
    if (!f.has_id) continue;
    if (std::any_of(f.file_names.begin(), f.file_names.end(), [&](const std::string& n) { return names.contains(n); })) {
      out.push_back(i);
    }
  }
  return out;
}

// Keeps the entries stamped inside the window, and the pinned ones, when at
// least one entry lies inside; otherwise every entry stays.
void restrict_to_window(LoadedEntries& entries, const scoring::TimeWindow& window) {
  const auto& [lo, hi] = window;
  std::vector<std::size_t> keep;
  bool any_inside = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntryFacts& f = *entries.facts[i];
    const bool inside = !f.stamp.empty() && lo <= f.stamp && f.stamp <= hi;
    any_inside = any_inside || inside;
    if (inside || f.pinned) keep.push_back(i);
  }
  if (any_inside) entries = entries.subset(keep);
}

double raised(double v, double bonus) { return std::min(BOOSTED_SIM_CAP, v + bonus); }

void raise(SimilarityMap& sem, const LoadedEntries& entries, std::string_view id, double bonus) {
  if (std::optional<std::size_t> k = find_item_over(sem, entries, id)) {
    sem.set_value_at(*k, raised(sem.value_at(*k), bonus));
  }
}

// The item of `sem` that holds the entry at list position `i` of `entries`:
// through its list position when `sem` was built over the list, else by id.
std::optional<std::size_t> sem_item_of(const SimilarityMap& sem, const LoadedEntries& entries, std::size_t i) {
  if (std::optional<std::ptrdiff_t> k = sem.item_at_entry(entries.entries, i)) {
    return *k >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(*k)) : std::nullopt;
  }
  return sem.find_item(entries.facts[i]->id);
}

// The same for entries named by list position (each id once).
void raise_at(SimilarityMap& sem, const LoadedEntries& entries, const std::vector<std::size_t>& positions,
              double bonus) {
  std::unordered_set<std::string_view> done;
  for (std::size_t i : positions) {
    if (!done.insert(entries.facts[i]->id).second) continue;
    if (std::optional<std::size_t> item = sem_item_of(sem, entries, i)) {
      sem.set_value_at(*item, raised(sem.value_at(*item), bonus));
    }
  }
}

// The items of `sem` that anchor the co-use boost: the ASSOC_ANCHORS
// highest values, ties in the map's order, of all items but those holding
// a pinned entry of `entries` (when given). Every block shows every pinned
// memory, so a pin was used beside every memory ever shown: as an anchor
// it would raise them all, and the memories ranked beside pins would no
// longer be those ranked without them. One pass over the map, which holds
// an item per memory: nothing of its size is made for a prompt.
std::vector<std::size_t> anchor_items(const SimilarityMap& sem, const LoadedEntries* entries) {
  std::vector<std::size_t> pinned;
  if (entries != nullptr) {
    for (std::size_t i : entries->pinned_positions()) {
      if (std::optional<std::size_t> item = sem_item_of(sem, *entries, i)) pinned.push_back(*item);
    }
    std::sort(pinned.begin(), pinned.end());
  }
  std::vector<std::size_t> best;  // best first
  best.reserve(ASSOC_ANCHORS + 1);
  double last = 0.0;  // the value of best.back() once best is full
  for (std::size_t k = 0; k < sem.size(); ++k) {
    // An item comes after those taken so far: it goes before the first
    // one whose value it passes, and ties stay behind. Most items pass
    // none once three are taken; only those that do are looked up among
    // the pins.
    const double v = sem.value_at(k);
    if (best.size() == ASSOC_ANCHORS && !(v > last)) continue;
    if (std::binary_search(pinned.begin(), pinned.end(), k)) continue;
    auto at = std::find_if(best.begin(), best.end(), [&](std::size_t b) { return v > sem.value_at(b); });
    best.insert(at, k);
    if (best.size() > ASSOC_ANCHORS) best.pop_back();
    last = sem.value_at(best.back());
  }
  return best;
}

// The similarity of each pool entry (0.0 without one), by list position.
std::vector<double> pool_sims(const LoadedEntries& entries, const std::vector<std::size_t>& positions,
                              const SimilarityMap& sem) {
  std::vector<double> out;
  out.reserve(positions.size());
  for (std::size_t i : positions) {
    std::optional<const double*> at = sem.at_entry(entries.entries, i);
    const double* v = at ? *at : sem.find(entries.facts[i]->id);
    out.push_back(v == nullptr ? 0.0 : *v);
  }
  return out;
}

// Rescores the pool with the reranker's scores blended into the semantic
// value; the pool stays as it is when the answer does not fit it.
void rerank_pool(scoring::RankedEntries& pool, const Reranker& reranker, const std::string& query,
                 const std::vector<double>& sims, const OptNow& now) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(pool.size());
  for (const scoring::RankedEntry& p : pool) pairs.emplace_back(query, base::get_str(*p.entry, "text"));
  std::vector<double> scores = reranker(pairs);
  if (scores.empty() || scores.size() != pool.size()) return;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const double blended = RERANK_WEIGHT * scores[i] + SIMILARITY_WEIGHT * sims[i];
    const double score = scoring::hybrid_score(*pool[i].entry, blended, now);
    // Sorting with NaN is undefined; such a score ranks last.
    pool[i].score = std::isnan(score) ? -std::numeric_limits<double>::infinity() : score;
  }
  std::stable_sort(pool.begin(), pool.end(),
                   [](const scoring::RankedEntry& a, const scoring::RankedEntry& b) { return a.score > b.score; });
}

// The bonus of an entry `hop` + 1 hops from the query's words: the second
// hop counts half.
double hop_bonus(std::size_t hop) { return hop == 0 ? scoring::GRAPH_BONUS : scoring::GRAPH_BONUS * 0.5; }

}  // namespace

SimilarityMap word_similarities(const LoadedEntries& entries, const std::string& query) {
  const std::shared_ptr<const EntryKeys> keys = entries.keys();
  SimilarityMap sem;
  sem.begin_list(entries.entries, keys->owner);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries.facts[i]->has_id) continue;
    sem.append_view(keys->id[i], scoring::text_sim(query, base::get_str(*entries.entries[i], "text")), i);
  }
  return sem;
}

void apply_graph_bonus(SimilarityMap& sem, const LoadedEntries& entries, const RelatedIds& related) {
  for (const std::string& id : related.near) raise(sem, entries, id, hop_bonus(0));
  for (const std::string& id : related.far) raise(sem, entries, id, hop_bonus(1));
}

void apply_graph_bonus(SimilarityMap& sem, const LoadedEntries& entries, const GraphHops& hops) {
  for (std::size_t hop = 0; hop < 2; ++hop) {
    hops.each_id(hop, [&](std::string_view id) { raise(sem, entries, id, hop_bonus(hop)); });
  }
}

RelatedIds GraphHops::ids() const {
  RelatedIds out;
  each_id(0, [&](std::string_view id) { out.near.emplace(id); });
  each_id(1, [&](std::string_view id) { out.far.emplace(id); });
  return out;
}

GraphHops Retrieval::graph_hops(const std::string& root, const std::string& reader_ref, const std::string& query) {
  GraphHops out;
  out.graph = corpus_._load_graph_cached(root, reader_ref);
  if (out.graph->records == 0 || query.empty()) return out;
  std::vector<std::uint32_t> seeds;
  for (const std::string& word : scoring::_tokens(query)) {
    auto it = out.graph->nodes_by_word.find(word);
    if (it != out.graph->nodes_by_word.end()) seeds.insert(seeds.end(), it->second.begin(), it->second.end());
  }
  // One walk of two hops: the far ids are those the second hop adds.
  if (!seeds.empty()) out.layers = relation_web::related_fact_numbers(out.graph->walk, seeds, 2);
  return out;
}

RelatedIds Retrieval::_graph_related_ids(const std::string& root, const std::string& reader_ref,
                                         const std::string& query) {
  return graph_hops(root, reader_ref, query).ids();
}

SimilarityMap& Retrieval::_assoc_boost(const std::string& root, const std::string& reader_ref, SimilarityMap& sem,
                                       const LoadedEntries* entries) {
  if (sem.empty()) return sem;
  // The anchors: the three highest similarities of the unpinned entries,
  // ties in the map's order.
  const std::vector<std::size_t> order = anchor_items(sem, entries);
  if (order.empty()) return sem;
  std::vector<std::string> anchors;
  for (std::size_t item : order) anchors.emplace_back(sem.id_at(item));
  auto is_anchor = [&](std::string_view id) { return std::find(anchors.begin(), anchors.end(), id) != anchors.end(); };

  // The pairs that touch an anchor, summed over the sources, each with its
  // place in the sum over every pair (source, then place in that log): only
  // those can raise anything, and the slots work them out from the rows
  // that hold an anchor, without counting any other pair.
  struct Pair {
    std::pair<std::size_t, AssocRows::Place> place;
    std::string_view a, b;  // the ids, as the slot holds them
    long long n;
  };
  std::vector<Pair> pairs;
  std::unordered_map<std::string, std::size_t> at;  // "a\0b" -> its place in `pairs`, once two sources gave pairs
  std::vector<std::shared_ptr<const AssocSlot>> keep;  // the ids `pairs` views
  auto key_of = [](std::string_view a, std::string_view b) {
    std::string key;
    key.reserve(a.size() + 1 + b.size());
    key.append(a).append(1, '\0').append(b);
    return key;
  };
  const std::vector<std::string_view> anchor_ids(anchors.begin(), anchors.end());
  const std::vector<entry_vault::Source> sources = entry_vault::resolve_sources(root, reader_ref);
  for (std::size_t s = 0; s < sources.size(); ++s) {
    std::shared_ptr<const AssocSlot> slot =
        corpus_._load_assoc_cached(entry_vault::assoc_path(sources[s].dir), /*ranking=*/true);
    const std::vector<AssocRows::Pair> found = slot->rows.pairs_of(anchor_ids);
    if (found.empty()) continue;
    // The same pair from a later source adds to the first one's count.
    if (!pairs.empty() && at.empty()) {
      for (std::size_t k = 0; k < pairs.size(); ++k) at.emplace(key_of(pairs[k].a, pairs[k].b), k);
    }
    const bool first = pairs.empty();
    for (const AssocRows::Pair& c : found) {
      const std::string_view a = slot->rows.id(c.a), b = slot->rows.id(c.b);
      if (!first) {
        auto [it, fresh] = at.try_emplace(key_of(a, b), pairs.size());
        if (!fresh) {
          pairs[it->second].n += c.n;
          continue;
        }
      }
      pairs.push_back({{s, c.place}, a, b, c.n});
    }
    keep.push_back(std::move(slot));
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& p, const Pair& q) { return p.place < q.place; });

  std::unordered_set<std::string_view> boosted;
  for (const Pair& p : pairs) {
    const double bonus = scoring::ASSOC_BONUS * std::min(1.0, static_cast<double>(p.n) / ASSOC_FULL_COUNT);
    for (const auto& [a, q] : {std::pair{p.a, p.b}, std::pair{p.b, p.a}}) {
      if (!is_anchor(a) || q == a || boosted.contains(q)) continue;
      std::optional<std::size_t> item = entries != nullptr ? find_item_over(sem, *entries, q) : sem.find_item(q);
      if (!item) continue;
      sem.set_value_at(*item, std::min(BOOSTED_SIM_CAP, sem.value_at(*item) + bonus));
      boosted.emplace(q);
    }
  }
  return sem;
}

QueryCandidates Retrieval::_candidates_for_query(const Json& ws, const std::string& root, const std::string& query,
                                                 const OptNow& now, const Json& agent,
                                                 std::optional<std::chrono::steady_clock::time_point> rerank_by) {
  QueryCandidates out;
  const std::string reader = corpus_._reader_ref(Json(root), ws, agent);
  out.entries = corpus_._load_all(root, reader, /*fresh=*/false, /*ranking=*/true);
  if (out.entries.empty() && out.entries.core.empty()) return out;

  if (std::optional<scoring::TimeWindow> window = scoring::_parse_time_window(query, now)) {
    restrict_to_window(out.entries, *window);
  }

  const GraphHops hops = graph_hops(root, reader, query);
  for (std::size_t k = 0; k < 2; ++k) hops.each_id(k, [&](std::string_view id) { out.boost_ids.emplace(id); });
  const std::vector<std::size_t> by_file = file_matches(out.entries, query);
  for (std::size_t i : by_file) out.boost_ids.emplace(out.entries.facts[i]->id);

  Embedder embedder = engine_embedder(models_);
  if (!embedder || query.empty()) return out;
  const std::vector<std::string> asked{model_runtime::_e5_query(query)};
  std::optional<std::vector<Embedding>> qv = embedder(asked);
  const bool by_vectors = qv && !qv->empty() && !qv->front().empty();
  // An embed server that answered the query without a vector (a broken
  // model, a text its tokenizer refuses) gives none for the memories
  // either: they are ranked as without an embedder, by their words.
  if (!by_vectors && !model_runtime::last_embed_answer(asked).answered) return out;

  EntryVectors vecs;
  SimilarityMap sem;
  if (by_vectors) {
    vecs = corpus_._entry_vectors(embedder, out.entries);
    sem = corpus_._bulk_sims(qv->front(), out.entries, vecs);
  } else {
    sem = word_similarities(out.entries, query);
  }
  apply_graph_bonus(sem, out.entries, hops);
  raise_at(sem, out.entries, by_file, scoring::GRAPH_BONUS);
  _assoc_boost(root, reader, sem, &out.entries);

  // The pool, the rerank decision and every cut after them count unpinned
  // entries only: a pinned one is shown anyway, and with its boost it would
  // take a ranked memory's place. The pinned ones are ranked on their own.
  const std::size_t pool_size = static_cast<std::size_t>(std::max(scoring::TOPK, scoring::RERANK_POOL));
  std::vector<std::size_t> positions;
  scoring::RankedEntries pool;
  const std::vector<std::size_t> pinned = out.entries.pinned_positions();
  if (pinned.empty()) {
    pool = corpus_._rank_fast(out.entries, sem, now, pool_size, &positions);
  } else {
    pool = corpus_._rank_fast_unpinned(out.entries, sem, now, pool_size, &positions);
    out.pinned = corpus_._rank_fast_among(out.entries, pinned, sem, now);
  }

  Reranker reranker = engine_reranker(models_);
  if (reranker && scoring::RERANK_SKIP_MARGIN > 0 && pool.size() >= 2 &&
      pool[0].score - pool[1].score >= scoring::RERANK_SKIP_MARGIN) {
    reranker = nullptr;  // a clear leader needs no cross-encoder
  }
  if (reranker) {
    std::optional<model_runtime::RequestDeadline> bound;
    if (rerank_by) bound.emplace(*rerank_by, "a prompt's block");
    rerank_pool(pool, reranker, query, pool_sims(out.entries, positions, sem), now);
  }

  out.ranked = scoring::diversify_ranked(pool);
  return out;
}

}  // namespace tamberlow::recall_daemon
