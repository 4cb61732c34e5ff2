// Which transcripts hold the calls of a session's sub-agents, wherever the
// host's version keeps them:
// - "<session>/subagents/agent-<id>.jsonl" beside the session transcript
//   "<session>.jsonl" (2.1 hosts): every such file is the session's;
// - "agent-<id>.jsonl" in the session transcript's own folder (2.0 hosts).
//   That folder is the project's, and holds the sub-agents of every session
//   of it, so such a file is the session's when its lines carry the
//   session's id (their "sessionId", the session transcript's name without
//   ".jsonl"). The first complete line within SESSION_ID_SCAN_CAP bytes of
//   the file decides; a file with none yet (a sub-agent whose first line is
//   still being written) is looked at again next time.
// Only regular files reached through no link are listed. A file's session
// id is read once and kept while its inode stays, so listing the sessions
// of a folder of many sub-agents again costs one reading of the folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon {

// Bytes of a beside-the-session file looked through for its first
// complete line; a longer first line is passed over (the next one decides),
// and a file with no line within the cap is no 2.0 sub-agent's.
inline constexpr std::int64_t SESSION_ID_SCAN_CAP = 4 << 20;

// The sub-agent transcripts of the session transcript at `session` (a real
// path), in name order; none when `session` is itself a sub-agent's.
std::vector<std::string> subagent_transcripts(const std::string& session);

}  // namespace tamberlow::recall_daemon
