// How far each session transcript has been handed to the daemon, and which
// part of a transcript is due now.
//
// One cursor per transcript lives in "capture-cursors.json" directly in the
// data root. A transcript without a cursor is captured at once (its last
// `cap` bytes); one with a cursor gets the bytes after it, with a little
// overlap, and not more often than once every CAPTURE_MIN_INTERVAL_SEC. Many
// hook runs may share the file at once, so it is always replaced whole by a
// rename, never rewritten in place; a run that cannot get its lock keeps its
// cursor in a journal beside it (cursor_journal.h) until one that can takes
// it in.
#pragma once

#include "engine/base/value.h"
#include "engine/hooks/_statedir/host_transcripts.h"

#include <cstddef>
#include <optional>
#include <string>

namespace tamberlow::transcript_hook {

using base::Json;

// Bytes re-read before a transcript's cursor, so the daemon sees the end of
// the previously sent text again.
inline constexpr long long CURSOR_OVERLAP = 2000;
// Seconds after a transcript's last commit before new text of it is due.
inline constexpr double CAPTURE_MIN_INTERVAL_SEC = 90;
// Default of `_tail`: at most this many bytes, counted back from the end.
inline constexpr long long TAIL_CAP = 60000;
// Entries the cursor file keeps after a write.
inline constexpr std::size_t CURSOR_LIMIT = 64;
inline constexpr const char* CURSOR_FILE_NAME = statedir::CAPTURE_CURSORS_FILE;
// Beside the cursor file: the file whose flock spans a commit's read, change
// and rename.
inline constexpr const char* CURSOR_LOCK_SUFFIX = ".lock";
// The longest a commit waits for that lock. Another run holds it for the
// milliseconds of its own commit; one that holds it longer (stopped, or no
// capture hook at all) must not hold up the host after every turn.
inline constexpr double CURSOR_LOCK_WAIT_SEC = 2.0;

// The data root joined with "capture-cursors.json"; nothing when the data
// root cannot be worked out.
std::optional<std::string> _cursor_file();

// The object stored in `cf`; an empty object when the file cannot be read,
// is a link (not read through), is not UTF-8, is not JSON, or holds a value
// other than an object, and when it is longer than
// statedir::CAPTURE_CURSORS_FILE_MAX (not read). All but a file that is not
// there is said once in the log; the next commit writes the file anew.
Json _load_cursors(const std::string& cf);

// Keeps the CURSOR_LIMIT entries with the newest "at" when there are more,
// and replaces the file's content with the map. The data root is made (mode
// 0700) when missing, and the file is written under a name of its own and
// renamed, so a concurrent reader never sees it half written. false when
// it could not be written: the cursor is then simply not stored.
bool _save_cursors(const std::string& cf, Json cur);

// The text due from a transcript and its size in bytes at reading, by its
// cursor in the file with the journal applied. `size` is
// empty when nothing is due (no new bytes, too soon) or the transcript cannot
// be read; `text` is then empty too.
struct Tail {
  std::string text;
  std::optional<long long> size;
};
Tail _tail(const std::string& path, long long cap = TAIL_CAP);

// Where a transcript was handed to: the project root and workspace of the
// request, and the host transcript folder it lies in (when it lies in one).
// Kept in its cursor as "root", "ws" and "folder", so that a daemon that
// stopped or died before it read the request follows the transcript all the
// same once it starts again (statedir::CAPTURE_CURSORS_FILE).
struct HandedTo {
  std::string root;
  std::string ws;
  std::optional<std::string> folder;
};

// Records that `path` was handed over up to `size` (nothing when empty), and
// to what when `to` is given, holding the cursor file's lock across the
// read, the change and the rename, so concurrent runs (other processes) keep
// each other's cursors. The lock is waited for at most CURSOR_LOCK_WAIT_SEC
// and taken only as a regular file of the user's (base::lock_own_file);
// while another run holds it past the wait, the cursor goes to the journal
// beside the file (cursor_journal.h), which the next holder takes into the
// file; where there is no lock to be had, the cursor is recorded without
// it. Either way why is said once in the log.
void _commit_cursor(const std::string& path, std::optional<long long> size, const HandedTo* to = nullptr);

}  // namespace tamberlow::transcript_hook
