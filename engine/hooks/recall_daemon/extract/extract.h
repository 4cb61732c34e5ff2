// Extraction: one captured turn becomes memories. Windowing the transcript,
// the extractor calls, the extract request (ledger capture, derived edges,
// reconciliation and ingestion through Ingest), and the outcome feedback that
// judges the memories injected before the turn.
//
// Holds (built with extraction): extract, _extract_transcript,
// _auto_outcome_feedback.
#pragma once

#include "engine/hooks/recall_daemon/corpus/corpus.h"
#include "engine/hooks/recall_daemon/engine_state.h"
#include "engine/hooks/recall_daemon/ingest/ingest.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"
#include "engine/hooks/recall_daemon/retrieval/retrieval.h"

#include <functional>
#include <optional>
#include <string>

namespace tamberlow::recall_daemon {

// The read tools' revise (a corrected copy supersedes an entry), which
// outcome feedback calls when automatic revision is on. The read tools take
// the whole engine, which sits above this component, so the engine binds
// this seam to its own revise.
struct ReviseArgs {
  std::string ws;
  std::string root;
  std::string entry_id;
  std::string text;
  std::optional<std::string> detail;
  std::optional<std::string> command;
  std::optional<std::string> why;
};
using ReviseFn = std::function<Json(const ReviseArgs& args)>;

class Extract {
 public:
  Extract(EngineState& state, ModelPool& models, Corpus& corpus, Retrieval& retrieval, Ingest& ingest)
      : state_(state), models_(models), corpus_(corpus), retrieval_(retrieval), ingest_(ingest) {}
  Extract(const Extract&) = delete;
  Extract& operator=(const Extract&) = delete;

  // Bound once by the engine, before any thread starts.
  ReviseFn revise;

 private:
  [[maybe_unused]] EngineState& state_;
  [[maybe_unused]] ModelPool& models_;
  [[maybe_unused]] Corpus& corpus_;
  [[maybe_unused]] Retrieval& retrieval_;
  [[maybe_unused]] Ingest& ingest_;
};

}  // namespace tamberlow::recall_daemon
