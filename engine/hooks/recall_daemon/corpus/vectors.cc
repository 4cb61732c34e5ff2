// Entry vectors: from each directory's embedding cache, the missing ones
// embedded in chunks and appended to that cache for the next retrieval.
#include "engine/base/log.h"
#include "engine/hooks/_model_runtime/model_runtime.h"
#include "engine/hooks/recall_daemon/corpus/corpus.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

namespace tamberlow::recall_daemon {

namespace ec = embedding_cache;

std::optional<Vector> EntryVectors::find(std::string_view id) const {
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void EntryVectors::put_view(const std::string& id, Vector v, std::shared_ptr<const void> owner) {
  if (owner && (owners_.empty() || owners_.back() != owner)) owners_.push_back(std::move(owner));
  map_.insert_or_assign(id, v);
}

void EntryVectors::put(const std::string& id, std::vector<float> v) {
  owned_.push_back(std::move(v));
  map_.insert_or_assign(id, Vector(owned_.back()));
}

EntryVectors Corpus::_entry_vectors(const Embedder& embedder, std::span<const Entry> entries) {
  EntryVectors out;
  std::vector<const Json*> missing;
  std::map<std::string, std::shared_ptr<const ec::EmbeddingMap>> caches;  // loaded once per call
  for (const Entry& e : entries) {
    const std::string dir = base::get_str(*e, "_dir");
    const std::string id = base::get_str(*e, "id");
    std::optional<Vector> cached;
    if (!dir.empty()) {
      auto it = caches.find(dir);
      if (it == caches.end()) it = caches.emplace(dir, ec::_load_embed_cache(dir)).first;
      cached = it->second->find(id);
      if (cached) out.put_view(id, *cached, it->second);
    }
    if (!cached) missing.push_back(e.get());
  }
  if (missing.empty()) return out;

  // New vectors per directory, directories in order of first appearance.
  std::vector<std::pair<std::string, ec::IdVecs>> fresh;
  for (std::size_t start = 0; start < missing.size(); start += EMB_CHUNK) {
    const std::size_t end = std::min(missing.size(), start + EMB_CHUNK);
    std::vector<std::string> texts;
    texts.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      texts.push_back(model_runtime::_e5_passage(base::get_str(*missing[i], "text")));
    }
    std::optional<std::vector<Embedding>> got = embedder(texts);
    if (!got || got->empty() || got->size() != texts.size()) {
      base::logf("embed batch failed ({} texts) — retrying next retrieval", texts.size());
      std::fflush(stderr);
      continue;
    }
    for (std::size_t i = start; i < end; ++i) {
      const Json& e = *missing[i];
      const std::string id = base::get_str(e, "id");
      Embedding& v = (*got)[i - start];
      const std::string dir = base::get_str(e, "_dir");
      if (!dir.empty() && !id.empty()) {
        auto it = std::find_if(fresh.begin(), fresh.end(), [&](const auto& p) { return p.first == dir; });
        if (it == fresh.end()) it = fresh.insert(fresh.end(), {dir, {}});
        it->second.emplace_back(id, std::vector<double>(v.begin(), v.end()));
      }
      out.put(id, std::move(v));
    }
  }
  for (const auto& [dir, id_vecs] : fresh) {
    // A cache that cannot be written costs only the saving: the vectors are
    // still in this call's result, and the next call embeds them again.
    try {
      ec::_append_embed_vectors(dir, id_vecs);
    } catch (const ec::EmbedCacheError&) {
    }
  }
  return out;
}

}  // namespace tamberlow::recall_daemon
