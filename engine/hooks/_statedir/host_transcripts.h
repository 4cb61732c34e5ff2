// Where the agent host keeps its session transcripts, as the environment of
// the calling process places them, and the names both ends of live capture
// share for what the capture hook leaves behind.
//
// The host keeps each session's transcript as
// "<folder>/<project>/<session>.jsonl", a sub-agent's as
// "<folder>/<project>/<session>/subagents/agent-<id>.jsonl" (hosts of version
// 2.0: "<folder>/<project>/agent-<id>.jsonl", its lines carrying the
// session's id as "sessionId"), in "$CLAUDE_CONFIG_DIR/projects" when that
// variable is set (every folder of the host moves there), else in
// "~/.claude/projects", and with some host versions in
// "~/.config/claude/projects". The hook runs in the host's own environment
// and the daemon may not (a user service, a daemon started by another host),
// so the hook names the folder it found and the daemon checks what it is
// told (see the daemon's host_transcript).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::statedir {

// The capture hook's cursor file in the data root. Besides how far each
// transcript was handed over, each record holds what the daemon needs to
// follow the transcript without its request: "root", "ws" and, when the
// transcript lies below one, "folder" (host_folder_of).
inline constexpr const char* CAPTURE_CURSORS_FILE = "capture-cursors.json";
// Larger than the hook's 64 records ever make it: a longer cursor file is
// damage, read by neither end.
inline constexpr long long CAPTURE_CURSORS_FILE_MAX = 1LL << 20;

// The last component of every host transcript folder.
inline constexpr std::string_view HOST_FOLDER_NAME = "projects";
// The folder beside a session transcript that holds its sub-agents' ones.
inline constexpr std::string_view SUBAGENTS_FOLDER = "subagents";
inline constexpr std::string_view SUBAGENT_PREFIX = "agent-";

// The host transcript folders of this environment, real paths, first the
// one CLAUDE_CONFIG_DIR names (when set and not empty), then
// "~/.claude/projects" and "~/.config/claude/projects"; none repeated.
// Folders that do not exist are listed all the same.
std::vector<std::string> host_transcript_folders();

// The real path of the host transcript folder of this environment that
// holds the file at `path` (by its real path); nullopt when none does.
std::optional<std::string> host_folder_of(std::string_view path);

}  // namespace tamberlow::statedir
