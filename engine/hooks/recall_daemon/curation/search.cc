// Filtered search: structured filters narrow the cached entries first, then
// what is left is ranked by query similarity, graph bonus and the hybrid
// score, no pinned entry ahead of one holding more of the query's words
// and, behind a pin, the entries holding more of them first.
// Unlike retrieval there is no time window, no reranking, no co-use
// boost, no spreading by source and no record of uses.
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/corpus/model_access.h"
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

// The first `keep` of the ranking of `entries` for a search of the query's
// `words`, where a pinned entry leads every other entry that holds as many
// of them or fewer (as people write them: query_token_counts), as its boost
// has it, but never one that holds more. So the unpinned entries holding
// more words than any pin come first, in their order; then, from the most
// words a pin holds down to none, the pins holding that many and the
// unpinned entries holding that many, each in their order. A pin never
// pushes out of a lookup the memory that answers more of what was asked,
// nor puts before it one that answers less, and every score stays the
// hybrid score. Without a pin the ranking stands as it is: no text is
// searched.
scoring::RankedEntries ranked_for_search(Corpus& corpus, const LoadedEntries& entries, const SimilarityMap& sem,
                                         const std::vector<std::string>& words, const OptNow& now,
                                         std::size_t keep) {
  const std::vector<std::size_t> pinned =
      words.empty() || keep == 0 ? std::vector<std::size_t>() : entries.pinned_positions();
  if (pinned.empty()) return corpus._rank_fast(entries, sem, now, keep);
  const std::vector<std::uint32_t> found = query_token_counts(entries, words, TokenMatch::kWordForms);
  std::uint32_t most = 0;  // the most words a pin holds
  for (const std::size_t i : pinned) most = std::max(most, found[i]);
  // The list positions (ascending) of the unpinned entries ahead of every
  // pin, and of the pins and of the other unpinned entries by the words
  // they hold.
  std::vector<std::size_t> ahead;
  std::vector<std::vector<std::size_t>> pins_holding(most + 1), others_holding(most + 1);
  auto next_pin = pinned.begin();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool pin = next_pin != pinned.end() && *next_pin == i;
    if (pin) {
      ++next_pin;
      pins_holding[found[i]].push_back(i);
    } else if (found[i] > most) {
      ahead.push_back(i);
    } else {
      others_holding[found[i]].push_back(i);
    }
  }
  // Every pin ahead of every other entry, those holding one number of
  // words alike: the ranking stands.
  const auto filled = [](const std::vector<std::size_t>& v) { return !v.empty(); };
  if (ahead.empty() && std::count_if(pins_holding.begin(), pins_holding.end(), filled) == 1 &&
      std::count_if(others_holding.begin(), others_holding.end(), filled) <= 1) {
    return corpus._rank_fast(entries, sem, now, keep);
  }
  scoring::RankedEntries out;
  auto take = [&](const std::vector<std::size_t>& among) {
    if (among.empty() || out.size() >= keep) return;
    const scoring::RankedEntries ranked = corpus._rank_fast_among(entries, among, sem, now, keep - out.size());
    out.insert(out.end(), ranked.begin(), ranked.end());
  };
  take(ahead);
  for (std::size_t held = most + 1; held-- > 0;) {
    take(pins_holding[held]);
    take(others_holding[held]);
  }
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
  if (qv && !qv->empty() && !qv->front().empty()) {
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
    sem = word_similarities(entries, query);
  }
  apply_graph_bonus(sem, entries, related);

  // Python-style slicing of the ranking: a negative limit drops from the end.
  const long long n = static_cast<long long>(entries.size());
  const long long keep = opts.limit >= 0 ? std::min(opts.limit, n) : std::max(0LL, n + opts.limit);
  const scoring::RankedEntries ranked =
      ranked_for_search(corpus_, entries, sem, query_words(query), opts.now, static_cast<std::size_t>(keep));
  Json out = Json::array();
  for (const scoring::RankedEntry& p : ranked) {
    Json r = *p.entry;  // a copy: the cached record stays as it is
    r["score"] = base::round_half_even(p.score, SCORE_DECIMALS);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tamberlow::recall_daemon
