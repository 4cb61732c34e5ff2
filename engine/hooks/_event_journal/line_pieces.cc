#include "engine/hooks/_event_journal/line_pieces.h"

#include "engine/base/fd_read.h"
#include "engine/base/log.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace tamberlow::event_journal {

namespace {

// Bytes looked at at once while passing over a line.
constexpr std::int64_t kScanChunk = 1 << 20;

enum class Scan { kFound, kNone, kError };

// Moves `at` past the next "\n" before `size` (kFound), or to `size` when
// there is none (kNone). Holds one chunk at a time.
Scan pass_line_end(int fd, std::int64_t& at, std::int64_t size) {
  std::string chunk;
  while (at < size) {
    // A hole reads as zero bytes, never a "\n": go to the data after it. A
    // file system that cannot tell holes reports all of the file as data.
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole up to the end
    if (data > at) {
      at = std::min<std::int64_t>(data, size);
      continue;
    }
    if (!base::read_range_into(fd, at, std::min(size, at + kScanChunk), chunk)) return Scan::kError;
    if (chunk.empty()) break;  // the file shrank meanwhile
    const std::size_t nl = chunk.find('\n');
    if (nl != std::string::npos) {
      at += static_cast<std::int64_t>(nl) + 1;
      return Scan::kFound;
    }
    at += static_cast<std::int64_t>(chunk.size());
  }
  at = size;
  return Scan::kNone;
}

}  // namespace

std::optional<LinePiece> read_line_piece(int fd, std::int64_t from, std::int64_t size, std::int64_t piece,
                                         bool last_line, std::int64_t cap) {
  std::int64_t at = from;
  if (at > 0 && at < size) {
    const std::optional<std::string> before = base::read_range(fd, at - 1, at);
    if (!before) return std::nullopt;
    if (before->size() == 1 && before->front() != '\n' && pass_line_end(fd, at, size) == Scan::kError) {
      return std::nullopt;
    }
  }
  LinePiece out;
  for (;;) {
    out.start = out.end = at;
    if (at >= size) return out;
    if (!base::read_range_into(fd, at, std::min(size, at + piece), out.text)) return std::nullopt;
    if (out.text.empty()) return out;  // the file shrank meanwhile
    const std::size_t last_nl = out.text.rfind('\n');
    if (last_nl != std::string::npos) {
      out.text.resize(last_nl + 1);
      out.end = at + static_cast<std::int64_t>(last_nl) + 1;
      return out;
    }
    // The first line is longer than a piece: its end is found before it is
    // held, so that a line over the cap never is.
    std::int64_t line_end = at + static_cast<std::int64_t>(out.text.size());
    std::string().swap(out.text);
    const Scan scan = pass_line_end(fd, line_end, size);
    if (scan == Scan::kError) return std::nullopt;
    if (line_end - at > cap) {
      // Passed over: the piece goes on after it, or ends inside it.
      if (out.passed_over < 0) out.passed_over = at;
      at = line_end;
      continue;
    }
    if (scan == Scan::kNone && !last_line) return out;  // the line is not complete yet
    if (!base::read_range_into(fd, at, line_end, out.text)) return std::nullopt;
    out.end = at + static_cast<std::int64_t>(out.text.size());
    return out;
  }
}

void log_passed_over(const std::string& path, std::int64_t at) {
  base::logf("passed over a transcript line longer than {} bytes: {} at byte {}", TRANSCRIPT_LINE_CAP, path, at);
}

}  // namespace tamberlow::event_journal
