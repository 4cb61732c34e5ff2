// The relation-graph neighbourhood of a query: the current entries that are
// facts one or two relation hops from the entities the query names, even
// when they share no word with it. Ordered by salience, not by hop.
#include "engine/hooks/_recall_ops/recall_ops.h"
#include "engine/hooks/_scoring/scoring.h"

#include <algorithm>

namespace tamberlow::recall_ops {

Json related(Engine& engine, const Json& ws, const std::string& root, const std::string& query,
             const RelatedOptions& opts) {
  const std::string reader = engine._reader_ref(root, ws, opts.agent);
  const RelatedIds hops = engine._graph_related_ids(root, reader, query);
  Json entries = Json::array();
  // A limit of 0 or less asks for nothing; the graph was still consulted.
  if ((hops.near.empty() && hops.far.empty()) || opts.limit <= 0) {
    return {{"entries", std::move(entries)}, {"n", 0}};
  }
  const LoadedEntries loaded = engine._load_all(root, reader);

  // Every entry's salience is read, as the full sort reads it, so a broken
  // value fails the call wherever it stands; only the related entries are
  // sorted (a stable sort keeps them in the order the full one would).
  struct Hit {
    double salience;
    int hop;
    const Json* e;
  };
  std::vector<Hit> hits;
  for (const Entry& entry : loaded.entries) {
    const double salience = scoring::salience_value(*entry);
    const Json* id = base::find(*entry, "id");
    if (id == nullptr || !id->is_string()) continue;
    const std::string& key = id->get_ref<const std::string&>();
    const int hop = hops.near.contains(key) ? 1 : hops.far.contains(key) ? 2 : 0;
    if (hop != 0) hits.push_back({salience, hop, entry.get()});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.salience > b.salience; });

  for (const Hit& h : hits) {
    Json copy = public_entry(*h.e);
    copy["hop"] = h.hop;
    entries.push_back(std::move(copy));
    if (static_cast<long long>(entries.size()) >= opts.limit) break;
  }
  const std::size_t n = entries.size();
  return {{"entries", std::move(entries)}, {"n", n}};
}

}  // namespace tamberlow::recall_ops
