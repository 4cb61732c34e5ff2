// The records of the write path as ingestion reads and builds them:
// candidate fields with their defaults, the step span of a fact, the
// episodic-recurrence test, and the statistics an ingestion returns.
//
// Candidates and entries are JSON maps (base::Json, insertion-ordered).
// Everything here is pure: no file, no model, no engine state.
#pragma once

#include "engine/base/time.h"
#include "engine/base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::recall_daemon {

using base::Json;

// A reference time: absent means the current time.
using OptNow = std::optional<base::DateTime>;

// --- Defaults and limits of ingested records ------------------------------------

// Salience of a candidate that brings none (or one that is no number).
inline constexpr double DEFAULT_CANDIDATE_SALIENCE = 0.6;
// Salience an entry is read with when it has none.
inline constexpr double DEFAULT_ENTRY_SALIENCE = 0.5;
// Range of the salience ingestion stores.
inline constexpr double INGEST_SALIENCE_MIN = 0.05;
inline constexpr double INGEST_SALIENCE_MAX = 1.0;
// Characters kept of a candidate's detail and command.
inline constexpr std::size_t DETAIL_MAX_CHARS = 240;
inline constexpr std::size_t COMMAND_MAX_CHARS = 200;
// Entry type of a candidate that names none.
inline constexpr std::string_view DEFAULT_ENTRY_TYPE = "semantic";
// Provenance source of a candidate that brings no provenance.
inline constexpr std::string_view AUTO_LOCAL_SOURCE = "auto-local";
// Relation of a candidate relation that names none.
inline constexpr std::string_view DEFAULT_RELATION = "related_to";
// Two episodic facts dated more than this many days apart are separate
// occurrences, never duplicates or replacements of each other.
inline constexpr int EPISODIC_RECUR_DAYS = 2;
// Ids of one co-use row written at the end of an ingestion, at most.
inline constexpr std::size_t CO_USE_MAX_IDS = 16;

// --- Candidate fields ----------------------------------------------------------------

// The candidate's `text` trimmed: "" when absent or null, the text form of
// any other non-text value.
std::string candidate_text(const Json& c);

// The candidate's `subject` trimmed, by the same rule.
std::string candidate_subject(const Json& c);

// The salience ingestion stores for a candidate with trimmed text `text`:
// its `salience` as a number (DEFAULT_CANDIDATE_SALIENCE when absent, not
// convertible or not finite), at most SCAFFOLD_NOTE_SALIENCE for a scaffold
// note, then limited to INGEST_SALIENCE_MIN..INGEST_SALIENCE_MAX.
double ingest_salience(const Json& c, std::string_view text);

// The provenance ingestion stores: a copy of the candidate's non-empty
// `provenance` map, else {"source": "auto-local"}; plus `speaker` when the
// candidate's speaker (trimmed, lower-cased) is "user" or "assistant".
Json ingest_provenance(const Json& c);

// The candidate's text tags, with `subject` appended when not empty and no
// tag equals it case-folded.
Json ingest_tags(const Json& c, std::string_view subject);

// A candidate field (`detail`, `command`) as text, trimmed and cut to `max`
// characters; "" when absent or falsy.
std::string clipped_field(const Json& c, std::string_view key, std::size_t max);

// --- Session summaries ---------------------------------------------------------------

// Subject a session summary arrives with, and the tag it leaves with.
inline constexpr std::string_view SESSION_GIST_SUBJECT = "session-gist";
inline constexpr std::string_view SESSION_SUMMARY_TAG = "session-summary";

// Whether a subject value marks a session summary: its text (a value that
// is not text in its printed form, null as ""), trimmed and lower-cased, is
// SESSION_GIST_SUBJECT.
bool is_session_gist(const Json& subject);

// Makes a candidate the dated episodic summary of its workspace's session:
// "subject" = "session:" + (ws, or "na" when empty) + ":" + the UTC day of
// `now`, "type" = "episodic", and its list "tags" (none when not a list)
// with SESSION_SUMMARY_TAG appended when missing.
void mark_session_gist(Json& cand, const std::string& ws, const base::DateTime& now);

// --- Step spans -------------------------------------------------------------------------

// The ledger steps a fact came from, as (low, high).
struct StepSpan {
  long long lo = 0;
  long long hi = 0;
  bool operator==(const StepSpan&) const = default;
};

// The span of a candidate or entry: the first two runs of digits of its
// provenance `steps` taken as text (one run gives (n, n)); nullopt when there
// are none or the value is missing or falsy.
std::optional<StepSpan> _span(const Json& x);

// Neither span reaches the other; spans sharing an end overlap.
bool spans_disjoint(const StepSpan& a, const StepSpan& b);

// --- Episodic recurrence -------------------------------------------------------------

// Both are episodic and the entry (dated by `valid_from`, else `created_at`)
// lies more than EPISODIC_RECUR_DAYS days from the day of `now` (in its own
// offset; the current UTC day when absent). False when a date cannot be read.
bool _episodic_recurrence(const Json& cand, const Json& entry, const OptNow& now = std::nullopt);

// --- Statistics -----------------------------------------------------------------------

// A fresh IngestStats: {"added": 0, "superseded": 0, "skipped": 0,
// "edges": 0}; `_new_ids` joins after them at the first entry written, and
// the extract request adds `confirmed` last.
Json new_ingest_stats();

}  // namespace tamberlow::recall_daemon
