// Keeping the event edges of a relation graph in step with the event ledger:
// derived edges ("precedes", "caused_fix", "caused_break" with provenance
// source "auto-ledger") that the current ledger no longer yields are removed,
// and newly derived ones are appended once.
//
// refresh_event_edges states the rule over whole edge lists, and
// derive_event_edges_plain applies it to a memory directory as it stands.
// The extract turn uses derive_event_edges, which gives the same results
// while reworking only what changed since its last call for the directory
// (the ledger and the graph are tens of thousands of lines, a turn adds a
// handful).
#pragma once

#include "engine/base/value.h"
#include "engine/inhouse/_event_web/event_web.h"

#include <cstddef>
#include <functional>
#include <span>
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

// The triples of `wanted` that some edge of `edges` has. Every edge is read
// as edge_triple reads it, and throws as it does, but only an edge whose
// triple is as long as a wanted one is joined: a graph holds tens of
// thousands of edges where a turn asks about a handful.
TripleSet triples_present(std::span<const Json* const> edges, std::span<const Json> wanted);

// The provenance map of an edge; null when it has none or an empty value
// (an empty text, list, false or 0) in its place. Throws
// std::invalid_argument when it holds anything else.
const Json* edge_provenance(const Json& edge);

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

// The refresh of `mem_dir`'s graph from the latest `window` events of its
// ledger, computed from scratch: 0 without touching the graph when the
// ledger has no event, else refresh_event_edges of the causal edges followed
// by the "precedes" edges, on the graph file. Any failure gives 0.
int derive_event_edges_plain(const std::string& mem_dir, long long window);

// The same result, worked out from what the last call for the directory
// kept in a process-wide cache: the facts of the ledger events it saw, the
// derived edges, and an index of the graph's edges by address in the graph
// memo. Calls for one directory are serialised, so their rewrites never
// overlap. Any failure gives 0 and drops what was kept for the directory.
int derive_event_edges(const std::string& mem_dir, long long window);

// Forgets everything derive_event_edges kept.
void _clear_event_edge_cache();

}  // namespace tamberlow::recall_daemon
