#include "engine/hooks/_event_journal/transcript_follow.h"

#include "engine/base/fd_read.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_event_journal/line_pieces.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/hooks/_event_journal/record.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tamberlow::event_journal {

TranscriptFollow::TranscriptFollow(std::string mem_dir, FollowCursor cursor)
    : mem_dir_(std::move(mem_dir)), cur_(cursor) {}

std::optional<int> TranscriptFollow::catch_up(const std::string& path,
                                              const std::function<void(const FollowCursor&)>& stored) {
  std::int64_t size = 0;
  const base::UniqueFd fd(base::open_regular_file(path, &size));
  if (fd.get() < 0) return std::nullopt;
  if (size == cur_.read) return 0;
  if (size < cur_.read || (cur_.read > 0 && base::prefix_mark(fd.get(), cur_.read) != cur_.mark)) {
    // Another file now, or a cut one: its calls are read from the start,
    // and those the ledger holds already are known there.
    cur_ = FollowCursor();
    parser_.reset();
  }

  std::int64_t pos = parser_ ? cur_.read : cur_.resume;
  if (!parser_) parser_.emplace(root_for_mem_dir(mem_dir_), /*backfill=*/false);
  int appended = 0;
  while (pos < size) {
    const std::optional<LinePiece> piece = read_line_piece(fd.get(), pos, size, FOLLOW_PIECE_BYTES);
    std::optional<int> n;
    if (piece && !piece->text.empty()) {
      try {
        n = append_events_or_say(mem_dir_, parser_->parse(piece->text, piece->start));
      } catch (...) {
        n.reset();
      }
    } else if (piece) {
      n = 0;
    }
    if (!n) {
      // What was parsed of this piece is not in the ledger: the next read
      // starts again where the cursor stands.
      parser_.reset();
      return std::nullopt;
    }
    if (piece->passed_over >= 0) log_passed_over(path, piece->passed_over);
    if (piece->end == pos) break;  // the last line is not complete yet
    appended += *n;
    pos = piece->end;
    cur_.read = std::max(cur_.read, pos);
    const std::int64_t waiting = parser_->first_pending_line().value_or(cur_.read);
    cur_.resume = std::clamp(waiting, cur_.read - FOLLOW_REREAD_CAP, cur_.read);
    cur_.mark = base::prefix_mark(fd.get(), cur_.read);
    if (stored) stored(cur_);
  }
  return appended;
}

}  // namespace tamberlow::event_journal
