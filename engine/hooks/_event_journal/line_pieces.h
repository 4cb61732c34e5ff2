// Whole lines of a transcript file, read a piece at a time, with a bound on
// one line. A host writes JSON lines of up to a few megabytes (an image, a
// long tool result, each repeated in the record's copy of it); a line many
// times longer is damage: a writer that died and left a hole, a file that is
// no transcript. Such a line is passed over without being held: its bytes
// are scanned for its end a chunk at a time, and the holes of a sparse file
// are jumped, since they hold no line end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tamberlow::event_journal {

// Longest transcript line read; a longer one is passed over.
inline constexpr std::int64_t TRANSCRIPT_LINE_CAP = 64 << 20;

struct LinePiece {
  // Where `text` starts in the file.
  std::int64_t start = 0;
  // Whole lines, each with its "\n" (see read_line_piece for the last one).
  std::string text;
  // Where the next read starts: after `text` and every line passed over.
  std::int64_t end = 0;
  // Where the first line passed over for its length starts; -1 for none.
  std::int64_t passed_over = -1;
};

// The lines from `from` on that end before `size`: as many as the next
// `piece` bytes hold, or the first one alone when it is longer. A line over
// `cap` bytes is passed over: the piece goes on after its end, or, when it
// has none before `size` yet, ends at `size`, inside it. A read from inside
// a line (the byte before `from` is no "\n": a line an earlier read passed
// over) starts after that line's end. With `last_line` the bytes after the
// last "\n" up to `size` count as a line too (a file read once, to its end);
// otherwise they wait for their "\n" and `end` stays before them. `piece`
// must not be over `cap`. Nothing on a read error.
std::optional<LinePiece> read_line_piece(int fd, std::int64_t from, std::int64_t size, std::int64_t piece,
                                         bool last_line = false, std::int64_t cap = TRANSCRIPT_LINE_CAP);

// Says in the log that the line at byte `at` of `path` was passed over.
void log_passed_over(const std::string& path, std::int64_t at);

}  // namespace tamberlow::event_journal
