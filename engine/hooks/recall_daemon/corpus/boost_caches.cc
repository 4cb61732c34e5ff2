// The relation-graph and co-use caches the retrieval boosts read. A prompt
// that changes nothing costs one status call per file; a co-use log gains a
// row on nearly every retrieval, so a log that only grew is read on from
// where the last read stopped instead of being read again.
#include "engine/hooks/recall_daemon/corpus/corpus.h"

#include "engine/base/files.h"
#include "engine/base/folder_pin.h"
#include "engine/base/path_identity.h"
#include "engine/base/time.h"

#include <fmt/format.h>

#include <algorithm>

namespace tamberlow::recall_daemon {

namespace {

// The folder of a file's path.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, std::max<std::size_t>(slash, 1));
}

}  // namespace

std::shared_ptr<const GraphSlot> Corpus::_load_graph_cached(const std::string& root, const std::string& reader_ref) {
  const std::vector<entry_vault::Source> sources = entry_vault::resolve_sources(root, reader_ref);
  std::vector<std::pair<std::string, FileStamp>> identity;
  identity.reserve(sources.size());
  for (const entry_vault::Source& s : sources) {
    std::string path = relation_web::graph_path(s.dir);
    const FileStamp stamp = base::file_stamp(path).value_or(FileStamp{});
    identity.emplace_back(std::move(path), stamp);
  }
  const std::string cache_key = graph_key(root);
  if (std::shared_ptr<const GraphSlot> hit = _graph_cache.get(cache_key); hit && hit->identity == identity) return hit;
  std::string key = cache_key;
  for (const auto& [path, stamp] : identity) {
    key += fmt::format("\n{} {} {} {} {} {}", path, stamp.dev, stamp.ino, stamp.mtime_ns, stamp.ctime_ns, stamp.size);
  }
  return _graph_loads.run(key, [&]() -> std::shared_ptr<const GraphSlot> {
    // A load that ended just before this one began may have stored it.
    if (std::shared_ptr<const GraphSlot> hit = _graph_cache.get(cache_key); hit && hit->identity == identity) return hit;
    return build_graph_slot(cache_key, std::move(identity));
  });
}

std::string Corpus::graph_key(const std::string& root) {
  // No root names the global directory, which has one spelling.
  return root.empty() ? root : base::folder_key(root);
}

std::shared_ptr<const GraphSlot> Corpus::build_graph_slot(const std::string& key,
                                                          std::vector<std::pair<std::string, FileStamp>> identity) {
  ++_graph_reads;
  auto slot = std::make_shared<GraphSlot>();
  relation_web::EdgeIndexBuilder walk;
  for (const auto& [path, stamp] : identity) {
    relation_web::for_each_edge(path, [&](const Json& edge) {
      ++slot->records;
      walk.add(edge);
    });
  }
  slot->identity = std::move(identity);
  slot->walk = walk.finish();
  const std::vector<std::string_view>& names = slot->walk.names;
  for (std::uint32_t n = 0; n < names.size(); ++n) {
    for (std::string& w : scoring::_tokens(names[n])) slot->nodes_by_word[std::move(w)].push_back(n);
  }
  for (auto& [word, nodes] : slot->nodes_by_word) nodes.shrink_to_fit();
  _graph_cache.put(key, slot);
  return slot;
}

std::shared_ptr<const AssocSlot> Corpus::_load_assoc_cached(const std::string& given_path, bool ranking) {
  const std::string path = base::canonical_path(given_path);
  // Measured and read in one folder, and kept under the file's identity in
  // it, as the directory's entries are.
  const base::FolderPin folder(folder_of(path));
  const std::string key = base::file_key(path);
  const std::optional<FileStamp> stamp = base::file_stamp(path);
  if (!stamp) return std::make_shared<const AssocSlot>();
  std::shared_ptr<const AssocSlot> hit = _assoc_cache.get(key);
  if (hit && hit->stamp == *stamp) return hit;
  // A ranking goes without what it cannot read at once; the work after its
  // reply reads it.
  const bool same_file = hit && hit->stamp.dev == stamp->dev && hit->stamp.ino == stamp->ino;
  if (ranking && stamp->size - (same_file ? hit->read_to : 0) >= _cold_trace_bytes.load()) {
    return same_file ? hit : std::make_shared<const AssocSlot>();
  }

  // The same file, only longer: fold in the rows appended since.
  const bool grew = hit && hit->stamp.dev == stamp->dev && hit->stamp.ino == stamp->ino &&
                    hit->stamp.size <= stamp->size && hit->read_to > 0;
  std::shared_ptr<AssocSlot> slot;
  if (grew) {
    if (std::optional<entry_vault::AssocTail> tail = entry_vault::load_assoc_since(path, hit->read_to, hit->read_mark)) {
      // Every retrieval adds a co-use row, so the next one lands here: the
      // cached slot is changed in place when no one else holds it, and
      // copied (the whole file's records) only when a reader still does.
      std::shared_ptr<const AssocSlot> taken = _assoc_cache.take(key);
      if (taken == hit) {
        hit.reset();
        if (taken.use_count() == 1) slot = std::const_pointer_cast<AssocSlot>(std::move(taken));
      }
      if (!slot) {
        slot = std::make_shared<AssocSlot>(hit ? *hit : *taken);
      }
      slot->rows.add(tail->records);
      slot->read_to = tail->end;
      slot->read_mark = tail->end_mark;
      slot->block_row_ids += tail->block_row_ids;
      slot->list_bytes += tail->list_bytes;
    }
  }
  if (!slot) {
    // Each record taken in as it is read: a log of older builds holds rows
    // of thousands of ids each.
    slot = std::make_shared<AssocSlot>();
    std::optional<entry_vault::AssocTail> all =
        entry_vault::each_assoc_since(path, 0, std::nullopt, [&](const entry_vault::AssocRecord& r) { slot->rows.add(r); });
    slot->read_to = all ? all->end : 0;
    slot->read_mark = all ? all->end_mark : 0;
    slot->block_row_ids = all ? all->block_row_ids : 0;
    slot->list_bytes = all ? all->list_bytes : 0;
  }
  slot->stamp = *stamp;
  if (_assoc_cache.size() >= ASSOC_CACHE_CAP) _assoc_cache.clear();
  _assoc_cache.put(key, slot);
  return slot;
}

void Corpus::_warm_caches(const std::string& root, const std::string& reader_ref) {
  try {
    for (const entry_vault::Source& src : entry_vault::resolve_sources(root, reader_ref)) {
      (void)_current_cached(src.scope, src.dir);
      (void)_load_assoc_cached(entry_vault::assoc_path(src.dir));
    }
  } catch (const std::exception&) {
    // The next retrieval reads the same files and reports what fails.
  }
}

void Corpus::_fold_old_traces(const std::string& root, const std::string& reader_ref) {
  std::vector<std::string> old_traces;
  try {
    for (const entry_vault::Source& src : entry_vault::resolve_sources(root, reader_ref)) {
      const std::shared_ptr<const AssocSlot> assoc = _load_assoc_cached(entry_vault::assoc_path(src.dir));
      if (entry_vault::old_use_bytes(entry_vault::jsonl_path(src.dir)) >= OLD_TRACES_FOLD_BYTES ||
          assoc->block_row_ids >= OLD_TRACES_FOLD_ROW_IDS || assoc->list_bytes >= OLD_TRACES_FOLD_BYTES) {
        old_traces.push_back(src.dir);
      }
    }
  } catch (const std::exception&) {
    // The next retrieval reads the same files and reports what fails.
  }
  for (const std::string& dir : old_traces) {
    // Once for the files as they are: a fold that cannot replace them (a
    // folder that cannot be written) is not tried again for every prompt.
    const base::FolderPin folder(dir);
    const std::pair<FileStamp, FileStamp> files{
        base::file_stamp(entry_vault::uses_path(entry_vault::jsonl_path(dir))).value_or(FileStamp{}),
        base::file_stamp(entry_vault::assoc_path(dir)).value_or(FileStamp{})};
    const bool tried = _old_traces_folded.with([&](auto& m) {
      auto [it, fresh] = m.try_emplace(base::folder_key(dir), files);
      if (!fresh && it->second == files) return true;
      it->second = files;
      return false;
    });
    if (tried) continue;
    try {
      // What was read of the files goes first: the fold writes them anew,
      // and reads them whole meanwhile.
      (void)_assoc_cache.take(base::file_key(base::canonical_path(entry_vault::assoc_path(dir))));
      entry_vault::forget_use_counts(entry_vault::jsonl_path(dir));
      entry_vault::fold_use_files(dir, base::now_unix());
    } catch (const std::exception&) {
      // The files are as they were; the next pass folds them.
    }
    ++_old_traces_folds;
  }
}

}  // namespace tamberlow::recall_daemon
