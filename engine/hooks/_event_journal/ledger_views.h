// Read-only text views of a memory directory's event ledger: the activity
// record, outcome flips, step windows, first evidence, the net result per
// file, the events relevant to a question, record aggregates, the story
// digest, the attempt tree, the connected record and the resonance profile. Agents read these texts as
// exact evidence, so every view shows only what the record holds.
//
// Shared rules:
//   - Events come only from `query`; a view that hands back events hands back
//     the query's `owner` with them. Records are only read.
//   - Lengths and cuts count code points; a value shows in its text form
//     ("None" for null or absent), a member of an unexpected type in its
//     printed form instead of failing the view.
//   - Steps are integers; a step number past the 64-bit range matches no
//     event, and step arithmetic never wraps.
//   - An empty view is phrased as a gap in capture, never as proof that
//     something did not happen; views without a coverage return "".
//   - Negative counts: `flips`' limit keeps all but the first |limit|
//     transitions (as `query` does); a negative `k`, `cap` or number of
//     characters keeps all but the last |n|.
#pragma once

#include "engine/base/text.h"
#include "engine/base/value.h"
#include "engine/hooks/_event_journal/query.h"

#include <climits>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::event_journal {

// --- Terms and step numbers -------------------------------------------------

// The searchable terms of a text: maximal runs of [a-z0-9_./] of three or
// more characters in its full Unicode lower case.
std::set<std::string> _terms(std::string_view s);

// The steps a question names ("step 12", "steps 3, 4 and 7", "STEP 5 & 6"),
// in order, duplicates kept. Digits of any script count by value; a number
// past the 64-bit range reads as STEP_PAST_RANGE, which names no event.
inline constexpr long long STEP_PAST_RANGE = LLONG_MAX;
std::vector<long long> step_nums(std::string_view text);
// The value of a run of decimal digits (any script; other characters are
// skipped), saturating at STEP_PAST_RANGE.
long long step_number(std::string_view digits);

// --- Texts on one line ----------------------------------------------------------

// Every record a view shows an agent is one line, so that no text of it
// (a file's markdown headings, blank lines) stands in the prompt like the
// block's own lines.

// `text` on one line: every line break ("\r\n", "\n" or "\r") shown as
// "⏎", as every other text the system shows on one line.
using base::one_line;
// " … [cut: <chars> of <length> characters]" when `text` is longer than
// `chars` code points, else "".
std::string cut_mark(std::string_view text, std::size_t chars);
// The first `chars` code points of `text`, then its cut_mark; line breaks
// kept.
std::string cut_marked(std::string_view text, std::size_t chars);
// cut_marked, on one line (the cut counts the text as it was).
std::string one_line(std::string_view text, std::size_t chars);
// " … [cut: the record keeps the first <kept> characters]" when `text`
// holds `kept` code points or more: as many as the ledger keeps of it, so
// the text may have been cut there; else "".
std::string kept_mark(std::string_view text, std::size_t kept);
// The mark of a text shown cut at `chars` code points (cut_mark), else of
// one the ledger may have cut at `kept` (kept_mark, counted in
// `as_recorded`, the text before it was trimmed); "" for a text shown whole.
// A text shown cut that holds exactly `kept` code points (the ledger may
// have cut it there) gets " … [cut: <chars> shown; the record keeps the
// first <kept> characters]": its length is the record's, not the text's.
std::string captured_cut_mark(std::string_view text, std::size_t chars, std::size_t kept,
                              std::optional<std::string_view> as_recorded = std::nullopt);
// A text the ledger keeps `kept` code points of: its first `chars` code
// points (nullopt: whole) and their captured_cut_mark.
std::string recorded_text(std::string_view text, std::size_t kept, std::optional<std::size_t> chars = std::nullopt);
// recorded_text of a command of an event of `kind` (the ledger keeps
// cmd_chars(kind) of it), or of a path (PATH_CHARS).
std::string recorded_cmd(std::string_view cmd, std::string_view kind,
                         std::optional<std::size_t> chars = std::nullopt);
std::string recorded_path(std::string_view path, std::optional<std::size_t> chars = std::nullopt);

// How every view marks an event whose "ok" is false: a run that failed, or
// a call the host refused (a Write before a Read, an edit whose old text
// did not match), which changed nothing.
inline constexpr std::string_view FAILED_MARK = " — FAILED";
// FAILED_MARK for an event whose "ok" is false, else "".
std::string_view failed_mark(const LedgerRecord& e);

// The event's action, the first non-empty of its cmd, path and tool, on
// one line: its first `chars` code points and their cut mark, or whole
// (nullopt); marked where the ledger may have cut it.
std::string shown_action(const LedgerRecord& e, std::optional<std::size_t> chars = std::nullopt);

// --- Activity record ----------------------------------------------------------

// One line per event, in the given order, with the edit texts an edit
// removed and added; the sentence naming the observed range when empty.
std::string render_block(const EventList& events, const LedgerCoverage& coverage);

// --- Outcome flips ------------------------------------------------------------

// {"at", "cmd" (the run signature), "from", "to" ("pass"/"fail"), "since",
// "step", "since_step"}, in that key order.
using OutcomeTransition = base::Json;

struct FlipsResult {
  std::vector<OutcomeTransition> transitions;
  LedgerCoverage coverage;
};

// A failed run whose output says so ran no test: it is not an outcome.
extern const base::Regex kNeverRanRe;
// Characters of a run's output searched for kNeverRanRe.
inline constexpr std::size_t NEVER_RAN_SCAN_CHARS = 4000;

// The pass/fail flips of the durable test runs and commands (for `file`
// when it is not null), the last `limit` of them (0: all).
FlipsResult flips(std::string_view mem_dir, const base::Json& file = nullptr, long long limit = 20);
// The flips among `events` (record order), in the order they happen.
std::vector<OutcomeTransition> flips_over_events(const EventList& events);
std::string render_flips(const std::vector<OutcomeTransition>& transitions, const LedgerCoverage& coverage);

// --- Trajectory window ----------------------------------------------------------

// Every recorded event (scaffold and reverted edits included) whose step is
// within `radius` of an integer entry of `anchors` (a list; other entries are
// skipped), in step order, the first `cap` of them (nullopt: all).
LedgerQueryResult step_window(std::string_view mem_dir, const base::Json& anchors, long long radius = 2,
                              std::optional<long long> cap = 16);
// The events as exact turns, bodies cut to `body_chars` (nullopt: whole).
std::string render_step_window(const EventList& events, std::optional<long long> body_chars = 600);

// --- First evidence -------------------------------------------------------------

// Words never taken as question terms for first evidence and resonance.
extern const std::set<std::string, std::less<>> kFsStop;

struct FirstSeen {
  // A lower-cased quoted phrase or question term.
  std::string term;
  // The earliest event whose text contains it.
  const LedgerRecord* first_any = nullptr;
  // The earliest event whose output contains it; null when none.
  const LedgerRecord* first_out = nullptr;
};

struct FirstEvidence {
  // In step order of first_any.
  std::vector<FirstSeen> pairs;
  // The first event showing enough of the terms together; null when none.
  const LedgerRecord* co = nullptr;
  // Keeps the events above alive.
  std::shared_ptr<const void> owner;

  bool empty() const { return pairs.empty() && co == nullptr; }
};

// Where the question's quoted phrases and its `k` rarest distinctive terms
// first show in the last 4000 events (reasoning turns left out).
FirstEvidence first_seen(std::string_view mem_dir, std::string_view q, long long k = 4);
// "" when there is nothing to show.
std::string render_first_seen(const FirstEvidence& found);

// --- Net result -----------------------------------------------------------------

// The last standing change of each changed file, the `cap` whose last change
// came earliest, new texts cut to `body_chars`; "" when no file changed. A
// change the host refused neither stands nor supersedes.
std::string durable_changes(std::string_view mem_dir, long long body_chars = 800, long long cap = 12);

// --- Relevant events ------------------------------------------------------------

// Characters of an edit's new text or of a result shown in one line.
inline constexpr std::size_t kEvRenderChars = 700;

// The events of the steps the question names and of the step after each,
// then the `k` events sharing the rarest question terms, from the last 4000
// durable events.
LedgerQueryResult relevant_events(std::string_view mem_dir, std::string_view q, long long k = 6);
// "" for no events; a repeated event (same kind, target and text) shows once.
std::string render_events_block(const EventList& events);

// --- Record aggregates ---------------------------------------------------------

// Questions that need counts over the whole record ("how many", "list all",
// "which files", "between steps 3 and 9", ...).
extern const base::Regex kAggQueryRe;
bool wants_aggregates(std::string_view question);

// Mechanical tallies over every recorded event (scaffold ones included):
// actions by verb, outcomes, and the `max_entities` most-touched targets
// with the steps that touched them; "" under 8 events.
std::string activity_aggregates(std::string_view mem_dir, long long max_entities = 18);

// --- Story digest ---------------------------------------------------------------

// The record's reasoning turns (texts cut to `body_chars`; nullopt: whole),
// the outcome transitions with the edits between each pair of runs, the net
// result and the last test run, as sections joined by a blank line; "" when
// every section is empty.
std::string story_digest(std::string_view mem_dir, std::optional<long long> body_chars = 700);

// --- Attempt tree ---------------------------------------------------------------

// The edits cut into branches (one file, steps at most 6 apart), the first
// 14 with their fate from the latest outcome transitions and their last new
// text cut to `body_chars` (nullopt: whole); "" when nothing was edited.
std::string attempts_digest(std::string_view mem_dir, std::optional<long long> body_chars = 300);

// --- Connected record -----------------------------------------------------------

// The file names a question mentions: the non-overlapping matches of
// kFileFragPattern, left to right, at most `max` of them. One pass over the
// text (the pattern, run by a backtracking engine, is quadratic in a long
// run of its class that holds no match); the matches are the pattern's own.
inline constexpr std::string_view kFileFragPattern = R"([\w/.-]{3,}\.\w{1,4})";
std::vector<std::string> file_fragments(std::string_view q, std::size_t max = SIZE_MAX);

// The relation-graph edges the graph views walk, in file order: read-only
// records (a record that is not an object cannot be walked) kept alive by
// the pointer itself.
using GraphEdges = std::shared_ptr<const std::vector<const base::Json*>>;
// Where the edges of a memory directory come from. The default reads the
// directory's graph file through the relation graph's shared memo; may throw.
using GraphSource = std::function<GraphEdges(std::string_view mem_dir)>;
GraphEdges graph_edges(std::string_view mem_dir);
// Replaces the source for every later call (nullptr: the default again).
void set_graph_source(GraphSource source);

// The steps connected to a question, in step order, the lowest `cap`
// (nullopt: all), rendered as a trajectory window with bodies cut to
// `body_chars`: the steps it names, its relevant events, the events on the
// files it names and the latest flips; the causes and bridge files the
// relation graph links to them and the events within three "precedes"
// hops; every reasoning turn, each seed's neighbours and its file's first
// edits and test runs. A failure of the graph (unreadable file, an edge that
// is no record) only ends the graph links where it happened. "" when nothing
// is connected.
std::string connected_record(std::string_view mem_dir, std::string_view q, std::optional<long long> cap = 40,
                             long long body_chars = 900);

// --- Resonance profile -----------------------------------------------------------

// Characters of the profile by default.
inline constexpr long long RESONANCE_BUDGET_CHARS = 110000;

// Every switch is off by default; no caller in the system sets one.
struct ResonanceOptions {
  // The profile's length in characters (negative: all but the last |n|).
  long long budget_chars = RESONANCE_BUDGET_CHARS;
  // A body repeated from an earlier step points back to it.
  bool entropy_dedup = false;
  // Body depth in proportion to the step's share of the activation.
  bool energy_budget = false;
  // Passes run after the spreading, in the order eigen_prior,
  // standing_wave, pulse_echo.
  bool pulse_echo = false;
  bool standing_wave = false;
  bool eigen_prior = false;
  // Activation carried between files edited together.
  bool induction = false;
  // Slower decay, stronger graph links and a third pulse.
  bool relational = false;
};

// Every step of the record (scaffold events and reverted edits included),
// each with a head line and a body cut to a depth that follows its
// activation: the question seeds the steps it names, its relevant events,
// the latest flips, the reasoning turns and the events on the files it
// names, and the activation spreads over nearby steps and the relation
// graph's cause-and-effect edges. The steps of highest activation show in
// depth; edits a later edit of the same path superseded say so; lines of
// cut bodies that hold the question's terms are brought back. "" when no
// event has an integer step. A failure of the graph keeps the links found
// before it.
std::string resonant_record(std::string_view mem_dir, std::string_view q, const ResonanceOptions& options = {});

}  // namespace tamberlow::event_journal
