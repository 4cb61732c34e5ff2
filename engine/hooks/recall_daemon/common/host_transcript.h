// Which transcript files the daemon opens by a path a request gives: only
// the host's own transcripts, regular files below a folder the host keeps
// them in. A request may name any path; the daemon must not read a pipe, a
// device, or a file a link leads to outside those folders, on its word.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::recall_daemon {

// A named transcript, judged: its real path when the daemon may read it,
// else why not (a short text for the log).
struct HostTranscript {
  std::optional<std::string> path;
  std::string refusal;
};

// `path` may be read when its real path is a regular ".jsonl" file
// - below a host transcript folder of the daemon's own environment
//   (statedir::host_transcript_folders) or "~/.codex/sessions", or
// - below `named_folder`, a folder a client found the host to keep its
//   transcripts in (the capture hook's "transcript_folder"), when that has
//   the host's shape: a folder named "projects" (by its real path) holding
//   the file as <project>/<session>.jsonl (or <project>/agent-<id>.jsonl,
//   a sub-agent's as 2.0 hosts keep it) or as
//   <project>/<session>/subagents/agent-<id>.jsonl.
// A `path` or `named_folder` of PATH_MAX bytes or more is refused before
// anything else: the kernel takes no such path.
HostTranscript host_transcript(std::string_view path, std::string_view named_folder = {});

// The real path of `path` when host_transcript lets the daemon read it
// without a named folder; nullopt otherwise.
std::optional<std::string> host_transcript_path(std::string_view path);

// Whether `path` has the name of a sub-agent's transcript,
// "agent-<id>.jsonl": in "<session>/subagents/", or beside the session as
// hosts of version 2.0 keep it. A session's transcript is named by its id.
bool is_subagent_transcript(std::string_view path);

}  // namespace tamberlow::recall_daemon
