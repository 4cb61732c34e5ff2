// Transcript text to candidate memories with the extractor model: one dated
// prompt, windows read in parallel, a retry per window, halving repair of
// unusable replies, de-duplication and the echo filters.
//
// The model and the reply parsers come in as callables, so the whole flow
// runs against any completion source; the engine binds them to its model
// pool and to the prompt module.
#pragma once

#include "engine/base/time.h"
#include "engine/base/value.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::recall_daemon {

using base::Json;

// The repair halves a window, and a half of more than
// EXTRACT_REPAIR_MIN_CHARS halves again; a piece that still fails gets one
// last, longer try.
inline constexpr int EXTRACT_REPAIR_DEPTH = 2;
inline constexpr std::size_t EXTRACT_REPAIR_MIN_CHARS = 500;
inline constexpr double EXTRACT_LAST_TRY_TIMEOUT_SEC = 180.0;
inline constexpr int EXTRACT_LAST_TRY_TOKENS = 3072;

// The named arguments of one extractor completion; no time-out means the
// completion's own default.
struct CompletionCall {
  bool spawn = false;
  std::optional<double> timeout;
  int max_tokens = 0;
};

// What the extraction needs from outside.
struct ExtractorAccess {
  // One completion of the prompt `head` + `piece` (the piece, a part of the
  // transcript, may be cut to fit the extractor; the head never): the
  // reply text, or nullopt when none could be had. Called from several
  // threads at once. Must not throw for a failed call.
  std::function<std::optional<std::string>(const std::string& head, const std::string& piece,
                                           const CompletionCall& call)>
      complete;
  // A window in pieces that each fit the extractor after `head`, none of
  // it left out (`spawn`: the extractor may be started to count them); the
  // window alone when unset.
  std::function<std::vector<std::string>(const std::string& head, const std::string& window, bool spawn)> fit_window;
  // The extractor is up or was just started (asked only with two or more
  // windows, before any of them is sent).
  std::function<bool()> extractor_up;
  // Worker threads for the windows; fewer than 1 counts as 1.
  std::function<int()> workers;
  // The most one window waits on the extractor for its pieces and their
  // retries, and again for the repairs of replies it could not read (0: no
  // bound of its own). Once a window got no reply
  // within it, the windows not yet asked are not asked, and fail: the
  // extractor is not answering, and a slow one that answers keeps a long
  // turn whole.
  double window_sec = 0;
  // Reply readers of the prompt module.
  std::function<bool(const std::optional<std::string>& reply)> parse_failed;
  std::function<std::vector<Json>(const std::optional<std::string>& reply)> parse_candidates;
  std::function<bool(std::string_view text)> example_like;
};

// The result of one call, with its own counts so that overlapping
// extractions never read each other's.
struct TranscriptExtraction {
  std::vector<Json> candidates;
  // Windows that got no reply; nullopt when the transcript was empty.
  std::optional<int> failed;
  // Why they got none, as far as the extractor's state tells (its URL and
  // the cause, say); "" when nothing is known. Filled in by the engine.
  std::string why;
  // No extractor is configured: nothing was sent, and every window counts
  // as failed. Filled in by the engine.
  bool no_extractor = false;
  // Windows whose reply stayed unusable after the repair; nullopt when the
  // call did not get that far (empty transcript, extractor unavailable).
  std::optional<int> unparseable;
};

// The extraction prompt: the dated header for `day` followed by the prompt
// of `domain` ("dev" or "conversational"; any other throws
// std::out_of_range).
std::string extraction_prompt(const base::DateTime& day, std::string_view domain);

// Runs the extraction of `transcript` with the finished `prompt`. Writes the
// "extraction skipped", "extraction FAILED" and "unparseable" lines to
// standard error. Parser errors and an exception from a window call reach
// the caller (after the running windows have finished).
TranscriptExtraction extract_transcript_text(const std::string& transcript, const std::string& prompt,
                                             const ExtractorAccess& access);

}  // namespace tamberlow::recall_daemon
