// The goal of the turn being captured: the newest thing the user wrote.
//
// A captured chunk often holds only the agent's side of the work (replies,
// tool calls, tool results) while the user's last words lie earlier in the
// transcript. The daemon extracts better facts when it knows what the agent
// was asked to do, so such a chunk is sent with the newest user text found
// in a bounded stretch of the transcript just before it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamberlow::transcript_hook {

// The most read from the transcript before the chunk.
inline constexpr long long GOAL_LOOKBACK_BYTES = 300000;
// The most kept of one user text, in characters, after white-space collapse.
inline constexpr std::size_t GOAL_TEXT_CAP = 900;
// A user text that, trimmed, begins with one of these is markup, a bracketed
// note or a slash command, not words of the user.
inline constexpr std::string_view GOAL_SKIPPED_FIRST_CHARS = "<[/";

// The user text of one transcript line (without its line end): the first
// text of a "user" record that survives the skip rule, white space collapsed
// and cut to GOAL_TEXT_CAP characters; "" when there is none. Lines outside
// the host's format (not JSON, not an object, a "message" that is not an
// object, a "text" that is not a string) give or contribute nothing.
std::string _user_text_of_line(std::string_view line);

// "" when `chunk` holds a user text of its own; otherwise the newest user
// text in the GOAL_LOOKBACK_BYTES of `tpath` before the chunk, which is taken
// to be the file's last bytes. "" when there is none or the file cannot be
// read.
std::string _current_goal(const std::string& tpath, std::string_view chunk);

}  // namespace tamberlow::transcript_hook
