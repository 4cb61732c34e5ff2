// The relation graph of a memory directory: "graph.jsonl", one edge per
// line, linking entity names (or ledger events by their tool-call id) with a
// named relation, each edge usually tied to the memory entry it was learned
// with (`fact_id`).
//
// An edge is a JSON object with at least the texts `src`, `rel` and `dst`;
// its identity for every duplicate test is that triple. Lines are written
// with ", " and ": " and non-ASCII characters as they are.
//
// The file is appended to by several threads (ingestion, the extract
// request, consolidation) and rewritten whole by the event-edge refresh.
// Every writer holds the per-path lock (base::PathLock) for its whole
// operation, the rewrite from its read to its rename, so an edge appended
// meanwhile is never lost. Readers take no lock: a file is replaced by
// rename, and a line still being appended is read again once it is whole.
// Every function may be called from any thread.
#pragma once

#include "engine/base/value.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tamberlow::relation_web {

using base::Json;

// "<dir>/graph.jsonl"; the file need not exist. Throws std::invalid_argument
// for an empty directory, which would name a file at the file-system root.
std::string graph_path(std::string_view dir);

struct EdgeOptions {
  // The memory entry the edge belongs to; no key when absent.
  std::optional<std::string> fact_id;
  // Where the edge came from; no key when null.
  Json provenance = nullptr;
};

// {"src", "rel", "dst", ["fact_id",] ["provenance",] "at"}: the given texts
// as they are and the time of making. No input or output.
Json new_edge(std::string_view src, std::string_view rel, std::string_view dst, const EdgeOptions& opts = {});

// Appends one edge as one line, creating the directory. True when written,
// or left out because its `fact_id` names an entry erased from the
// directory (base/erased_ids.h); false, writing nothing,
// when the edge is not an object whose `src`, `rel` and `dst` are texts,
// when it holds a number that is not finite, or when the file cannot be
// written.
bool append_edge(const std::string& path, const Json& edge);

// Every edge of the file, in file order. Lines that are blank, not JSON or
// not objects are skipped; a line longer than any edge
// (base::RECORD_LINE_MAX) is damage, passed over without being held and
// said once in the log. A missing file gives an empty list; any other read
// failure throws std::system_error.
std::vector<Json> load_graph(const std::string& path);

// The edges of load_graph without copying them: read-only objects shared
// with a process-wide memo of parsed files (a few paths at most),
// so an unchanged file is not read again and a file that only grew is read
// from where the last read stopped. An edge keeps its address in every later
// snapshot of the path while it stays in the file (rewrite_graph keeps the
// addresses of the edges it keeps) and the memo keeps the path: a reader
// that holds an earlier snapshot can recognise the edges it has already
// seen by address. Throws like load_graph.
struct GraphSnapshot {
  // Never null; keeps the edges alive.
  std::shared_ptr<const std::vector<const Json*>> edges;
};
GraphSnapshot load_graph_snapshot(const std::string& path);

// The edges of load_graph, in file order, handed to `each` one at a time
// and not kept: the memo's objects when it holds the file as it stands,
// else parsed from the file without filling the memo, for a reader that
// keeps only what it works out of them (a walk index need not hold every
// parsed edge as well). Throws like load_graph.
void for_each_edge(const std::string& path, const std::function<void(const Json& edge)>& each);

// Drops the edges for which `keep` is false: under the path's lock, reads
// the file, and when something is dropped writes the rest through a
// unique temporary file and renames it over the file. `keep` is called
// once per edge, in file order, with the objects of the file's current
// snapshot. Lines that are not edge objects are kept as they are, a line
// passed over as too long to be an edge too (its bytes copied a chunk at a
// time, ended by a "\n"). Returns the number of edges dropped (0: the
// file was not touched, also when it is missing).
// Throws std::system_error when the file cannot be read or replaced (the
// file is then unchanged); an exception from `keep` passes through, the
// file unchanged.
std::size_t rewrite_graph(const std::string& path, const std::function<bool(const Json& edge)>& keep);

// rewrite_graph for a large file that others append to while it runs: the
// edges of the file as it stands are judged, and the kept ones written and
// synced to a temporary file, before the lock is taken, so that appenders
// wait only for the edges appended since, the final sync and the rename.
// `keep` must judge each edge on its own: it is called for the edges of the
// file as first read, then for those appended since, and again for every
// edge when the file was replaced meanwhile. Returns and throws as
// rewrite_graph does.
std::size_t rewrite_graph_ahead(const std::string& path, const std::function<bool(const Json& edge)>& keep);

// ---------------------------------------------------------------------------
// Walking the graph. The name of an edge's end is its `src_raw` (`dst_raw`)
// when the edge has that key, even when it is empty (a value that is not
// text counts as ""), else its `src` (`dst`).

// The current edges among `edges`, in order: objects whose `src` and `dst`
// are non-empty texts, without a truthy `valid_to`, that are not ledger
// edges ("precedes" or "caused_*" with provenance source "auto-ledger":
// their ends are tool-call ids, never entity names). Shares the objects.
std::vector<const Json*> current_edges(std::span<const Json* const> edges);

// The name of the source (false) or destination (true) end of an edge.
std::string end_name(const Json& edge, bool dst);

// The current edges of a list indexed by end name, for repeated walks. The
// walk reads numbers only: every distinct end name is a node, every distinct
// fact id a number, and each edge holds its two nodes and its fact's number,
// so no edge object or text is read again. The index holds no edge object:
// a cache of it outlives the parsed file. Moved, never copied (`names`
// views the keys of `by_node`).
struct EdgeIndex {
  static constexpr std::uint32_t kNoFact = UINT32_MAX;
  EdgeIndex() = default;
  EdgeIndex(EdgeIndex&&) = default;
  EdgeIndex& operator=(EdgeIndex&&) = default;
  EdgeIndex(const EdgeIndex&) = delete;
  EdgeIndex& operator=(const EdgeIndex&) = delete;

  // End name -> its node. Nodes are numbered as the current edges name
  // them first, an edge's source before its destination; names[n] is the
  // name of node n.
  std::unordered_map<std::string, std::uint32_t> by_node;
  std::vector<std::string_view> names;
  // The edges touching node n, ascending positions among the current
  // edges, are node_edge[node_first[n]] .. node_edge[node_first[n + 1] - 1].
  std::vector<std::uint32_t> node_first;
  std::vector<std::uint32_t> node_edge;
  // Per current edge: the nodes of its source and destination ends, and the
  // number of its `fact_id` when that is non-empty text (kNoFact otherwise).
  std::vector<std::array<std::uint32_t, 2>> ends;
  std::vector<std::uint32_t> fact;
  // Fact number -> the fact id.
  std::vector<std::string> fact_ids;

  // The number of current edges.
  std::size_t size() const { return ends.size(); }
};

// Builds an EdgeIndex from edges handed over one at a time, in order, so a
// reader of a file need not keep the edges (for_each_edge).
class EdgeIndexBuilder {
 public:
  // Indexes `edge` when it is current (current_edges); skips it otherwise.
  void add(const Json& edge);
  // The index of the edges added; the builder is spent.
  EdgeIndex finish();

 private:
  EdgeIndex out_;
  std::unordered_map<std::string, std::uint32_t> fact_number_;
};
EdgeIndex index_edges(std::span<const Json* const> edges);

// The `fact_id`s (non-empty texts) of the current edges reachable from the
// `seeds` names within `depth` hops: hop 1 takes the edges touching a seed,
// hop k the edges touching a name first reached at hop k - 1. Every record
// may be passed; those that are not current are skipped.
using NameSet = std::unordered_set<std::string>;
NameSet related_fact_ids(std::span<const Json* const> edges, const NameSet& seeds, int depth);
NameSet related_fact_ids(const EdgeIndex& index, const NameSet& seeds, int depth);
// The same walk, hop by hop: `depth` sets, the k-th holding the fact ids
// first found at hop k (none of an earlier set), so the first k sets
// together are related_fact_ids(index, seeds, k).
std::vector<NameSet> related_fact_layers(const EdgeIndex& index, const NameSet& seeds, int depth);
// The same walk from node numbers (of index.names; each taken once), its
// layers as fact numbers (of index.fact_ids) in the order the walk meets
// them: a caller that holds the index reads the ids in place instead of
// copying and hashing every one.
using FactLayers = std::vector<std::vector<std::uint32_t>>;
FactLayers related_fact_numbers(const EdgeIndex& index, std::span<const std::uint32_t> seeds, int depth);

// Forgets every parsed graph file; the memo's size.
void _clear_graph_memo();
std::size_t _graph_memo_size();

}  // namespace tamberlow::relation_web
