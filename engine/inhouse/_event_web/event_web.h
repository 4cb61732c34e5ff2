// The event graph: relation-graph edges the engine derives rather than
// learns, linking what the memory talks about to where it happens.
//
// Bridge edges lead from an entity name to a file that implements it
// ("implemented_in", name -> file reference); the ledger views follow them
// from a question's terms to the events that touched those files.
//
// Ledger edges link the events of the event ledger (records as the ledger's
// query hands them out, in ledger order) and are recomputed from it on every
// turn, so they must be a pure, deterministic function of the event list:
//
//   "precedes"      tid -> tid of the next event that has a tid. Events
//                   without a non-empty text "tid" are passed over; an
//                   event never precedes itself.
//   "caused_fix",   a run (a "test_run" or "command" event with a boolean
//   "caused_break"  "ok" and a command) is compared with the previous run of
//                   the same run signature; when it passes where that one
//                   failed (fix) or fails where that one passed (break), the
//                   edits ("file_edit"/"file_create" events with a tid, not
//                   marked "scaffold") between the two runs are its causes.
//                   Only the latest MAX_CAUSES_PER_FLIP of them count, in
//                   ledger order: the edits right before a flip are the
//                   likely ones, and a run repeated rarely must not tie a
//                   whole session to it. Edge: src = the edit's tid, dst =
//                   the tid of the run that flipped (none when that run has
//                   no tid), node = the edit's symbol, else its path (absent
//                   when both are empty).
//                   Runs that only feed a script on standard input say
//                   nothing about the project and are not compared.
//
// Summarizes edges link an insight entry (a general fact the extractor drew
// from several entries) to the entries it summarises:
//
//   "summarizes"    insight id -> entry id, for the SUMMARIZES_MAX entries
//                   whose vectors are closest to the insight's, each with a
//                   cosine of SUMMARIZES_MIN_SIM or more; best first, equal
//                   cosines in the order given. fact_id = the insight id,
//                   provenance {"source": "reflection"}.
//
// Every ledger edge carries provenance {"source": LEDGER_SOURCE}, the mark by
// which a later refresh knows it may remove the edge, and no time stamp, so
// the same events always give the same edges.
#pragma once

#include "engine/base/value.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::event_web {

using base::Json;

// Relation of a bridge edge, and the provenance source of derived bridges.
inline constexpr std::string_view BRIDGE_REL = "implemented_in";
inline constexpr std::string_view BRIDGE_SOURCE = "auto-bridge";

// One edge per (name, file) pair: names in their order, then files in
// theirs, each trimmed, empty ones and repeats left out; with `fact_id` on
// every edge when given, and provenance {"source": "auto-bridge"}. Empty
// when there is no name or no file. No input or output.
std::vector<Json> derive_bridge_edges(const std::vector<std::string>& names, const std::vector<std::string>& files,
                                      const std::optional<std::string>& fact_id = std::nullopt);

inline constexpr std::string_view LEDGER_SOURCE = "auto-ledger";
inline constexpr std::string_view PRECEDES_REL = "precedes";
inline constexpr std::string_view CAUSED_FIX_REL = "caused_fix";
inline constexpr std::string_view CAUSED_BREAK_REL = "caused_break";
// Every relation a ledger edge may have.
inline constexpr std::array<std::string_view, 3> LEDGER_RELS = {CAUSED_FIX_REL, CAUSED_BREAK_REL, PRECEDES_REL};
inline constexpr std::size_t MAX_CAUSES_PER_FLIP = 3;

// Ledger events in ledger order; null entries are passed over. The type is
// the ledger query's own event list.
using EventRecords = event_journal::EventList;

// The caused_fix / caused_break edges, in the order of the flipping runs.
// No input or output.
std::vector<Json> derive_causal_edges(const EventRecords& events);
// The precedes edges, in ledger order. No input or output.
std::vector<Json> derive_precedes_edges(const EventRecords& events);

inline constexpr std::string_view SUMMARIZES_REL = "summarizes";
inline constexpr std::string_view SUMMARIZES_SOURCE = "reflection";
inline constexpr double SUMMARIZES_MIN_SIM = 0.6;
inline constexpr std::size_t SUMMARIZES_MAX = 5;

// An entry an insight may summarise: its id and its embedding vector.
struct Specific {
  std::string id;
  std::span<const float> vec;
};

// The summarizes edges of the insight `new_id` with vector `vec` (see
// above). Entries whose vector length differs from `vec`'s, or that are the
// insight itself, are passed over. No input or output.
std::vector<Json> derive_summarizes_edges(std::string_view new_id, std::span<const float> vec,
                                          std::span<const Specific> specifics);

}  // namespace tamberlow::event_web
