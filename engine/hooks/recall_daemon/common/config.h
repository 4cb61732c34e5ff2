// The daemon's tunables: every threshold, period and size of the engine and
// the server, fixed when the daemon starts. The code that applies each one
// lives with the component named beside it.
//
// Only EXTRACT_PARALLEL depends on the environment, and it is read once.
// Everything a user may change while the daemon runs (power levels, context
// size, the disabled and capture switches) is read on every use by
// switches.h and predicates.h, never cached here.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tamberlow::recall_daemon {

// A name with a whole-number or real value, for the small fixed tables below.
struct NamedInt {
  std::string_view name;
  int value;
};
struct NamedReal {
  std::string_view name;
  double value;
};

// --- Live capture and ingestion ----------------------------------------------

// A live-capture time counts as recent this many seconds back (_live_recent).
inline constexpr int kLiveGapSec = 2700;
// Ceiling of the salience of a candidate recognised as a scaffold note.
inline constexpr double SCAFFOLD_NOTE_SALIENCE = 0.12;
// Characters per extraction window; backfill reads three windows at a time.
inline constexpr int EXTRACT_WINDOW_CHARS = 3500;
// Only the last windows of a transcript go to the extractor.
inline constexpr int EXTRACT_MAX_WINDOWS = 18;
// Completion-token limit of the extraction calls.
inline constexpr int EXTRACT_MAX_TOKENS = 1600;
// Default time-out of one extractor completion.
inline constexpr double EXTRACT_TIMEOUT_SEC = 90.0;
// The longest one window of a turn waits on the extractor, its first
// tries, retries and repairs together: past it, the window counts as
// failed, the windows not yet asked are not asked, and the turn stays
// backfillable.
inline constexpr double EXTRACT_WINDOW_SEC = 120.0;
// Time-out of the judging and reflection completions (outcome feedback,
// reconciliation, insight synthesis, core reflection).
inline constexpr double REFLECT_TIMEOUT_SEC = 60.0;
// The "curator" of extracted entries' provenance.
inline constexpr std::string_view LOCAL_EXTRACTOR = "qwen3-4b-local";
// Parallel extraction windows per power level; its names are the only
// accepted power levels.
inline constexpr std::array<NamedInt, 3> kPowerPar{{{"quiet", 1}, {"balanced", 2}, {"fast", 4}}};

// The value of TAMBERLOW_EXTRACT_PARALLEL (unset or empty reads as "2") as a
// whole number; white space around it and a sign are accepted, and a value
// below 1 counts as 1 because extraction needs at least one worker (a value
// beyond the int range is cut to it). nullopt when the text is not a whole
// number.
std::optional<int> parse_extract_parallel(const char* value);

// Parallel extraction windows when TAMBERLOW_EXTRACT_PARALLEL is set. Read
// from the environment on the first call only; a value that is not a whole
// number throws std::runtime_error. The daemon calls this first thing at
// start-up so that such a value stops it before it serves anything.
int EXTRACT_PARALLEL();

// --- Retrieval -----------------------------------------------------------------

// Multiplier of the entry store's default budget for the deeper re-retrieval
// of multi-hop recall.
inline constexpr int DEEP_BUDGET_MULT = 2;

// Words of a query that lexical matching ignores (99 lower-case words;
// membership is exact, so "what's" is a member and "What" is not).
const std::set<std::string, std::less<>>& kLexStop();

// --- Consolidation and model lifecycle ---------------------------------------------

// Period of the consolidation thread.
inline constexpr int CONSOLIDATE_INTERVAL_SEC = 1800;
// An unchanged memory directory is consolidated again only after this long.
inline constexpr int CONSOLIDATE_FORCE_SEC = 21600;
// Entry types consolidation may prune (no type counts as "semantic").
inline constexpr std::array<std::string_view, 4> PRUNE_TYPES{"semantic", "procedural", "entity", "episodic"};
// The extractor server is stopped after this long without use.
inline constexpr int EXTRACTOR_IDLE_SEC = 120;
// Idle span of the reader server when the free-memory module cannot give its
// own spans; keyed by model role like the spans it stands in for.
inline constexpr std::array<NamedReal, 1> MODEL_IDLE_SEC{{{"reader", 300.0}}};

// --- Router and server ---------------------------------------------------------------

// The ops the router refuses while the memory is switched off; every other op
// keeps working.
inline constexpr std::array<std::string_view, 14> kPausedOps{
    "retrieve", "extract", "search",  "deep_recall", "ask",    "backfill", "briefing",
    "recap",    "related", "timeline", "events",     "history", "file_at", "file_brief"};

// The server's shutdown function. Empty until the server stores it, once,
// before it starts any thread or accepts a connection; the "shutdown" op runs
// it when it is set. Never written afterwards, so readers need no lock.
inline std::function<void()> kGracefulExit;

}  // namespace tamberlow::recall_daemon
