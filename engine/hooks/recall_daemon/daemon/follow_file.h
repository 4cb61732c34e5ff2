// What the daemon keeps, across restarts, of the transcripts it follows:
// LEDGER_FOLLOW_FILE in the data root, one JSON object mapping each
// transcript's real path to its memory directory, when a capture last named
// it, and how far its tool calls are in that directory's ledger.
//
// The daemon writes at most LEDGER_FOLLOW_LIMIT session transcripts and
// LEDGER_FOLLOW_AGENT_LIMIT sub-agent ones, so the file stays small. A file
// it did not write that way (restored, hand-made, damaged) must not hold up
// capture: reading takes time linear in the file's size, a file over
// LEDGER_FOLLOW_FILE_CAP is not read at all, and of more entries than the
// limits only those live last are kept; each case is said in the log. A
// transcript whose entry is gone is read again from its start, and the
// ledger knows the calls it holds already.
#pragma once

#include "engine/hooks/_event_journal/transcript_follow.h"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::recall_daemon {

inline constexpr std::string_view LEDGER_FOLLOW_FILE = "ledger-follow.json";
// Session transcripts the file keeps; those captured longest ago go first.
inline constexpr std::size_t LEDGER_FOLLOW_LIMIT = 256;
// Sub-agent transcripts it keeps besides, likewise.
inline constexpr std::size_t LEDGER_FOLLOW_AGENT_LIMIT = 1024;
// Far above what the limits' entries take (a few hundred bytes each, and
// no path is longer than 4096 bytes).
inline constexpr long long LEDGER_FOLLOW_FILE_CAP = 8LL << 20;

struct FollowEntry {
  std::string dir;       // the memory directory whose ledger takes its calls
  double live_at = 0.0;  // the last capture naming it (for a sub-agent's: its session's), Unix seconds
  event_journal::FollowCursor cursor;
};
using FollowEntries = std::map<std::string, FollowEntry>;

// The entries of the file at `file`; none when it is missing, unreadable,
// over the cap or no JSON object. Entries that are not well formed are
// passed over.
FollowEntries read_follow_file(const std::string& file);

// Replaces the file's content with the entries of `entries` the limits
// keep, those live last (a unique temporary file and a rename). False when
// it cannot be written.
bool write_follow_file(const std::string& file, const FollowEntries& entries);

// Drops the entries beyond the limits, those live longest ago first, but
// none live at `live_since` or later; returns the paths dropped.
std::vector<std::string> prune_follow_entries(FollowEntries& entries, double live_since);

// How many times this process wrote the file; for tests that count them.
std::size_t _follow_file_writes();

}  // namespace tamberlow::recall_daemon
