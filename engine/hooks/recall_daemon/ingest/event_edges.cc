#include "engine/hooks/recall_daemon/ingest/event_edges.h"

#include <array>
#include <stdexcept>

namespace tamberlow::recall_daemon {
namespace {

constexpr std::array<std::string_view, 3> kEventRels{"caused_fix", "caused_break", "precedes"};

const std::string& text_member(const Json& edge, const char* key) {
  if (!edge.is_object() || !edge.contains(key) || !edge[key].is_string()) {
    throw std::invalid_argument(std::string("edge without text ") + key);
  }
  return edge[key].get_ref<const std::string&>();
}

}  // namespace

std::string edge_triple(const Json& edge) {
  return text_member(edge, "src") + '\x1f' + text_member(edge, "rel") + '\x1f' + text_member(edge, "dst");
}

bool stale_event_edge(const Json& edge, const TripleSet& derived) {
  if (!edge.is_object()) throw std::invalid_argument("graph edge is not a map");
  const Json* prov = edge.contains("provenance") ? &edge["provenance"] : nullptr;
  if (prov && !prov->is_null() && !prov->is_object()) {
    // An empty value reads as an empty map; anything else non-map is broken.
    bool empty = (prov->is_string() && prov->get_ref<const std::string&>().empty()) ||
                 (prov->is_array() && prov->empty()) || (prov->is_boolean() && !prov->get<bool>()) ||
                 (prov->is_number() && prov->get<double>() == 0.0);
    if (!empty) throw std::invalid_argument("edge provenance is not a map");
    return false;
  }
  if (!edge.contains("rel") || !edge["rel"].is_string()) return false;
  const std::string& rel = edge["rel"].get_ref<const std::string&>();
  bool event_rel = false;
  for (auto r : kEventRels) event_rel = event_rel || rel == r;
  if (!event_rel || !prov || !prov->is_object()) return false;
  auto src = prov->find("source");
  if (src == prov->end() || !src->is_string() || src->get_ref<const std::string&>() != EVENT_EDGE_SOURCE) return false;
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
        known.insert(std::move(triple));
        ++appended;
      }
    }
    return appended;
  } catch (...) {
    return 0;
  }
}

}  // namespace tamberlow::recall_daemon
