// Extraction: one captured turn becomes memories. Windowing the transcript,
// the extractor calls, the extract request (ledger capture, derived edges,
// reconciliation and ingestion through Ingest), and the outcome feedback that
// judges the memories injected before the turn.
//
//   windowing.h             goal line, dated header, windows and their heads
//   transcript_extraction.h the window calls, repair, merge and filters
//   extract.cc              the engine's _extract_transcript and extract
//   outcome_feedback.cc     the verdicts on the memories injected before a turn
#pragma once

#include "engine/hooks/recall_daemon/common/engine_state.h"
#include "engine/hooks/recall_daemon/corpus/corpus.h"
#include "engine/hooks/recall_daemon/extract/transcript_extraction.h"
#include "engine/hooks/recall_daemon/ingest/ingest.h"
#include "engine/hooks/recall_daemon/models/model_pool.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Judges the memories injected before a turn against the turn (ws, root,
// transcript); returns the verdicts applied and never fails its caller.
// Extract binds it to its own outcome_feedback; tests may replace it.
using OutcomeFeedbackFn = std::function<int(const std::string& ws, const std::string& root,
                                            const std::string& transcript)>;

// A session summary shorter than this many characters says nothing.
inline constexpr std::size_t SESSION_SUMMARY_MIN_CHARS = 20;
// Bridge edges of one request: at most this many names and file references.
inline constexpr std::size_t BRIDGE_MAX_NAMES = 20;
inline constexpr std::size_t BRIDGE_MAX_FILES = 20;
// An entity named by its text only keeps this many characters of it.
inline constexpr std::size_t ENTITY_NAME_CHARS = 80;

// Outcome feedback: memory text shown per memory, transcript shown, and the
// revisions one turn may make at most.
inline constexpr std::size_t FEEDBACK_MEMORY_CHARS = 160;
inline constexpr std::size_t FEEDBACK_TRANSCRIPT_CHARS = 8000;
inline constexpr int FEEDBACK_MAX_REVISIONS = 3;
// A correction is only trusted with a quote from the turn this long or longer.
inline constexpr std::size_t FEEDBACK_MIN_EVIDENCE_CHARS = 12;
// Salience: a confirmation adds this (up to 1.0), a contradiction halves it
// down to the floor; a missing or zero salience counts as the default.
inline constexpr double FEEDBACK_CONFIRM_BOOST = 0.06;
inline constexpr double FEEDBACK_SALIENCE_FLOOR = 0.05;
inline constexpr double FEEDBACK_DEFAULT_SALIENCE = 0.5;
// The switch of automatic revision: this variable set to "1", or this file
// in the data root.
inline constexpr const char* AUTO_REVISE_ENV = "TAMBERLOW_AUTO_REVISE";
inline constexpr std::string_view AUTO_REVISE_FILE = "memory-auto-revise";
// The reason an automatic revision gives.
inline constexpr std::string_view AUTO_REVISE_WHY = "auto-correction: this turn's record contradicted it";

// The optional arguments of extract.
struct ExtractOptions {
  // The new part of the host transcript (JSON Lines text).
  std::string transcript;
  // Ready candidates; when absent they are extracted from the transcript.
  // The maps are changed in place (provenance, session-summary keys,
  // supersedes, normalised texts).
  std::optional<std::vector<Record>> candidates;
  // Reference time of the facts; absent means now.
  OptNow now;
  // What the agent is working on: null when absent, else read as text.
  Json goal = nullptr;
  // The steps the candidates come from: null when absent.
  Json source_ref = nullptr;
  // The transcript's tool calls are in the event ledger already (the daemon
  // read them from the transcript file): the text's are not appended again.
  bool events_recorded = false;
};

// What one extract request did.
struct ExtractOutcome {
  // IngestStats with "confirmed".
  Json stats;
  // Windows of this request's own transcript extraction that got no reply;
  // absent when the request ran none (given candidates, empty transcript).
  std::optional<int> extract_failed;
  // When some did: why, as far as the extractor's state tells ("" when
  // nothing is known), and whether it was that no extractor is configured.
  std::string extract_why;
  bool no_extractor = false;
};

// EXTRACT_WINDOW_SEC, or what a test set (nullopt restores it).
double extract_window_sec();
void set_extract_window_sec_for_test(std::optional<double> seconds);

class Extract {
 public:
  Extract(EngineState& state, ModelPool& models, Corpus& corpus, Ingest& ingest)
      : state_(state), models_(models), corpus_(corpus), ingest_(ingest) {
    _auto_outcome_feedback = [this](const std::string& ws, const std::string& root, const std::string& transcript) {
      return outcome_feedback(ws, root, transcript);
    };
  }
  Extract(const Extract&) = delete;
  Extract& operator=(const Extract&) = delete;

  // Bound once by the engine, before any thread starts.
  ReviseFn revise;
  // Outcome feedback as extract runs it; skipped while unbound.
  OutcomeFeedbackFn _auto_outcome_feedback;

  // Candidate memories of a stretch of transcript, read by the extractor
  // model. Leaves the count of failed windows on the engine
  // (_last_extract_failed) and also returns the counts with the candidates,
  // so a caller reads its own call's counts even when extractions overlap.
  // Without an extractor configured nothing is sent and every window
  // counts as failed. Each window's calls end within extract_window_sec(),
  // and by the caller's request deadline (model_runtime::RequestDeadline)
  // when that is sooner, on every thread they run on.
  TranscriptExtraction _extract_transcript(const std::string& transcript, const OptNow& context_date = std::nullopt);

  // The write path of the memory: the turn's tool calls go to the event
  // ledger and the derived edges are refreshed, candidates are extracted
  // (unless given), stamped with provenance, reconciled with near matches
  // and ingested into the channel directory, which is then marked for
  // reflection; entity names are bridged to the files the candidates name.
  // Failures before the bridge edges reach the caller; what was written
  // before them stays.
  ExtractOutcome extract(const std::string& ws, const std::string& root, ExtractOptions opts = {});
  // extract in two halves, for a caller that makes the model work wait its
  // turn: capture_events is the part that must not wait (the turn's tool
  // calls into the event ledger, the derived edges refreshed), and
  // extract_captured everything after it, given the same arguments.
  void capture_events(const std::string& ws, const std::string& root, const ExtractOptions& opts);
  ExtractOutcome extract_captured(const std::string& ws, const std::string& root, ExtractOptions opts);
  // Only the tool calls of `transcript` into the event ledger of memory
  // directory `mem_dir` (those it holds already are skipped); nothing is
  // extracted and no edge is derived. Returns the events appended; a
  // ledger that could not be read or written throws
  // event_journal::LedgerAccessError naming it.
  int ingest_events(const std::string& mem_dir, const std::string& transcript);

  // Shows the memories injected into the workspace's prompts in the last 45
  // minutes, with the turn's transcript, to the extractor (never started for
  // this) and applies its verdicts: a confirmed memory gains salience and a
  // use; a contradicted one loses half its salience, or is revised when
  // automatic revision is on and the correction quotes the turn. Each applied
  // verdict leaves an automatic feedback record. Returns the verdicts
  // applied; any failure ends the pass with 0, keeping what was written.
  int outcome_feedback(const std::string& ws, const std::string& root, const std::string& transcript);

 private:
  // One completion of a window's piece on the extractor.
  std::optional<std::string> complete_window(const std::string& head, const std::string& piece,
                                             const CompletionCall& call);

  EngineState& state_;
  ModelPool& models_;
  Corpus& corpus_;
  Ingest& ingest_;
};

}  // namespace tamberlow::recall_daemon
