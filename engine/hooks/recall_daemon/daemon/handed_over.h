// The capture hook's record of the transcripts it handed over
// (statedir::CAPTURE_CURSORS_FILE in the data root), as the daemon reads it
// to follow the transcripts whose requests it never served.
//
// The hook commits a transcript's cursor once its request is written to the
// daemon's socket; a daemon that stops or dies before it reads the request
// (the connection waiting in the socket's queue, or read and not handled)
// leaves nothing of it, and later turns send nothing the cursor has passed.
// The record says where each hand-over went, so the daemon, at its start
// and in each follow pass, follows every transcript handed over since it
// last did (ledger_follow.h). The file is the hook's: the daemon only reads
// it, in time and memory bounded by the cap.
#pragma once

#include "engine/hooks/_statedir/host_transcripts.h"

#include <optional>
#include <string>
#include <vector>

namespace tamberlow::recall_daemon {

// Larger than the hook's 64 records ever make it: such a file is not read.
inline constexpr long long HANDED_OVER_FILE_CAP = statedir::CAPTURE_CURSORS_FILE_MAX;

// One transcript the hook handed over.
struct HandedOver {
  std::string path;  // as the host named it
  double at = 0.0;   // when, Unix seconds
  std::string root;
  std::string ws;
  std::string folder;  // the host transcript folder the hook found, or ""
};

// The hand-overs the file at `file` records with a project root; none when
// it is missing or cannot be read. `over_cap` (when given) tells a file
// over the cap, which is not read.
std::vector<HandedOver> read_handed_over(const std::string& file, bool* over_cap = nullptr);

}  // namespace tamberlow::recall_daemon
