// Cutting a captured transcript into the pieces the extractor reads: the
// goal line, the dated prompt header, the windows with their heads, and the
// keys of the transcript's own lines (to drop candidates that only copy
// one). Pure functions over text; every length counts code points.
#pragma once

#include "engine/base/time.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::recall_daemon {

// A window is cut back to a line feed no earlier than this fraction of
// EXTRACT_WINDOW_CHARS, so windows end on whole lines where they can.
inline constexpr double EXTRACT_CUTBACK_FRACTION = 0.85;

// "[task] The agent in this session is working on: <goal>\n", the goal's
// white-space runs collapsed to one blank and cut to 900 code points. Empty
// when the goal holds only white space.
std::string goal_line(std::string_view goal);

// The transcript with the goal line in front, unless the transcript is
// empty, the goal blank, or the transcript already starts (after leading
// white space) with "[task]".
std::string with_goal_line(const std::string& transcript, std::string_view goal);

// "Thursday, December 03, 2026" / "December 03, 2026": the calendar day of
// `when` in its own time zone (no conversion).
std::string long_date(const base::DateTime& when);
std::string short_date(const base::DateTime& when);

// The dated header that goes in front of the domain prompt, telling the
// model to write absolute dates.
std::string extraction_header(const base::DateTime& day);

// The transcript cut into windows of at most EXTRACT_WINDOW_CHARS code
// points, each but the last cut back to a line feed when one lies in its
// last 15%; the line feed starts the next window. Only the last
// EXTRACT_MAX_WINDOWS windows are returned.
std::vector<std::string> cut_windows(std::string_view transcript);

// Gives every window after the first the task line of the first window (when
// that starts with "[task]") and a "[step N cont.] " marker for the last step
// seen before it, so a window can be read on its own. A single window is
// returned unchanged.
std::vector<std::string> add_heads(std::vector<std::string> windows);

// The normalised text after the first colon of every non-blank line (the
// whole line when it has none); never holds the empty text.
std::set<std::string> transcript_line_keys(std::string_view transcript);

}  // namespace tamberlow::recall_daemon
