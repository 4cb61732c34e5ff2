#include "engine/base/fd_read.h"

#include "engine/base/files.h"
#include "engine/base/hash.h"
#include "engine/base/open_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::base {

int open_regular_file(const std::string& path, std::int64_t* size) {
  // Looked at first: opening some devices has effects even without a read.
  // Where the open reaches it: beneath the pin that holds its folder.
  struct stat st {};
  if (!file_status(path, st)) return -1;
  if (!S_ISREG(st.st_mode)) return -2;
  const int fd = open_file(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // replaced since the look
    const int err = errno;
    ::close(fd);
    errno = err;
    return -2;
  }
  if (size != nullptr) *size = st.st_size;
  return fd;
}

std::optional<std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

// Follows the bytes of a JSON text just far enough to see where a leading
// object or array ends: nesting depth, strings and their escapes.
class ValueEnd {
 public:
  // The offset just past the value's end inside `chunk`, or npos.
  std::size_t feed(std::string_view chunk) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const char c = chunk[i];
      if (scalar_) return std::string_view::npos;  // only the end of input ends it
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
        continue;
      }
      if (depth_ == 0) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c != '{' && c != '[') {
          scalar_ = true;
          continue;
        }
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }

 private:
  long depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool scalar_ = false;
};

}  // namespace

std::string read_json_input(int fd, double total_sec) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(total_sec));
  std::string out;
  ValueEnd end;
  bool complete = false;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return out;
    // Once the value is complete, only what is there already is taken (so a
    // payload with something after it reads as it always did); nothing more
    // is waited for.
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, complete ? 0 : static_cast<int>(std::min<long long>(left, 1000000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return out;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return out;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    complete = complete || end.feed(chunk) != std::string_view::npos;
    out.append(chunk);
  }
}

bool read_range_into(int fd, std::int64_t from, std::int64_t to, std::string& buf) {
  buf.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, to - from)));
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(from + static_cast<std::int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  buf.resize(got);
  return true;
}

std::optional<std::string> read_range(int fd, std::int64_t from, std::int64_t to) {
  std::string buf;
  if (!read_range_into(fd, from, to, buf)) return std::nullopt;
  return buf;
}

namespace {

std::uint64_t mark_of(std::int64_t size, std::string_view head, std::string_view tail) {
  std::string seen = std::to_string(size);
  seen += '\n';
  seen += head;
  seen += tail;
  return fnv1a64(seen);
}

}  // namespace

std::uint64_t prefix_mark(int fd, std::int64_t size) {
  // Marks of failed reads count down from the top, where no hash of real
  // bytes is likely to land, and never repeat.
  static std::atomic<std::uint64_t> failed{~std::uint64_t{0}};
  const std::int64_t head_to = std::min(size, kPrefixMarkBytes);
  const std::int64_t tail_from = std::max(head_to, size - kPrefixMarkBytes);
  std::optional<std::string> head = read_range(fd, 0, head_to);
  std::optional<std::string> tail = read_range(fd, tail_from, size);
  if (!head || !tail) return failed.fetch_sub(1);
  return mark_of(size, *head, *tail);
}

std::uint64_t prefix_mark(std::string_view bytes) {
  const auto size = static_cast<std::int64_t>(bytes.size());
  const std::int64_t head_to = std::min(size, kPrefixMarkBytes);
  const std::int64_t tail_from = std::max(head_to, size - kPrefixMarkBytes);
  return mark_of(size, bytes.substr(0, static_cast<std::size_t>(head_to)),
                 bytes.substr(static_cast<std::size_t>(tail_from)));
}

}  // namespace tamberlow::base
