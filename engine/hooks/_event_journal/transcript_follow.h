// Keeping a memory directory's ledger level with a live transcript: the tool
// calls of every byte of it, read from where the ledger's coverage of the
// transcript ends up to its last complete line. A line the host is still
// writing waits for the next read.
//
// Live capture hands the daemon only the part of a turn that is due for
// extraction (its last bytes, not more often than every so many seconds);
// the ledger must not depend on that. A follower reads the transcript
// itself, only the bytes it has not read, and keeps the calls still waiting
// for their result so that a later read completes them. Its cursor says how
// far it got; stored and handed back after a restart, it lets the next
// follower go on from there without losing or doubling a call.
#pragma once

#include "engine/hooks/_event_journal/transcript.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tamberlow::event_journal {

// Most transcript bytes parsed and appended as one piece (a longer line is
// read whole, up to TRANSCRIPT_LINE_CAP; a line over that is passed over and
// said in the log).
inline constexpr std::int64_t FOLLOW_PIECE_BYTES = 4 << 20;
// A follower without the parse state of its last reads (a restarted daemon)
// reads again from the earliest call still waiting for its result, but from
// no further back than this.
inline constexpr std::int64_t FOLLOW_REREAD_CAP = 8 << 20;

struct FollowCursor {
  // The transcript's bytes read so far: up to the end of a complete line.
  std::int64_t read = 0;
  // Where a follower without the parse state starts: the line of the
  // earliest call read whose result had not come yet, else `read`.
  std::int64_t resume = 0;
  // base::prefix_mark of the first `read` bytes: a transcript replaced or
  // cut since is read again from its start.
  std::uint64_t mark = 0;

  bool operator==(const FollowCursor&) const = default;
};

class TranscriptFollow {
 public:
  TranscriptFollow(std::string mem_dir, FollowCursor cursor);

  // Appends the tool calls of the transcript at `path` that lie after the
  // cursor, up to its last complete line, piece by piece; after each piece
  // whose calls are in the ledger the cursor moves past it and `stored`
  // (when given) gets the new cursor. Calls the ledger holds already are not
  // appended again, except to add an outcome that has come since. Returns
  // the number of ledger lines appended, or nullopt when the transcript
  // cannot be read or an append failed (a ledger that could not be read or
  // written is said once in the log, append_events_or_say): the cursor then
  // stays after the last piece appended, and the next call reads on from
  // there.
  std::optional<int> catch_up(const std::string& path,
                              const std::function<void(const FollowCursor&)>& stored = nullptr);

  const FollowCursor& cursor() const { return cur_; }
  const std::string& mem_dir() const { return mem_dir_; }

 private:
  std::string mem_dir_;
  FollowCursor cur_;
  // The calls read up to `cur_.read` that wait for their result. Absent
  // until the first read and after a failure; a read without it starts at
  // `cur_.resume`.
  std::optional<TranscriptParser> parser_;
};

}  // namespace tamberlow::event_journal
