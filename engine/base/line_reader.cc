#include "engine/base/line_reader.h"

#include "engine/base/fd_read.h"
#include "engine/base/log.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::base {

namespace {

// The bytes read at once.
constexpr std::int64_t kLineChunk = 256 * 1024;
// The bytes a look back for a line's start reads first: a reader mostly
// stopped at a line's end, and the "\n" it needs is the byte just before.
constexpr std::int64_t kLineStartFirstLook = 4096;
// The most room a text is given before it is read: a file that is mostly
// one line passed over needs little of it.
constexpr std::int64_t kLineTextReserveMax = std::int64_t{64} << 20;

}  // namespace

bool read_lines(int fd, std::int64_t to, std::size_t max_line, LineCursor& cur, const LineFn& line,
                const PassedFn& passed, bool at_end) {
  std::string chunk;
  while (cur.at < to) {
    if (cur.passing) {
      // A hole (a crash or a truncate can leave one) holds zeros and no
      // "\n": passed over without being read.
      const off_t data = ::lseek(fd, static_cast<off_t>(cur.at), SEEK_DATA);
      if (data > cur.at || (data < 0 && errno == ENXIO)) {
        cur.at = data < 0 ? to : std::min<std::int64_t>(data, to);
        continue;
      }
    }
    const std::size_t want = static_cast<std::size_t>(std::min(to - cur.at, kLineChunk));
    if (chunk.size() < want) chunk.resize(want);
    const ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(cur.at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // the file ends sooner
    const std::string_view bytes(chunk.data(), static_cast<std::size_t>(n));
    const std::int64_t base = cur.at;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      const std::size_t nl = bytes.find('\n', pos);
      const std::size_t stop = nl == std::string_view::npos ? bytes.size() : nl;
      const std::string_view piece = bytes.substr(pos, stop - pos);
      if (!cur.passing) {
        if (cur.pending.size() + piece.size() > max_line) {
          cur.passing = true;
          std::string().swap(cur.pending);
        } else if (nl == std::string_view::npos) {
          cur.pending.append(piece);
        } else if (cur.pending.empty()) {
          line(piece, cur.line_from);  // straight from the chunk: most lines are read whole in one
        } else {
          cur.pending.append(piece);
          line(cur.pending, cur.line_from);
          cur.pending.clear();
        }
      }
      if (nl == std::string_view::npos) break;
      const std::int64_t next = base + static_cast<std::int64_t>(nl) + 1;
      if (cur.passing) {
        passed({0, cur.line_from, next, true});
        cur.passing = false;
      }
      cur.line_from = next;
      pos = nl + 1;
    }
    cur.at = base + n;
  }
  if (at_end && cur.passing) {
    passed({0, cur.line_from, cur.at, false});
    cur.passing = false;
    cur.line_from = cur.at;
  }
  return true;
}

bool read_lines_text(int fd, std::int64_t from, std::int64_t to, std::size_t max_line, LinesText& out,
                     bool passing) {
  out.text.clear();
  out.passed.spans.clear();
  out.text.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(to - from, 0, kLineTextReserveMax)));
  LineCursor cur{from, from, {}, passing};
  const bool ok = read_lines(
      fd, to, max_line, cur,
      [&](std::string_view line, std::int64_t) {
        out.text.append(line);
        out.text.push_back('\n');
      },
      [&](const PassedOver::Span& s) { out.passed.spans.push_back({out.text.size(), s.from, s.to, s.ended}); });
  out.text.append(cur.pending);
  out.whole_end = cur.line_from;
  return ok;
}

std::int64_t line_start_before(int fd, std::int64_t at, std::size_t max_line) {
  const std::int64_t lowest = std::max<std::int64_t>(at - static_cast<std::int64_t>(max_line) - 1, 0);
  std::string buf;
  for (std::int64_t end = at, look = kLineStartFirstLook; end > lowest; look = kLineChunk) {
    const std::int64_t lo = std::max(end - look, lowest);
    if (!read_range_into(fd, lo, end, buf)) return -2;
    if (static_cast<std::int64_t>(buf.size()) < end - lo) {
      errno = EIO;  // cut short since it was measured
      return -2;
    }
    const std::size_t nl = buf.rfind('\n');
    if (nl != std::string::npos) return lo + static_cast<std::int64_t>(nl) + 1;
    end = lo;
  }
  return lowest == 0 ? 0 : -1;
}

bool each_line(int fd, std::int64_t from, std::int64_t to, std::size_t max_line, const LineFn& line,
               PassedOver& passed) {
  LineCursor cur{from, from, {}, false};
  const bool ok = read_lines(fd, to, max_line, cur, line, [&](const PassedOver::Span& s) { passed.spans.push_back(s); });
  if (ok && !cur.pending.empty()) line(cur.pending, cur.line_from);
  return ok;
}

bool each_line_of(const std::string& path, std::size_t max_line, std::string_view what, const LineFn& line) {
  std::int64_t size = 0;
  const UniqueFd fd(open_regular_file(path, &size));
  if (fd.get() < 0) return false;
  PassedOver passed;
  const bool ok = each_line(fd.get(), 0, size, max_line, line, passed);
  say_passed_over(path, passed, what);
  return ok;
}

std::int64_t whole_lines_end(const LinesText& read) {
  const std::vector<PassedOver::Span>& spans = read.passed.spans;
  return !spans.empty() && !spans.back().ended ? spans.back().from : read.whole_end;
}

bool copy_kept(int fd, std::string_view text, const std::vector<PassedOver::Span>& spans,
               const std::function<void(std::string_view bytes)>& write,
               const std::function<void(std::int64_t length)>& hole) {
  std::size_t pos = 0;
  std::string buf;
  for (const PassedOver::Span& s : spans) {
    if (s.text_at > pos) write(text.substr(pos, s.text_at - pos));
    pos = s.text_at;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (static_cast<std::int64_t>(st.st_size) < s.to) {
      errno = EIO;  // cut short since it was read
      return false;
    }
    for (std::int64_t at = s.from; at < s.to;) {
      // Where the next bytes on disk begin; a file system that cannot say
      // has them all on disk.
      const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
      const std::int64_t data_at = data >= 0 ? std::min<std::int64_t>(data, s.to) : errno == ENXIO ? s.to : at;
      if (data_at > at) {
        hole(data_at - at);
        at = data_at;
        continue;
      }
      const off_t gap = ::lseek(fd, static_cast<off_t>(at), SEEK_HOLE);
      const std::int64_t data_end = gap > at ? std::min<std::int64_t>(gap, s.to) : s.to;
      while (at < data_end) {
        if (!read_range_into(fd, at, std::min(data_end, at + kLineChunk), buf)) return false;
        if (buf.empty()) {
          errno = EIO;  // cut short since it was read
          return false;
        }
        write(buf);
        at += static_cast<std::int64_t>(buf.size());
      }
    }
    if (!s.ended) write("\n");
  }
  if (pos < text.size()) write(text.substr(pos));
  return true;
}

void say_passed_over(const std::string& path, const PassedOver& passed, std::string_view what) {
  if (passed.empty()) return;
  // Neither the count nor the length goes in: a reader that reads on from
  // where it stopped, or a line still growing, would say it again.
  log_once(fmt::format("{} is damaged: the line from byte {} on is over {} MiB, longer than any {}, and is passed "
                       "over unread, as is any other such line after it; the lines around it still count",
                       path, passed.spans.front().from, RECORD_LINE_MAX >> 20, what));
}

bool ends_cut(int fd, std::int64_t size) {
  char last = '\n';
  return size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

bool cut_line_to_say(int fd, std::int64_t size) { return line_start_before(fd, size, RECORD_LINE_MAX) >= 0; }

void say_cut_line(const std::string& path, std::int64_t size) {
  log_line(fmt::format("{} ended at byte {} in the middle of a line (a write stopped before its end, as a kill "
                       "leaves one): that line counts as no record, and what follows it starts on a line of its own",
                       path, size));
}

}  // namespace tamberlow::base
