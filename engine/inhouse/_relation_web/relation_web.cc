#include "engine/inhouse/_relation_web/relation_web.h"

#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/path_locks.h"
#include "engine/base/text.h"
#include "engine/base/time.h"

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

// The file's text; nullopt when it does not exist. Other failures throw.
std::optional<std::string> read_existing(const std::string& path) {
  errno = 0;
  std::optional<std::string> text = base::read_file(path);
  if (text) return text;
  const int err = errno;
  if (err == ENOENT || !base::file_exists(path)) return std::nullopt;
  throw std::system_error(err ? err : EIO, std::generic_category(), "cannot read " + path);
}

std::optional<Json> edge_of_line(std::string_view line) {
  if (base::strip(line).empty()) return std::nullopt;
  std::optional<Json> v = base::parse_json(line);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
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
  base::PathLock lock(path);
  if (!base::make_dirs(parent_dir(path))) return false;
  return base::append_locked(path, line);
}

std::vector<Json> load_graph(const std::string& path) {
  std::optional<std::string> text;
  {
    base::PathLock lock(path);
    text = read_existing(path);
  }
  std::vector<Json> edges;
  if (!text) return edges;
  for (const std::string& line : base::split_lf(*text)) {
    if (auto e = edge_of_line(line)) edges.push_back(std::move(*e));
  }
  return edges;
}

std::size_t rewrite_graph(const std::string& path, const std::function<bool(const Json& edge)>& keep) {
  base::PathLock lock(path);
  const std::optional<std::string> text = read_existing(path);
  if (!text) return 0;
  std::string kept;
  kept.reserve(text->size());
  std::size_t dropped = 0;
  for (const std::string& line : base::split_lf(*text)) {
    if (line.empty()) continue;
    if (auto e = edge_of_line(line); e && !keep(*e)) {
      ++dropped;
      continue;
    }
    kept += line;
    kept += '\n';
  }
  if (dropped == 0) return 0;
  if (!base::atomic_write(path, kept, base::TmpName::kShared)) {
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot rewrite " + path);
  }
  return dropped;
}

}  // namespace tamberlow::relation_web
