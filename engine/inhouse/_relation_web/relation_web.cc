#include "engine/inhouse/_relation_web/relation_web.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/path_locks.h"
#include "engine/base/time.h"
#include "engine/inhouse/_relation_web/graph_memo.h"

#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace tamberlow::relation_web {

namespace {

constexpr std::string_view kGraphFile = "graph.jsonl";

bool is_text(const Json& edge, std::string_view key) {
  const Json* v = base::find(edge, key);
  return v && v->is_string();
}

bool all_finite(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const Json& item : v) {
      if (!all_finite(item)) return false;
    }
  }
  return true;
}

std::string parent_dir(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string graph_path(std::string_view dir) {
  if (dir.empty()) throw std::invalid_argument("graph_path: empty memory directory");
  std::string p(dir);
  if (p.back() != '/') p += '/';
  p += kGraphFile;
  return p;
}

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

bool append_edge(const std::string& path, const Json& edge) {
  if (!edge.is_object() || !is_text(edge, "src") || !is_text(edge, "rel") || !is_text(edge, "dst")) return false;
  if (!all_finite(edge)) return false;
  const std::string line = base::dump_spaced(edge, base::NonAscii::kKeep) + "\n";
  {
    base::PathLock lock(path);
    if (!base::make_dirs(parent_dir(path)) || !base::append_locked(path, line)) return false;
  }
  base::sync_appended(path);
  return true;
}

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
  return {std::shared_ptr<const std::vector<const Json*>>(std::move(state), edges)};
}

std::size_t rewrite_graph(const std::string& path, const std::function<bool(const Json& edge)>& keep) {
  base::PathLock lock(path);
  const std::shared_ptr<const internal::GraphState> state = internal::current_graph(path);
  std::vector<internal::LinePtr> kept;
  kept.reserve(state->lines.size());
  std::size_t dropped = 0;
  std::size_t bytes = 0;
  for (const internal::LinePtr& line : state->lines) {
    if (line->edge && !keep(*line->edge)) {
      ++dropped;
      continue;
    }
    bytes += line->text.size() + 1;
    kept.push_back(line);
  }
  if (dropped == 0) return 0;
  std::string text;
  text.reserve(bytes);
  for (const internal::LinePtr& line : kept) {
    text += line->text;
    text += '\n';
  }
  if (!base::atomic_write(path, text, base::TmpName::kShared)) {
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot rewrite " + path);
  }
  internal::graph_written(path, std::move(kept), text);
  return dropped;
}

void _clear_graph_memo() { internal::clear_graph_memo(); }
std::size_t _graph_memo_size() { return internal::graph_memo_size(); }

}  // namespace tamberlow::relation_web
