#include "engine/hooks/recall_daemon/read_tools/tools_engine.h"

#include "engine/base/path_identity.h"
#include "engine/hooks/recall_daemon/corpus/model_access.h"

#include <memory>
#include <unordered_map>
#include <stdexcept>

namespace tamberlow::recall_daemon {

namespace {

// The owner of a list the engine handed to the tools, and its deleter, by
// which an owner is known to be one (std::get_deleter checks the type).
struct LoadedOwner {
  LoadedEntries list;
};
struct DeleteOwner {
  void operator()(const void* p) const { delete static_cast<const LoadedOwner*>(p); }
};

// Vectors the engine worked out, kept in the engine's own form.
struct HeldVectors final : recall_ops::EntryVectors {
  recall_daemon::EntryVectors vecs;  // qualified: the base names itself EntryVectors
};

// The engine's list behind a view, when the view is one the engine made and
// still covers the whole list.
const LoadedEntries* engine_list(const recall_ops::LoadedEntries& view) {
  if (std::get_deleter<DeleteOwner>(view.owner) == nullptr) return nullptr;
  const auto* owner = static_cast<const LoadedOwner*>(view.owner.get());
  if (owner->list.entries.data() != view.entries.data() || owner->list.entries.size() != view.entries.size()) {
    return nullptr;
  }
  return &owner->list;
}

}  // namespace

std::string ToolsEngine::_reader_ref(const std::string& root, const Json& ws, const Json& agent) {
  return corpus_._reader_ref(Json(root), ws, agent);
}

recall_ops::LoadedEntries ToolsEngine::_load_all(const std::string& root, const std::string& reader_ref) {
  const auto* owner = new LoadedOwner{corpus_._load_all(root, reader_ref)};
  recall_ops::LoadedEntries view;
  view.owner = std::shared_ptr<const void>(static_cast<const void*>(owner), DeleteOwner{});
  view.entries = owner->list.entries;
  view.core = owner->list.core;
  return view;
}

std::optional<std::string> ToolsEngine::_resolve_id(const std::string& root, const Json& ws, const Json& entry_id) {
  return curation_._resolve_id(root, ws, entry_id);
}

std::optional<std::string> ToolsEngine::_find_dir(const std::string& root, const Json& ws,
                                                  const std::string& entry_id) {
  return corpus_._find_dir(root, ws, entry_id);
}

void ToolsEngine::_record_uses(const recall_ops::LoadedEntries& entries, const std::vector<Json>& injected_ids) {
  if (const LoadedEntries* list = engine_list(entries)) return corpus_._record_uses(*list, injected_ids);
  corpus_._record_uses(entries.entries, injected_ids);
}

void ToolsEngine::_record_injected(const std::string& root, const Json& ws, const std::vector<Json>& injected_ids) {
  corpus_._record_injected(root, ws, injected_ids);
}

recall_ops::RelatedIds ToolsEngine::_graph_related_ids(const std::string& root, const std::string& reader_ref,
                                                       const std::string& query) {
  RelatedIds ids = retrieval_._graph_related_ids(root, reader_ref, query);
  return {std::move(ids.near), std::move(ids.far)};
}

recall_ops::Embedder ToolsEngine::_ensure_embedder() { return engine_embedder(models_); }

std::shared_ptr<const recall_ops::EntryVectors> ToolsEngine::_entry_vectors(const recall_ops::Embedder& embedder,
                                                                            const recall_ops::LoadedEntries& entries) {
  auto held = std::make_shared<HeldVectors>();
  const LoadedEntries* list = engine_list(entries);
  held->vecs = list != nullptr ? corpus_._entry_vectors(embedder, *list) : corpus_._entry_vectors(embedder, entries.entries);
  return held;
}

std::unordered_map<std::string, double> ToolsEngine::_bulk_sims(std::span<const float> qv,
                                                                const recall_ops::LoadedEntries& entries,
                                                                const recall_ops::EntryVectors& vecs) {
  const auto* held = dynamic_cast<const HeldVectors*>(&vecs);
  if (held == nullptr) throw std::invalid_argument("entry vectors not made by this engine");
  // A whole loaded list uses (and keeps) the directories' cached matrices;
  // a part of one gets matrices of its own, so the cached ones, which every
  // retrieval reuses, stay as they are.
  if (const LoadedEntries* list = engine_list(entries)) return corpus_._bulk_sims(qv, *list, held->vecs).to_semantic_by_id();
  return corpus_._bulk_sims_once(qv, entries.entries, held->vecs).to_semantic_by_id();
}

void ToolsEngine::_matcache_drop(const std::string& mem_dir) { corpus_._matcache.erase(base::folder_key(mem_dir)); }

std::vector<std::pair<std::string, long long>> ToolsEngine::_co_use_counts(const std::string& dir,
                                                                           const std::string& id) {
  // From the corpus's cache of the file, which retrieval keeps up to date:
  // only the rows appended since its last read are parsed.
  const std::shared_ptr<const AssocSlot> slot = corpus_._load_assoc_cached(entry_vault::assoc_path(dir));
  std::vector<std::pair<std::string, long long>> counts;
  std::unordered_map<std::string_view, std::size_t> at;
  const std::string_view asked[] = {id};
  for (const AssocRows::Pair& p : slot->rows.pairs_of(asked)) {
    const std::string_view other = slot->rows.id(p.a) == id ? slot->rows.id(p.b) : slot->rows.id(p.a);
    auto [it, fresh] = at.emplace(other, counts.size());
    if (fresh) counts.emplace_back(std::string(other), 0);
    counts[it->second].second += p.n;
  }
  return counts;
}

}  // namespace tamberlow::recall_daemon
