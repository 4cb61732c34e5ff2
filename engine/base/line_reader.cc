#include "engine/base/line_reader.h"

#include "engine/base/fd_read.h"
#include "engine/base/log.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <unistd.h>

namespace tamberlow::base {

namespace {

// The bytes read at once.
constexpr std::int64_t kLineChunk = 256 * 1024;
// The most room a text is given before it is read: a file that is mostly
// one line passed over needs little of it.
constexpr std::int64_t kLineTextReserveMax = std::int64_t{64} << 20;

}  // namespace

std::int64_t PassedOver::line_bytes() const {
  std::int64_t n = 0;
  for (const Span& s : spans) n += s.to - s.from - (s.ended ? 1 : 0);
  return n;
}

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

bool read_lines_text(int fd, std::int64_t from, std::int64_t to, std::size_t max_line, LinesText& out) {
  out.text.clear();
  out.passed.spans.clear();
  out.text.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(to - from, 0, kLineTextReserveMax)));
  LineCursor cur{from, from, {}, false};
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

bool copy_kept(int fd, std::string_view text, const std::vector<PassedOver::Span>& spans,
               const std::function<void(std::string_view bytes)>& write) {
  std::size_t pos = 0;
  std::string buf;
  for (const PassedOver::Span& s : spans) {
    if (s.text_at > pos) write(text.substr(pos, s.text_at - pos));
    pos = s.text_at;
    for (std::int64_t at = s.from; at < s.to;) {
      if (!read_range_into(fd, at, std::min(s.to, at + kLineChunk), buf)) return false;
      if (buf.empty()) {
        errno = EIO;  // cut short since it was read
        return false;
      }
      write(buf);
      at += static_cast<std::int64_t>(buf.size());
    }
    if (!s.ended) write("\n");
  }
  if (pos < text.size()) write(text.substr(pos));
  return true;
}

void say_passed_over(const std::string& path, const PassedOver& passed, std::string_view what) {
  if (passed.empty()) return;
  const std::size_t n = passed.spans.size();
  log_once(fmt::format("{} is damaged: {} {} longer than any {} ({} bytes from byte {} on) {} passed over unread; "
                       "the lines around {} still count",
                       path, n, n == 1 ? "line" : "lines", what, passed.line_bytes(), passed.spans.front().from,
                       n == 1 ? "is" : "are", n == 1 ? "it" : "them"));
}

}  // namespace tamberlow::base
