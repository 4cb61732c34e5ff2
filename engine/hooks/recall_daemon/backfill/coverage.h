// The coverage of session transcripts, as the sessions ledger of a memory
// directory records it (_history_sweep).
//
// A session's bytes are covered when a backfill walked them or live capture
// extracted the turns that wrote them. Live capture records a span per
// session ("live_from" to "live_end", at "live_at"); the backfill's records
// carry "covered_bytes", the prefix it walked. The ledger is append-only:
// the latest record of a session is its state. A write here appends one
// whole record, or empties the ledger under its path lock, so a kill at any
// instant leaves the previous state or the new.
#pragma once

#include "engine/base/value.h"

#include <cstdint>
#include <string>

namespace tamberlow::recall_daemon {

using base::Json;

// Records that the turn's bytes of the transcript at `path` are captured
// live for memory directory `dir`: the session's live span (from
// "live_from" to the file's size now) is extended, or a new span opens at
// this turn (the last `turn_bytes` of the file) when the last live capture
// is stale and the file has grown past the old span. An OS error (the file
// gone before it is measured, a ledger that cannot be read or written)
// throws std::system_error; a stored count that is not a number throws
// std::invalid_argument.
void record_live_coverage(const std::string& dir, const std::string& path, std::int64_t turn_bytes);

// Session id -> its latest sessions-ledger record of `dir`, with
// "covered_bytes" and "total_bytes" brought up to date with the
// transcript's size now and the state of live capture (nothing is written
// for that). A ledger whose directory has no current memory left is
// emptied, and answers {}.
Json session_coverage(const std::string& dir);

}  // namespace tamberlow::recall_daemon
