#include "engine/hooks/_event_journal/transcript_follow.h"

#include "engine/base/fd_read.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/hooks/_event_journal/record.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tamberlow::event_journal {

namespace {

// The bytes from `from` to the end of the last complete line within the
// next FOLLOW_PIECE_BYTES, or to the end of the first line when that is
// longer; empty when no line is complete before `size`. Nothing on a read
// error.
std::optional<std::string> whole_lines(int fd, std::int64_t from, std::int64_t size) {
  std::string out;
  for (std::int64_t at = from; at < size;) {
    std::optional<std::string> piece = base::read_range(fd, at, std::min(size, at + FOLLOW_PIECE_BYTES));
    if (!piece) return std::nullopt;
    if (piece->empty()) break;  // the file shrank meanwhile
    const std::size_t nl = piece->rfind('\n');
    if (nl != std::string::npos) {
      out.append(*piece, 0, nl + 1);
      return out;
    }
    out += *piece;
    at += static_cast<std::int64_t>(piece->size());
  }
  return std::string();
}

}  // namespace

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
  KnownTids known = _known_tids(ledger_path(mem_dir_));
  if (!parser_) parser_.emplace(root_for_mem_dir(mem_dir_), /*backfill=*/false);
  int appended = 0;
  while (pos < size) {
    std::optional<std::string> text = whole_lines(fd.get(), pos, size);
    std::optional<int> n;
    if (text && !text->empty()) {
      try {
        const std::vector<LedgerEvent> events = parser_->parse(*text, pos);
        n = events.empty() ? 0 : append_events(mem_dir_, events, known);
      } catch (...) {
        n.reset();
      }
    }
    if (!text || (!text->empty() && !n)) {
      // What was parsed of this piece is not in the ledger: the next read
      // starts again where the cursor stands.
      parser_.reset();
      return std::nullopt;
    }
    if (text->empty()) break;  // the last line is not complete yet
    appended += *n;
    pos += static_cast<std::int64_t>(text->size());
    cur_.read = std::max(cur_.read, pos);
    const std::int64_t waiting = parser_->first_pending_line().value_or(cur_.read);
    cur_.resume = std::clamp(waiting, cur_.read - FOLLOW_REREAD_CAP, cur_.read);
    cur_.mark = base::prefix_mark(fd.get(), cur_.read);
    if (stored) stored(cur_);
  }
  return appended;
}

}  // namespace tamberlow::event_journal
