/*
 * Keeps a graph of src/rel/dst edges in a file of JSON lines, and finds the fact ids within a
 * number of hops of given names. Appends and rewrites take the path's lock, while loads go without
 * it and share the memo's parsed lines by pointer. A rewrite sorts the lines of one read into
 * Kept, streams them to a staged file, commits that over the path and hands the kept lines to the
 * memo, which spares the next read a parse. For queries, EdgeIndexBuilder numbers names and facts,
 * finish lays out the edges by node, and related_fact_numbers walks them; the name-based functions
 * translate to and from those numbers.
 */
#include "engine/inhouse/_relation_web/relation_web.h"

#include "engine/base/erased_ids.h"
#include "engine/base/files.h"
#include "engine/base/folder_pin.h"
#include "engine/base/json_text.h"
#include "engine/base/line_reader.h"
#include "engine/base/path_locks.h"
#include "engine/base/time.h"
#include "engine/inhouse/_relation_web/graph_memo.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace tamberlow::relation_web {

namespace {

constexpr std::string_view kGraphFile = "graph.jsonl";
// Edges the event ledger derives link tool-call ids, not entity names.
constexpr std::string_view kLedgerSource = "auto-ledger";
constexpr std::string_view kPrecedesRel = "precedes";
constexpr std::string_view kCausedRelPrefix = "caused_";

bool is_text(const Json& edge, std::string_view key) {
  const Json* v = base::find(edge, key);
  return v && v->is_string();
}

// JSON has no way to write NaN or infinity, so one at any depth makes append_edge refuse the edge.
// Integers, strings and the like pass.
bool all_finite(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const Json& item : v) {
      if (!all_finite(item)) return false;
    }
  }
  return true;
}

// "graph.jsonl" gives ".", "/graph.jsonl" gives "/", and "a/b/graph.jsonl" gives "a/b".
std::string parent_dir(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// "mem" and "mem/" both give "mem/graph.jsonl". The empty case must throw before p.back(), which
// is undefined on an empty string.
std::string graph_path(std::string_view dir) {
  if (dir.empty()) throw std::invalid_argument("graph_path: empty memory directory");
  std::string p(dir);
  if (p.back() != '/') p += '/';
  p += kGraphFile;
  return p;
}

// A missing fact_id or a null provenance leaves its key out rather than storing null. "at" is the
// moment the edge is built, not the moment it is appended.
Json new_edge(std::string_view src, std::string_view rel, std::string_view dst, const EdgeOptions& opts) {
  Json e = Json::object();
  e["src"] = std::string(src);
  e["rel"] = std::string(rel);
  e["dst"] = std::string(dst);
  if (opts.fact_id) e["fact_id"] = *opts.fact_id;
  if (!opts.provenance.is_null()) e["provenance"] = opts.provenance;
  e["at"] = base::now_iso();
  return e;
}

// False means the edge was refused or could not be written. The three ends must be strings, though
// empty ones are accepted here and left out later by is_current.
bool append_edge(const std::string& path, const Json& edge) {
  if (!edge.is_object() || !is_text(edge, "src") || !is_text(edge, "rel") || !is_text(edge, "dst")) return false;
  if (!all_finite(edge)) return false;
  const std::string line = base::dump_spaced(edge, base::NonAscii::kKeep) + "\n";
  {
    // The folder first: its lock is in it (base/path_locks.h).
    if (!base::make_dirs(parent_dir(path))) return false;
    base::PathLock lock(path);
    // Asked under the lock a hard erase's rewrite of the file holds.
    const Json* fact = base::find(edge, "fact_id");
    if (fact != nullptr && fact->is_string() && base::was_erased(parent_dir(path), fact->get_ref<const std::string&>())) {
      // Nothing is written for an erased fact, yet the caller is told true: the edge needs no
      // retry.
      return true;
    }
    if (!base::append_locked(path, line)) return false;
  }
  // Runs after the block has released the lock, so other writers of this path need not wait for
  // it.
  base::sync_appended(path);
  return true;
}

// Copies the edges, so the result does not depend on the memo; load_graph_snapshot shares them
// instead.
std::vector<Json> load_graph(const std::string& path) {
  const std::shared_ptr<const internal::GraphState> state = internal::current_graph(path);
  std::vector<Json> edges;
  edges.reserve(state->edges.size());
  for (const Json* e : state->edges) edges.push_back(*e);
  return edges;
}

GraphSnapshot load_graph_snapshot(const std::string& path) {
  std::shared_ptr<const internal::GraphState> state = internal::current_graph(path);
  const std::vector<const Json*>* edges = &state->edges;
  // The returned pointer leads to the edge list but owns the whole state, so the lines that the
  // edges live in last as long as the snapshot. `edges` is taken beforehand because `state` is
  // null once moved.
  return {std::shared_ptr<const std::vector<const Json*>>(std::move(state), edges)};
}

void for_each_edge(const std::string& path, const std::function<void(const Json& edge)>& each) {
  internal::visit_graph(path, each);
}

namespace {

// The lines that stay, from `from` on, of a file written from `at` on.
struct Kept {
  // Becomes the memo's list for the new file, so it must match the written bytes line for line, in
  // order.
  std::vector<internal::LinePtr> lines;
  // The lines read that stay, each with its "\n".
  std::string text;
  // The lines passed over that stay: their bytes in the file read, and
  // their places in `text`.
  std::vector<base::PassedOver::Span> unread;
  // The bytes they make.
  std::int64_t size = 0;
  // Edges that `keep` refused; zero lets a rewrite leave the file alone.
  std::size_t dropped = 0;
};
// `keep` is asked about edges alone: a line that did not parse as an object stays, as does one
// passed over. `at` is the offset in the new file where this batch begins.
void keep_lines(const std::vector<internal::LinePtr>& lines, std::size_t from, std::int64_t at,
                const std::function<bool(const Json& edge)>& keep, Kept& kept) {
  // A graph is megabytes: the text is sized once rather than grown by doubling.
  std::size_t bytes = kept.text.size();
  for (std::size_t i = from; i < lines.size(); ++i) bytes += lines[i]->text.size() + 1;
  kept.text.reserve(bytes);
  for (std::size_t i = from; i < lines.size(); ++i) {
    const internal::LinePtr& line = lines[i];
    if (line->edge && !keep(*line->edge)) {
      ++kept.dropped;
      continue;
    }
    if (const std::optional<internal::Unread>& u = line->unread) {
      // Copied as it stood, ended by a "\n", to where it lies in the new file.
      kept.unread.push_back({kept.text.size(), u->from, u->to, u->ended});
      const std::int64_t moved_from = at + kept.size;
      // `to` already counts the "\n" of an ended line; one not ended gains a byte for it. With at
      // = 0 and size = 10, an unended line at [500, 800) brings size to 311 and lies at [10, 311)
      // in the new file.
      kept.size += u->to - u->from + (u->ended ? 0 : 1);
      // A new line object, because the old one is shared with states that still describe the file
      // read.
      auto moved = std::make_shared<internal::GraphLine>();
      moved->unread = internal::Unread{moved_from, at + kept.size, true};
      kept.lines.push_back(std::move(moved));
      continue;
    }
    kept.text += line->text;
    // A last line that had no "\n" gets one here, so a later append cannot run into it.
    kept.text += '\n';
    kept.size += static_cast<std::int64_t>(line->text.size()) + 1;
    kept.lines.push_back(line);
  }
}

// Writes what `kept` holds to `staged`, the lines passed over copied from
// the file read (`fd`), and keeps the last bytes written in `tail`.
void stage_kept(int fd, const std::string& path, const Kept& kept, base::StagedWrite& staged, std::string& tail) {
  // Cleared so that a failure that sets no errno is reported as EIO and not as some earlier error.
  errno = 0;
  const bool copied = base::copy_kept(
      fd, kept.text, kept.unread,
      [&](std::string_view bytes) {
        staged.append(bytes);
        // The tail must see the same bytes as the staged file, in the same order, since the memo
        // compares it with the file before extending its parse. A second call for the same file
        // therefore goes on with the same `tail`.
        internal::keep_tail(tail, bytes);
      },
      [&](std::int64_t length) {
        staged.append_hole(length);
        internal::keep_tail_zeros(tail, length);
      });
  if (!copied) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read " + path);
}

}  // namespace

// Holds the lock from the read to the commit, so an edge added by append_edge cannot fall between
// the two and be lost. Returns the number of edges dropped.
std::size_t rewrite_graph(const std::string& path, const std::function<bool(const Json& edge)>& keep) {
  // Read, staged, locked and renamed in one folder: the one the path leads
  // to now, whatever it leads to meanwhile.
  const base::FolderPin folder(parent_dir(path));
  base::PathLock lock(path);
  base::UniqueFd fd;
  // `fd` stays on the very file the state describes; the offsets of passed-over lines mean nothing
  // in another one.
  const std::shared_ptr<const internal::GraphState> state = internal::current_graph(path, &fd);
  Kept kept;
  kept.lines.reserve(state->lines.size());
  keep_lines(state->lines, 0, 0, keep, kept);
  if (kept.dropped == 0) return 0;
  base::StagedWrite staged(path);
  std::string tail;
  stage_kept(fd.get(), path, kept, staged, tail);
  staged.commit();
  // Comes after the commit and under the lock, as the memo takes the new file's identity from the
  // path and checks its size.
  internal::graph_written(path, std::move(kept.lines), kept.size, std::move(tail));
  return kept.dropped;
}

// Does the bulk of the writing before taking the lock, so appenders wait just for the lines added
// meanwhile. `keep` is first called without the lock, and may be asked about the same edge again
// if the early work is thrown away.
std::size_t rewrite_graph_ahead(const std::string& path, const std::function<bool(const Json& edge)>& keep) {
  const base::FolderPin folder(parent_dir(path));  // as rewrite_graph
  // Unlocked: the file as it stands, and when an edge goes, the rest written
  // and synced ahead.
  base::UniqueFd fd;
  const std::shared_ptr<const internal::GraphState> before = internal::current_graph(path, &fd);
  Kept ahead;
  keep_lines(before->lines, 0, 0, keep, ahead);
  std::optional<base::StagedWrite> staged;
  std::string tail;
  if (ahead.dropped > 0) {
    staged.emplace(path);
    stage_kept(fd.get(), path, ahead, *staged, tail);
    staged->sync();
  }

  // Locked: the lines appended since. The memo hands back the very lines it
  // had as long as the file only grew (where they lie in it too); anything
  // else is judged again whole.
  base::PathLock lock(path);
  // Reopens the path into `fd`, so what is copied from here on comes from the file `now`
  // describes.
  const std::shared_ptr<const internal::GraphState> now = internal::current_graph(path, &fd);
  std::size_t from = before->lines.size();
  // Compares line pointers, not text. A last line caught half written is a new object once the
  // file has grown, so the half already staged is discarded. The size test comes first because
  // equal would otherwise run past the end of a shorter list.
  if (now->lines.size() < from || !std::equal(before->lines.begin(), before->lines.end(), now->lines.begin())) {
    staged.reset();
    ahead = Kept{};
    tail.clear();
    from = 0;
  }
  Kept rest;
  // Starts at ahead.size: if the early part made 4096 bytes, the first line kept here lies at 4096
  // in the new file.
  keep_lines(now->lines, from, ahead.size, keep, rest);
  if (ahead.dropped + rest.dropped == 0) return 0;
  // Nothing is staged when the first pass dropped no edge or was thrown away. In the first case
  // `ahead` still holds all the early lines and they must be written now; in the second it is
  // empty.
  if (!staged) {
    staged.emplace(path);
    stage_kept(fd.get(), path, ahead, *staged, tail);
  }
  stage_kept(fd.get(), path, rest, *staged, tail);
  staged->commit();
  ahead.lines.insert(ahead.lines.end(), std::make_move_iterator(rest.lines.begin()),
                     std::make_move_iterator(rest.lines.end()));
  internal::graph_written(path, std::move(ahead.lines), ahead.size + rest.size, std::move(tail));
  return ahead.dropped + rest.dropped;
}

namespace {

bool nonempty_text(const Json& edge, std::string_view key) {
  const Json* v = base::find(edge, key);
  return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}

// Both the relation and the source must match: a "precedes" edge from another source is an
// ordinary edge and stays in the index.
bool is_ledger_edge(const Json& edge) {
  const Json* rel = base::find(edge, "rel");
  if (!rel || !rel->is_string()) return false;
  const std::string& r = rel->get_ref<const std::string&>();
  if (r != kPrecedesRel && !r.starts_with(kCausedRelPrefix)) return false;
  const Json* prov = base::find(edge, "provenance");
  const Json* source = prov && prov->is_object() ? base::find(*prov, "source") : nullptr;
  return source && source->is_string() && source->get_ref<const std::string&>() == kLedgerSource;
}

// Any truthy valid_to ends an edge; it is not compared with the clock.
bool is_current(const Json& edge) {
  if (!edge.is_object() || !nonempty_text(edge, "src") || !nonempty_text(edge, "dst")) return false;
  const Json* valid_to = base::find(edge, "valid_to");
  if (valid_to && base::truthy(*valid_to)) return false;
  return !is_ledger_edge(edge);
}

}  // namespace

// The result borrows the caller's edges, which must outlive it.
std::vector<const Json*> current_edges(std::span<const Json* const> edges) {
  std::vector<const Json*> out;
  for (const Json* e : edges) {
    if (e && is_current(*e)) out.push_back(e);
  }
  return out;
}

std::string end_name(const Json& edge, bool dst) {
  const Json* raw = base::find(edge, dst ? "dst_raw" : "src_raw");
  const Json* v = raw ? raw : base::find(edge, dst ? "dst" : "src");
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

void EdgeIndexBuilder::add(const Json& edge) {
  if (!is_current(edge)) return;
  auto node = [&](std::string name) {
    // The size before insertion is the next free number, and a known name keeps its own, so
    // names[by_node[x]] stays x.
    auto [it, fresh] = out_.by_node.try_emplace(std::move(name), static_cast<std::uint32_t>(out_.names.size()));
    if (fresh) out_.names.emplace_back(it->first);
    return it->second;
  };
  const std::uint32_t src = node(end_name(edge, false));
  const std::uint32_t dst = node(end_name(edge, true));
  out_.ends.push_back({src, dst});
  std::uint32_t f = EdgeIndex::kNoFact;
  if (nonempty_text(edge, "fact_id")) {
    const std::string& id = base::find(edge, "fact_id")->get_ref<const std::string&>();
    auto [it, fresh] = fact_number_.try_emplace(id, static_cast<std::uint32_t>(out_.fact_ids.size()));
    if (fresh) out_.fact_ids.push_back(id);
    f = it->second;
  }
  // Pushed for edges without a fact too, so that position i means the same edge in `fact` and in
  // `ends`.
  out_.fact.push_back(f);
}

// Moves the index out of the builder, so it belongs after the last add. Ends (0,1) and (1,2) count
// to [0,1,2,1] and sum to node_first [0,1,3,4], with node_edge [0,0,1,1]: node 1 owns slots 1 and
// 2, edges 0 and 1.
EdgeIndex EdgeIndexBuilder::finish() {
  EdgeIndex out = std::move(out_);
  fact_number_.clear();
  // Each node's edges, ascending: counted, then placed in edge order.
  out.node_first.assign(out.names.size() + 1, 0);
  for (const auto& [src, dst] : out.ends) {
    ++out.node_first[src + 1];
    // An edge from a node to itself is listed once; the placing loop below must make the same test
    // or the slots would not add up.
    if (dst != src) ++out.node_first[dst + 1];
  }
  for (std::size_t n = 1; n < out.node_first.size(); ++n) out.node_first[n] += out.node_first[n - 1];
  out.node_edge.resize(out.node_first.back());
  // A moving copy of the starts, since node_first itself must stay as the ranges' bounds.
  std::vector<std::uint32_t> next(out.node_first.begin(), out.node_first.end() - 1);
  for (std::size_t i = 0; i < out.ends.size(); ++i) {
    const auto [src, dst] = out.ends[i];
    out.node_edge[next[src]++] = static_cast<std::uint32_t>(i);
    if (dst != src) out.node_edge[next[dst]++] = static_cast<std::uint32_t>(i);
  }
  // Kept as long as the cache that holds the index: no spare room.
  out.names.shrink_to_fit();
  out.ends.shrink_to_fit();
  out.fact.shrink_to_fit();
  out.fact_ids.shrink_to_fit();
  return out;
}

EdgeIndex index_edges(std::span<const Json* const> edges) {
  EdgeIndexBuilder b;
  for (const Json* e : edges) {
    if (e) b.add(*e);
  }
  return b.finish();
}

// Walks breadth first, along edges in both directions. With a-b carrying fact 0 and b-c fact 1,
// seed a and depth 2 give [[0],[1]]. There is one layer per hop asked for, empty where the walk
// ran out; a negative depth gives none.
FactLayers related_fact_numbers(const EdgeIndex& index, std::span<const std::uint32_t> seeds, int depth) {
  const std::size_t hops = static_cast<std::size_t>(std::max(depth, 0));
  const std::size_t nodes = index.node_first.empty() ? 0 : index.node_first.size() - 1;
  std::vector<char> reached(nodes, 0);
  std::vector<std::uint32_t> frontier;
  for (const std::uint32_t n : seeds) {
    if (n < nodes && !reached[n]) {
      reached[n] = 1;
      frontier.push_back(n);
    }
  }
  std::vector<char> walked(index.size(), 0);
  std::vector<char> found(index.fact_ids.size(), 0);
  FactLayers layers(hops);
  for (std::size_t hop = 0; hop < hops && !frontier.empty(); ++hop) {
    std::vector<std::uint32_t> next;
    for (const std::uint32_t n : frontier) {
      for (std::uint32_t k = index.node_first[n]; k < index.node_first[n + 1]; ++k) {
        const std::uint32_t i = index.node_edge[k];
        // An edge is listed under both its ends, so it would otherwise be met again from the far
        // one.
        if (walked[i]) continue;
        walked[i] = 1;
        // A fact carried by several edges goes into the nearest layer alone.
        if (const std::uint32_t f = index.fact[i]; f != EdgeIndex::kNoFact && !found[f]) {
          found[f] = 1;
          layers[hop].push_back(f);
        }
        for (const std::uint32_t end : index.ends[i]) {
          if (!reached[end]) {
            reached[end] = 1;
            next.push_back(end);
          }
        }
      }
    }
    // Swapped in after the whole frontier is done, so nodes reached in this hop are not expanded
    // until the next.
    frontier = std::move(next);
  }
  return layers;
}

std::vector<NameSet> related_fact_layers(const EdgeIndex& index, const NameSet& seeds, int depth) {
  // A seed that names no node touches no edge: nothing can reach it either.
  std::vector<std::uint32_t> nodes;
  for (const std::string& name : seeds) {
    if (auto it = index.by_node.find(name); it != index.by_node.end()) nodes.push_back(it->second);
  }
  const FactLayers numbers = related_fact_numbers(index, nodes, depth);
  std::vector<NameSet> layers(numbers.size());
  for (std::size_t hop = 0; hop < numbers.size(); ++hop) {
    layers[hop].reserve(numbers[hop].size());
    for (const std::uint32_t f : numbers[hop]) layers[hop].insert(index.fact_ids[f]);
  }
  return layers;
}

NameSet related_fact_ids(const EdgeIndex& index, const NameSet& seeds, int depth) {
  NameSet facts;
  // Layers share no fact, so merge moves every entry over without copying strings.
  for (NameSet& layer : related_fact_layers(index, seeds, depth)) facts.merge(layer);
  return facts;
}

// Builds an index for this one call; for repeated queries over the same edges, build it once and
// use the overload above.
NameSet related_fact_ids(std::span<const Json* const> edges, const NameSet& seeds, int depth) {
  return related_fact_ids(index_edges(edges), seeds, depth);
}

// Forgets all paths. The next read parses anew at new addresses, so a rewrite_graph_ahead caught
// between its two reads judges the whole file again.
void _clear_graph_memo() { internal::clear_graph_memo(); }
std::size_t _graph_memo_size() { return internal::graph_memo_size(); }

}  // namespace tamberlow::relation_web
