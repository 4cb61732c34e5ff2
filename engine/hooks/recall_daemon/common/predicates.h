// Yes-or-no questions the engine and the router ask in many places, and the
// clock their timers share. None keeps state; all may be called from any
// thread at once. The clocks are base's, which tests replace
// (testing::FakeClock).
#pragma once

#include "engine/base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::recall_daemon {

// Seconds from the monotonic clock (arbitrary zero point; only differences
// mean anything). Every idle span, back-off, health-check schedule and
// elapsed time of the engine is taken from it.
double _monotonic();

// True when the ISO-8601 time `ts` lies at most kLiveGapSec seconds before
// now (a time in the future counts too). "Z" stands for +00:00, a time
// without offset is UTC, a date alone is midnight. False for null, "", a
// non-text value and anything that does not parse.
bool _live_recent(const base::Json& ts);

// False when "memory-disabled" exists in the data root or
// "memory-extraction-mode" there reads "off" (trimmed, case ignored); true
// otherwise, also whenever the mode file cannot be read.
// TAMBERLOW_MEMORY_DISABLED plays no part here.
bool _live_capture_on();

// A note about a throwaway debugging or reproduction script, which deserves
// little weight: kScaffoldNoteRe matches and kScaffoldKeepRe does not,
// unless the text (trimmed, lower-cased) begins with "session summary".
// Callers pass "" for a missing text.
bool _is_scaffold_note(std::string_view text);

// The query asks about the current or latest state (kCurrentStateRe).
// Callers pass "" for a missing query.
bool is_current_state_query(std::string_view query);

// A session summary: its `subject` (as text) begins with "session:", or its
// `tags` list holds "session-summary".
bool _is_session_summary_entry(const base::Json& e);

}  // namespace tamberlow::recall_daemon
