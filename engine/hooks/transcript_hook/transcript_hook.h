// The capture hook: after each agent turn, hand the transcript's new text to
// the daemon for extraction, without waiting for an answer.
//
// The host runs the program with its hook payload on standard input and
// waits for it, so every path is quick and silent: the switches are tested
// before any input is read, the connection waits at most CONNECT_TIMEOUT_SEC,
// no reply is read, nothing is printed and the exit status is always 0. A
// text it could not hand over is said, with why, in the hooks' log
// (prompt_hook/hook_log.h).
#pragma once

#include "engine/base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::transcript_hook {

using base::Json;

// This hook's name in the hooks' log (prompt_hook/hook_log.h).
inline constexpr std::string_view HOOK_NAME = "transcript_hook";

inline constexpr double CONNECT_TIMEOUT_SEC = 0.5;
inline constexpr const char* EXTRACT_OP = "extract";

// The daemon request, keys in wire order. `folder` is the host transcript
// folder holding the transcript (statedir::host_folder_of), sent as
// "transcript_folder" when there is one: the daemon may run in another
// environment than the host's, and learns from it where the host keeps its
// transcripts.
Json extract_request(const std::string& ws, const std::string& root, const std::string& transcript,
                     const std::string& transcript_path, const std::string& goal,
                     const std::optional<std::string>& folder = std::nullopt);

// One run after the skip test, with the hook payload read from `input_fd`
// (only once the switches allow a capture). Always returns 0.
int main_program(int input_fd = 0);

}  // namespace tamberlow::transcript_hook
