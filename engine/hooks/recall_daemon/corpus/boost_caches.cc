// The relation-graph and co-use caches the retrieval boosts read. A prompt
// that changes nothing costs one status call per file; a co-use log gains a
// row on nearly every retrieval, so a log that only grew is folded in from
// where the last read stopped instead of being counted again.
#include "engine/hooks/recall_daemon/corpus/corpus.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <unordered_set>

namespace tamberlow::recall_daemon {

namespace {

void index_pair(AssocSlot& slot, std::size_t k) {
  const entry_vault::AssocCount& c = slot.counts[k];
  slot.by_id[c.a].push_back(k);
  if (c.b != c.a) slot.by_id[c.b].push_back(k);
}

// Adds `rows` to `slot`, pairs new to it appended.
void add_rows(AssocSlot& slot, std::vector<entry_vault::AssocCount> rows) {
  for (entry_vault::AssocCount& row : rows) {
    std::size_t at = slot.counts.size();
    // An existing pair is found through its first id's positions.
    if (auto it = slot.by_id.find(row.a); it != slot.by_id.end()) {
      for (std::size_t k : it->second) {
        if (slot.counts[k].a == row.a && slot.counts[k].b == row.b) {
          at = k;
          break;
        }
      }
    }
    if (at < slot.counts.size()) {
      slot.counts[at].n += row.n;
    } else {
      slot.counts.push_back(std::move(row));
      index_pair(slot, at);
    }
  }
}

// A slot of `rows` alone.
std::shared_ptr<AssocSlot> slot_of(std::vector<entry_vault::AssocCount> rows) {
  auto slot = std::make_shared<AssocSlot>();
  slot->counts = std::move(rows);
  for (std::size_t k = 0; k < slot->counts.size(); ++k) index_pair(*slot, k);
  return slot;
}

}  // namespace

std::optional<FileStamp> _stat_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
                   static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                   static_cast<long long>(st.st_size)};
}

std::shared_ptr<const GraphSlot> Corpus::_load_graph_cached(const std::string& root, const std::string& reader_ref) {
  const std::vector<entry_vault::Source> sources = entry_vault::resolve_sources(root, reader_ref);
  std::vector<std::pair<std::string, FileStamp>> identity;
  identity.reserve(sources.size());
  for (const entry_vault::Source& s : sources) {
    std::string path = relation_web::graph_path(s.dir);
    const FileStamp stamp = _stat_file(path).value_or(FileStamp{});
    identity.emplace_back(std::move(path), stamp);
  }
  if (std::shared_ptr<const GraphSlot> hit = _graph_cache.get(root); hit && hit->identity == identity) return hit;
  std::string key = root;
  for (const auto& [path, stamp] : identity) {
    key += fmt::format("\n{} {} {} {} {}", path, stamp.dev, stamp.ino, stamp.mtime_ns, stamp.size);
  }
  return _graph_loads.run(key, [&]() -> std::shared_ptr<const GraphSlot> {
    // A load that ended just before this one began may have stored it.
    if (std::shared_ptr<const GraphSlot> hit = _graph_cache.get(root); hit && hit->identity == identity) return hit;
    return build_graph_slot(root, std::move(identity));
  });
}

std::shared_ptr<const GraphSlot> Corpus::build_graph_slot(const std::string& root,
                                                          std::vector<std::pair<std::string, FileStamp>> identity) {
  auto slot = std::make_shared<GraphSlot>();
  for (const auto& [path, stamp] : identity) {
    relation_web::GraphSnapshot snap = relation_web::load_graph_snapshot(path);
    slot->edges.insert(slot->edges.end(), snap.edges->begin(), snap.edges->end());
    slot->snapshots.push_back(std::move(snap));
  }
  slot->identity = std::move(identity);
  slot->walk = relation_web::index_edges(slot->edges);
  std::unordered_set<std::string> seen;
  for (const Json* e : slot->walk.current) {
    for (bool dst : {false, true}) {
      std::string name = relation_web::end_name(*e, dst);
      if (!seen.insert(name).second) continue;
      std::vector<std::string> words = scoring::_tokens(name);
      for (const std::string& w : words) slot->names_by_word[w].push_back(slot->seed_index.size());
      slot->seed_index.emplace_back(std::move(name), std::move(words));
    }
  }
  _graph_cache.put(root, slot);
  return slot;
}

std::shared_ptr<const AssocSlot> Corpus::_load_assoc_cached(const std::string& path) {
  const std::optional<FileStamp> stamp = _stat_file(path);
  if (!stamp) return std::make_shared<const AssocSlot>();
  std::shared_ptr<const AssocSlot> hit = _assoc_cache.get(path);
  if (hit && hit->stamp == *stamp) return hit;

  // The same file, only longer: fold in the rows appended since.
  const bool grew = hit && hit->stamp.dev == stamp->dev && hit->stamp.ino == stamp->ino &&
                    hit->stamp.size <= stamp->size && hit->read_to > 0;
  std::shared_ptr<AssocSlot> slot;
  if (grew) {
    if (std::optional<entry_vault::AssocTail> tail = entry_vault::load_assoc_since(path, hit->read_to, hit->read_mark)) {
      // Every retrieval adds a co-use row, so the next one lands here: the
      // cached slot is changed in place when no one else holds it, and
      // copied (the whole file's pairs) only when a reader still does.
      std::shared_ptr<const AssocSlot> taken = _assoc_cache.take(path);
      if (taken == hit) {
        hit.reset();
        if (taken.use_count() == 1) slot = std::const_pointer_cast<AssocSlot>(std::move(taken));
      }
      if (!slot) {
        const AssocSlot& base = hit ? *hit : *taken;
        slot = std::make_shared<AssocSlot>();
        slot->counts = base.counts;
        slot->by_id = base.by_id;
      }
      add_rows(*slot, std::move(tail->counts));
      slot->read_to = tail->end;
      slot->read_mark = tail->end_mark;
    }
  }
  if (!slot) {
    std::optional<entry_vault::AssocTail> all = entry_vault::load_assoc_since(path, 0);
    slot = slot_of(all ? std::move(all->counts) : std::vector<entry_vault::AssocCount>{});
    slot->read_to = all ? all->end : 0;
    slot->read_mark = all ? all->end_mark : 0;
  }
  slot->stamp = *stamp;
  if (_assoc_cache.size() >= ASSOC_CACHE_CAP) _assoc_cache.clear();
  _assoc_cache.put(path, slot);
  return slot;
}

}  // namespace tamberlow::recall_daemon
