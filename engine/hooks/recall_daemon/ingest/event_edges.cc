/*
 * Compares the event edges derived from a ledger with those stored in a graph, removes the stored
 * ones that have gone stale and appends the missing ones. derive_event_edges_plain queries the
 * ledger, joins the causal and "precedes" edges into one list and passes it to refresh_event_edges
 * with callbacks on the graph file. There the whole loaded graph is judged before the first write.
 * The helpers throw on malformed edges, and the two refresh functions turn that into 0.
 */
#include "engine/hooks/recall_daemon/ingest/event_edges.h"

#include "engine/base/files.h"
#include "engine/hooks/_event_journal/query.h"
#include "engine/hooks/recall_daemon/ingest/ingest.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <algorithm>
#include <stdexcept>

namespace tamberlow::recall_daemon {
namespace {

// The returned reference points into `edge`, so it holds while that edge lives unchanged.
const std::string& required_text(const Json& edge, const char* key) {
  const Json* v = base::find(edge, key);
  if (v == nullptr || !v->is_string()) throw std::invalid_argument(std::string("edge without text ") + key);
  return v->get_ref<const std::string&>();
}

}  // namespace

std::string edge_triple(const Json& edge) {
  return required_text(edge, "src") + '\x1f' + required_text(edge, "rel") + '\x1f' + required_text(edge, "dst");
}

TripleSet triples_present(std::span<const Json* const> edges, std::span<const Json> wanted) {
  TripleSet want;
  std::unordered_set<std::size_t> lengths;
  // For a duplicate, insert gives the place of the triple already stored, so its length is
  // recorded either way; "a", "uses", "b" gives 1 + 4 + 1 plus 2 separators = 8.
  for (const Json& w : wanted) lengths.insert(want.insert(edge_triple(w)).first->size());
  TripleSet found;
  std::string triple;
  for (const Json* e : edges) {
    // All three texts are read before the length test, so a malformed edge throws even when its
    // length matches nothing wanted.
    const std::string& src = required_text(*e, "src");
    const std::string& rel = required_text(*e, "rel");
    const std::string& dst = required_text(*e, "dst");
    if (!lengths.count(src.size() + rel.size() + dst.size() + 2)) continue;
    triple.assign(src).append(1, '\x1f').append(rel).append(1, '\x1f').append(dst);
    if (want.count(triple)) found.insert(triple);
  }
  return found;
}

const Json* edge_provenance(const Json& edge) {
  const Json* prov = base::find(edge, "provenance");
  if (!prov || prov->is_null()) return nullptr;
  if (prov->is_object()) return prov;
  // An empty value stands for an empty map; anything else is broken.
  if (base::truthy(*prov)) throw std::invalid_argument("edge provenance is not a map");
  return nullptr;
}

bool stale_event_edge(const Json& edge, const TripleSet& derived) {
  if (!edge.is_object()) throw std::invalid_argument("graph edge is not a map");
  const Json* prov = edge_provenance(edge);
  if (!prov || !edge.contains("rel") || !edge["rel"].is_string()) return false;
  const std::string& rel = edge["rel"].get_ref<const std::string&>();
  if (std::find(event_web::LEDGER_RELS.begin(), event_web::LEDGER_RELS.end(), rel) == event_web::LEDGER_RELS.end()) {
    return false;
  }
  auto src = prov->find("source");
  if (src == prov->end() || !src->is_string() || src->get_ref<const std::string&>() != event_web::LEDGER_SOURCE) return false;
  // An edge with a ledger relation and source but no text src or dst throws here instead of
  // counting as stale.
  return derived.count(edge_triple(edge)) == 0;
}

int refresh_event_edges(const std::vector<Json>& derived, const EventEdgeGraph& graph) {
  try {
    const std::vector<Json> loaded = graph.load();
    TripleSet derived_triples;
    for (const Json& e : derived) derived_triples.insert(edge_triple(e));

    TripleSet known;
    bool any_stale = false;
    for (const Json& e : loaded) {
      if (stale_event_edge(e, derived_triples)) {
        any_stale = true;
      } else {
        // Kept edges of any provenance count as known, so a foreign edge with a derived triple
        // keeps that triple from being appended.
        known.insert(edge_triple(e));
      }
    }
    if (any_stale) {
      graph.rewrite([&](const Json& e) { return !stale_event_edge(e, derived_triples); });
    }

    int appended = 0;
    for (const Json& e : derived) {
      std::string triple = edge_triple(e);
      if (known.count(triple)) continue;
      if (graph.append(e)) {
        // Recorded after a successful append, so an equal edge later in `derived` gets another try
        // when this one was refused.
        known.insert(std::move(triple));
        ++appended;
      }
    }
    return appended;
  } catch (...) {
    return 0;
  }
}

int derive_event_edges_plain(const std::string& mem_dir, long long window) {
  base::SyncBatch batch;  // one sync of the graph for all the edges of a refresh
  try {
    event_journal::LedgerQuery q;
    q.limit = window;
    q.drop_scaffold = false;
    const event_journal::LedgerQueryResult ledger = event_journal::query(mem_dir, q);
    // Going on without events would leave `derived` empty, and the refresh would then strip the
    // graph of all its ledger edges.
    if (ledger.coverage.n == 0) return 0;

    std::vector<Json> derived = event_web::derive_causal_edges(ledger.events);
    std::vector<Json> precedes = event_web::derive_precedes_edges(ledger.events);
    derived.insert(derived.end(), std::make_move_iterator(precedes.begin()), std::make_move_iterator(precedes.end()));

    const std::string path = relation_web::graph_path(mem_dir);
    // The rewrite re-reads the file under the lock every writer of the
    // graph holds, so an edge appended after the load is kept.
    return refresh_event_edges(
        derived, {[&] { return relation_web::load_graph(path); },
                  [&](const std::function<bool(const Json&)>& keep) { relation_web::rewrite_graph(path, keep); },
                  [&](const Json& edge) { return relation_web::append_edge(path, edge); }});
  } catch (...) {
    return 0;
  }
}

int Ingest::_derive_event_edges(const std::string& mem_dir) { return derive_event_edges(mem_dir, EVENT_EDGE_WINDOW); }

}  // namespace tamberlow::recall_daemon
