// The engine as the read tools see it: recall_ops::Engine implemented over
// the engine's components. The tools library cannot name the engine's own
// types (it never links the engine), so the few values that cross differ in
// form: a loaded list travels as a view whose owner is the engine's
// LoadedEntries, which the engine's members recognise and use whole.
#pragma once

#include "engine/hooks/_recall_ops/recall_ops.h"
#include "engine/hooks/recall_daemon/corpus/corpus.h"
#include "engine/hooks/recall_daemon/curation/curation.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"
#include "engine/hooks/recall_daemon/retrieval/retrieval.h"

namespace tamberlow::recall_daemon {

class ToolsEngine final : public recall_ops::Engine {
 public:
  ToolsEngine(ModelPool& models, Corpus& corpus, Retrieval& retrieval, Curation& curation)
      : models_(models), corpus_(corpus), retrieval_(retrieval), curation_(curation) {}
  ToolsEngine(const ToolsEngine&) = delete;
  ToolsEngine& operator=(const ToolsEngine&) = delete;

  std::string _reader_ref(const std::string& root, const Json& ws, const Json& agent) override;
  recall_ops::LoadedEntries _load_all(const std::string& root, const std::string& reader_ref) override;
  std::optional<std::string> _resolve_id(const std::string& root, const Json& ws, const Json& entry_id) override;
  std::optional<std::string> _find_dir(const std::string& root, const Json& ws, const std::string& entry_id) override;
  void _record_uses(const recall_ops::LoadedEntries& entries, const std::vector<Json>& injected_ids) override;
  void _record_injected(const std::string& root, const Json& ws, const std::vector<Json>& injected_ids) override;
  recall_ops::RelatedIds _graph_related_ids(const std::string& root, const std::string& reader_ref,
                                            const std::string& query) override;
  recall_ops::Embedder _ensure_embedder() override;
  std::shared_ptr<const recall_ops::EntryVectors> _entry_vectors(const recall_ops::Embedder& embedder,
                                                                 const recall_ops::LoadedEntries& entries) override;
  std::unordered_map<std::string, double> _bulk_sims(std::span<const float> qv, const recall_ops::LoadedEntries& entries,
                                                     const recall_ops::EntryVectors& vecs) override;
  void _matcache_drop(const std::string& mem_dir) override;
  std::vector<std::pair<std::string, long long>> _co_use_counts(const std::string& dir, const std::string& id) override;

 private:
  ModelPool& models_;
  Corpus& corpus_;
  Retrieval& retrieval_;
  Curation& curation_;
};

}  // namespace tamberlow::recall_daemon
