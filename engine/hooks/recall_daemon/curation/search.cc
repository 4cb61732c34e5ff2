// Filtered search: structured filters narrow the cached entries first, then
// what is left is ranked by query similarity, graph bonus and the hybrid
// score, the pinned entries holding none of the query's words behind those
// holding one. Unlike retrieval there is no time window, no reranking, no co-use
// boost, no spreading by source and no record of uses.
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/curation/curation.h"

#include <algorithm>
#include <unordered_set>

namespace tamberlow::recall_daemon {

namespace {

// Decimals of a result's "score".
constexpr int SCORE_DECIMALS = 3;
// The type an entry without one counts as.
constexpr std::string_view UNTYPED_KIND = "semantic";

// The final path component: the text after the last "/" ("" when the text
// ends with one).
std::string_view last_component(std::string_view path) {
  const std::size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

const Json& type_of(const Json& e) {
  static const Json untyped = std::string(UNTYPED_KIND);
  const Json* t = base::find(e, "type");
  return t != nullptr && base::truthy(*t) ? *t : untyped;
}

// The case-folded tags of a filter. A single text counts as one tag rather
// than as a list of its characters.
std::unordered_set<std::string> wanted_tags(const Json& tags) {
  std::unordered_set<std::string> out;
  if (!tags.is_array()) {
    out.insert(base::casefold(base::value_text(tags)));
    return out;
  }
  for (const Json& t : tags) out.insert(base::casefold(base::value_text(t)));
  return out;
}

bool has_tag(const Json& e, const std::unordered_set<std::string>& wanted) {
  const Json* tags = base::find(e, "tags");
  if (tags == nullptr || !tags->is_array()) return false;
  return std::any_of(tags->begin(), tags->end(), [&](const Json& t) { return wanted.contains(base::casefold(base::value_text(t))); });
}

// A file filter: the lower-cased text, found anywhere in a reference, or its
// base name, equal to the reference's base name.
struct FileWanted {
  std::string text;
  std::string base;
  explicit FileWanted(const Json& file) : text(base::lower(base::value_text(file))), base(last_component(text)) {}
};

bool has_file(const Json& e, const FileWanted& wanted) {
  const Json* files = base::find(e, "files");
  if (files == nullptr || !files->is_array()) return false;
  for (const Json& ref : *files) {
    const std::string r = base::lower(base::value_text(ref));
    if (r.find(wanted.text) != std::string::npos) return true;
    if (!wanted.base.empty() && last_component(r) == wanted.base) return true;
  }
  return false;
}

bool equals_at(const Json& e, std::string_view key, const Json& wanted) {
  const Json* v = base::find(e, key);
  return v != nullptr && *v == wanted;
}

// The first `keep` of the ranking of `entries`, where a pinned entry whose
// text holds none of the query's `words` stands behind every entry whose
// text holds one: its boost puts it ahead of the rest, but a pin never
// pushes out of a lookup the memory that names what was asked. The others
// keep their order; with no entry holding a word, so does every pin.
scoring::RankedEntries ranked_for_search(Corpus& corpus, const LoadedEntries& entries, const SimilarityMap& sem,
                                         const std::vector<std::string>& words, const OptNow& now,
                                         std::size_t keep) {
  // Without a pin the ranking stands as it is: no text is searched.
  const std::vector<std::size_t> pinned =
      words.empty() || keep == 0 ? std::vector<std::size_t>() : entries.pinned_positions();
  if (pinned.empty()) return corpus._rank_fast(entries, sem, now, keep);
  const std::vector<std::uint32_t> found = query_token_counts(entries, words);
  std::vector<std::size_t> pins_without, others;  // list positions
  std::size_t holders = 0;
  auto next_pin = pinned.begin();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool pin = next_pin != pinned.end() && *next_pin == i;
    if (pin) ++next_pin;
    if (found[i] > 0) ++holders;
    (pin && found[i] == 0 ? pins_without : others).push_back(i);
  }
  if (holders == 0 || pins_without.empty()) return corpus._rank_fast(entries, sem, now, keep);

  std::vector<std::size_t> positions;
  scoring::RankedEntries out = corpus._rank_fast_among(entries, others, sem, now, keep, &positions);
  // The pinned entries without a word go right behind the last entry holding
  // one; when that one lies past the first `keep`, none of them is kept.
  std::size_t seen = 0, last = 0;
  for (std::size_t k = 0; k < positions.size(); ++k) {
    if (found[positions[k]] == 0) continue;
    ++seen;
    last = k;
  }
  if (seen < holders) return out;
  const scoring::RankedEntries pins = corpus._rank_fast_among(entries, pins_without, sem, now, keep - (last + 1));
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(last + 1), pins.begin(), pins.end());
  if (out.size() > keep) out.resize(keep);
  return out;
}

}  // namespace

bool SearchFilters::any() const {
  return base::truthy(kind) || base::truthy(tags) || base::truthy(polarity) || base::truthy(scope) ||
         base::truthy(file);
}

bool scope_filter_selects(const Json& scope, std::string_view label) {
  if (!base::truthy(scope)) return true;
  if (scope == "channel") return label == "project";
  return scope.is_string() && scope.get_ref<const std::string&>() == label;
}

std::vector<std::size_t> Curation::_apply_search_filters(std::span<const Entry> entries, const SearchFilters& f) {
  const bool by_kind = base::truthy(f.kind), by_polarity = base::truthy(f.polarity), by_scope = base::truthy(f.scope),
             by_tags = base::truthy(f.tags), by_file = base::truthy(f.file);
  const std::unordered_set<std::string> tags = by_tags ? wanted_tags(f.tags) : std::unordered_set<std::string>{};
  const std::optional<FileWanted> file = by_file ? std::optional<FileWanted>(FileWanted(f.file)) : std::nullopt;
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& e = *entries[i];
    if (by_kind && type_of(e) != f.kind) continue;
    if (by_polarity && !equals_at(e, "polarity", f.polarity)) continue;
    if (by_scope) {
      const Json* label = base::find(e, "_scope");
      if (label == nullptr || !label->is_string() || !scope_filter_selects(f.scope, label->get_ref<const std::string&>())) {
        continue;
      }
    }
    if (by_tags && !has_tag(e, tags)) continue;
    if (by_file && !has_file(e, *file)) continue;
    keep.push_back(i);
  }
  return keep;
}

Json Curation::search(const Json& ws, const std::string& root, const std::string& query, const SearchOptions& opts) {
  const std::string reader = corpus_._reader_ref(Json(root), ws, opts.agent);
  LoadedEntries entries = corpus_._load_all(root, reader);
  const bool filtered = opts.filters.any();
  if (filtered) entries = entries.subset(_apply_search_filters(entries.entries, opts.filters));
  const RelatedIds related = retrieval_._graph_related_ids(root, reader, query);

  // Every candidate gets a similarity (0.0 when its vector is missing), so
  // the graph bonus can reach it.
  const std::shared_ptr<const EntryKeys> keys = entries.keys();
  SimilarityMap sem;
  sem.begin_list(entries.entries, keys->owner);
  Embedder embedder = engine_embedder(models_);
  std::optional<std::vector<Embedding>> qv;
  if (embedder && !query.empty()) qv = embedder({model_runtime::_e5_query(query)});
  if (qv && !qv->empty()) {
    const EntryVectors vecs = corpus_._entry_vectors(embedder, entries);
    const SimilarityMap cos = filtered ? corpus_._bulk_sims_once(qv->front(), entries, vecs)
                                       : corpus_._bulk_sims(qv->front(), entries, vecs);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!entries.facts[i]->has_id) continue;
      std::optional<const double*> at = cos.at_entry(entries.entries, i);
      const double* v = at ? *at : cos.find(keys->id[i]);
      sem.append_view(keys->id[i], v == nullptr ? 0.0 : *v, i);
    }
  } else {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!entries.facts[i]->has_id) continue;
      sem.append_view(keys->id[i], scoring::text_sim(query, base::get_str(*entries.entries[i], "text")), i);
    }
  }
  apply_graph_bonus(sem, entries, related);

  // Python-style slicing of the ranking: a negative limit drops from the end.
  const long long n = static_cast<long long>(entries.size());
  const long long keep = opts.limit >= 0 ? std::min(opts.limit, n) : std::max(0LL, n + opts.limit);
  const scoring::RankedEntries ranked =
      ranked_for_search(corpus_, entries, sem, query_identifiers(query), opts.now, static_cast<std::size_t>(keep));
  Json out = Json::array();
  for (const scoring::RankedEntry& p : ranked) {
    Json r = *p.entry;  // a copy: the cached record stays as it is
    r["score"] = base::round_half_even(p.score, SCORE_DECIMALS);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tamberlow::recall_daemon
