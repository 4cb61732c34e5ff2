// Making a project ready before its first prompt: what the first retrieval
// would read, read ahead of it, and nothing written.
#include "engine/base/files.h"
#include "engine/base/path_identity.h"
#include "engine/base/path_norm.h"
#include "engine/hooks/recall_daemon/corpus/bulk_sims.h"
#include "engine/hooks/recall_daemon/corpus/corpus.h"

#include <algorithm>

namespace tamberlow::recall_daemon {

void Corpus::_prepare(const std::string& root, const std::string& reader_ref) {
  const std::vector<entry_vault::Source> sources = entry_vault::resolve_sources(root, reader_ref);
  const bool older_vectors = std::any_of(sources.begin(), sources.end(), [](const entry_vault::Source& s) {
    return base::file_exists(base::join_path(s.dir, embedding_cache::LEGACY_EMBED_FILE));
  });
  if (older_vectors) return;  // their first read converts them: a write
  const bool vectors = models_._embedder.snapshot() || !models_.embed_identity().empty();
  const LoadedEntries entries = _load_all(root, reader_ref);
  for (const entry_vault::Source& s : sources) (void)_load_assoc_cached(entry_vault::assoc_path(s.dir));
  (void)_load_graph_cached(root, reader_ref);
  if (!vectors || entries.empty()) return;
  // The cached vectors as a retrieval views them, in list order, and the
  // matrices a retrieval's similarities are multiplied from.
  const EntryKeys& keys = *entries.keys();
  EntryVectors vecs;
  vecs.begin_list(entries.entries, keys.owner);
  const std::vector<std::optional<Vector>> cached = cached_by_slot(entries, models_.embed_identity(), vecs);
  for (std::size_t i = 0; i < cached.size(); ++i) {
    if (cached[i]) vecs.append_map_view(keys.id[i], *cached[i], i);
  }
  (void)plan_sims(entries.entries, keys, vecs, /*cached=*/true);
}

bool Corpus::_loaded(const std::string& root, const std::string& reader_ref) {
  for (const entry_vault::Source& s : entry_vault::resolve_sources(root, reader_ref)) {
    if (!_entries_cache.get(base::folder_key(base::canonical_dir(s.dir)))) return false;
  }
  return true;
}

}  // namespace tamberlow::recall_daemon
