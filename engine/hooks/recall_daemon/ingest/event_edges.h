// Keeping the event edges of a relation graph in step with the event ledger:
// derived edges ("precedes", "caused_fix", "caused_break" with provenance
// source "auto-ledger") that the current ledger no longer yields are removed,
// and newly derived ones are appended once.
#pragma once

#include "engine/base/value.h"
#include "engine/inhouse/_event_web/event_web.h"

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace tamberlow::recall_daemon {

using base::Json;

// The latest events the edges are derived from; an edge touching an older
// event is no longer derived and is removed.
inline constexpr long long EVENT_EDGE_WINDOW = 20000;

// The (src, rel, dst) identity of an edge, joined with a separator that no
// id holds. Throws std::invalid_argument when one of the three is not text.
std::string edge_triple(const Json& edge);
using TripleSet = std::unordered_set<std::string>;

// A derived event edge that is not among `derived`. Throws
// std::invalid_argument for an edge that is not a map or whose provenance
// is set but not a map.
bool stale_event_edge(const Json& edge, const TripleSet& derived);

// The graph file as the refresh sees it. `rewrite` drops, under the file's
// write lock, every edge for which `keep` is false and writes the rest back
// through a temporary file; `append` writes one edge and says whether it did.
struct EventEdgeGraph {
  std::function<std::vector<Json>()> load;
  std::function<void(const std::function<bool(const Json& edge)>& keep)> rewrite;
  std::function<bool(const Json& edge)> append;
};

// Brings the graph in step with `derived` (causal edges first, then
// "precedes" ones) and returns the number of edges appended. The file is
// rewritten only when something is stale. Any failure returns 0; work done
// before it stays.
int refresh_event_edges(const std::vector<Json>& derived, const EventEdgeGraph& graph);

}  // namespace tamberlow::recall_daemon
