// Ingestion: candidates become de-duplicated, reconciled memory entries
// (duplicate detection, supersession, reconciliation with near matches) with
// their relation edges and the edges derived from the event ledger.
//
//   records.h     candidate fields and defaults, step spans, episodic
//                 recurrence, IngestStats
//   alike.h       the entries alike enough to a candidate to be its
//                 duplicate: the one it duplicates, or the one it resembles
//   ingest.cc     ingest_candidates, _ingest_into
//   reconcile.cc  _reconcile_candidates, reconcile_into and their prompt
//                 and verdicts
//   event_edges.cc, event_edge_cache.cc
//                 _derive_event_edges: the ledger's edges in the graph
//
// Every operation runs on the caller's thread. Ingestion holds the memory
// directory's write lock (entry_vault::DirWriteLock) from its load to its
// last append, and reconciliation holds it for its salience changes; the
// entry store and the relation graph serialise their own files.
#pragma once

#include "engine/hooks/recall_daemon/common/engine_state.h"
#include "engine/hooks/recall_daemon/corpus/corpus.h"
#include "engine/hooks/recall_daemon/ingest/records.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlow::recall_daemon {

// A pair the extractor gave a verdict on: the candidate's position, the
// entry's id, and the verdict acted on ("update", "confirm", or another
// text, which keeps both).
struct ReconcileVerdict {
  std::size_t candidate = 0;
  std::string id;
  std::string verdict;
};

// What reconciliation leaves for ingestion.
struct ReconcileResult {
  // The candidates that did not confirm an existing entry, in input order,
  // as the very same maps.
  std::vector<Record> kept;
  // How many candidates confirmed an existing entry.
  int confirmed = 0;
  // The pairs the extractor judged, in pair order; a pair it gave no
  // verdict for (no answer, none for that pair) is not among them.
  std::vector<ReconcileVerdict> judged;
};

// The candidates reconciliation pairs with an entry.
enum class ReconcileReach {
  // Those close to one entry (RECONCILE_MIN_SIM up to DUP_SIM_SEMANTIC),
  // and those that resemble one (alike.h): the extract request.
  kNearAndResembling,
  // Those that resemble one only: a fact stated outright, which is a new
  // fact unless it corrects or restates one alike enough to be its
  // duplicate.
  kResembling,
};

// One pair shown to the extractor: a candidate and the existing entry
// closest to it.
struct ReconcilePair {
  std::size_t cand_idx = 0;
  Entry entry;
};

// The reconciliation prompt: RECONCILE_PROMPT, a blank line, then per pair k
// "k. NEW: <candidate text>\n   EXISTING: <entry text>", pairs joined by "\n";
// each text may be cut to a fair share of the extractor's context (its
// beginning kept), the rest never.
model_runtime::PromptParts reconcile_prompt(const std::vector<Record>& candidates,
                                            const std::vector<ReconcilePair>& pairs);

// The verdicts of an answer by pair number: items that are maps with an
// integer "i"; the verdict is "op" as text, trimmed and lower-cased ("" when
// missing); a later item for the same number wins.
std::map<long long, std::string> reconcile_verdicts(const std::optional<std::string>& reply);

// A candidate and the entry it was found alike to: its position in the
// list, and the id of the closest such entry, stored before or written by
// the same ingestion.
struct AlikeMatch {
  std::size_t candidate = 0;
  std::string id;
};

// What an ingestion found of its candidates beside the entries alike
// enough to be their duplicates (alike.h), in candidate order.
struct AlikeFound {
  // Skipped as near-duplicates: the entry each restates.
  std::vector<AlikeMatch> duplicates;
  // Stored beside an entry they resemble without restating it (and do not
  // retire): another fact worded alike, or a correction no one judged.
  std::vector<AlikeMatch> resembled;
};

class Ingest {
 public:
  Ingest(ModelPool& models, Corpus& corpus);
  Ingest(const Ingest&) = delete;
  Ingest& operator=(const Ingest&) = delete;

  // Stamps a new entry with its file anchors (`files`, `file_state`, the
  // provenance `commit`) before it is written. Bound to the code-state
  // library's anchoring by the constructor; empty leaves entries unanchored.
  // Set before any thread starts.
  std::function<void(Json& entry, const std::string& mem_dir)> _anchor_files;

  // Ingests into the memory directory of `scope` ("channel" unless told).
  Json ingest_candidates(const std::string& ws, const std::string& root, const std::vector<Record>& candidates,
                         const OptNow& now = std::nullopt, std::string_view scope = "channel",
                         AlikeFound* found = nullptr);

  // Turns candidates into entries of `mem_dir` and returns IngestStats. The
  // candidates' `text`, `detail`, `command` and `subject` are rewritten in
  // place with paths normalised. A candidate that is not a map, and any error
  // of the entry store, the relation graph or anchoring, ends the ingestion
  // with that error; what was written before it stays. When `found` is
  // given, it gets each candidate skipped as a near-duplicate and each one
  // stored beside an entry it resembles.
  Json _ingest_into(const std::string& mem_dir, const std::vector<Record>& candidates,
                    const OptNow& now = std::nullopt, AlikeFound* found = nullptr);

  // See records.h.
  static bool _episodic_recurrence(const Json& cand, const Json& entry, const OptNow& now = std::nullopt) {
    return recall_daemon::_episodic_recurrence(cand, entry, now);
  }

  // Shows candidates that are close to one current entry of the channel
  // directory without being duplicates of it, or that resemble one
  // (alike.h), to the extractor (one call, never starting it) and applies
  // its verdicts: "update" links the candidate to the entry through
  // `supersedes`, "confirm" drops the candidate and raises the entry's
  // salience, anything else keeps both. Close candidates are found by
  // vectors only; resembling ones by vectors, or by words when there are
  // none, as ingestion finds duplicates. Returns the candidates unchanged
  // with 0 when there is no running extractor, no current entry or no
  // pair.
  ReconcileResult _reconcile_candidates(const std::string& ws, const std::string& root,
                                        const std::vector<Record>& candidates);
  // The same over the current entries of `mem_dir`, pairing those `reach`
  // takes.
  ReconcileResult reconcile_into(const std::string& mem_dir, const std::vector<Record>& candidates,
                                 ReconcileReach reach);

  // Brings the event edges of `mem_dir`'s relation graph in step with the
  // latest EVENT_EDGE_WINDOW events of its ledger (event_edges.h) and
  // returns the number of edges appended; 0 when the ledger is empty or
  // anything failed, with whatever was written before the failure kept.
  // The graph is not touched for an empty ledger. Logs nothing.
  int _derive_event_edges(const std::string& mem_dir);

 private:
  ModelPool& models_;
  Corpus& corpus_;
};

}  // namespace tamberlow::recall_daemon
