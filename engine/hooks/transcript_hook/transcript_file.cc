/*
 * Opens a transcript as a regular file, records its size once and serves byte ranges from it as
 * valid UTF-8. Each object owns one descriptor, which moves hand on and the destructor closes.
 */
#include "engine/hooks/transcript_hook/transcript_file.h"

#include "engine/base/fd_read.h"
#include "engine/base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tamberlow::transcript_hook {

std::optional<TranscriptFile> TranscriptFile::open(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // Never a pipe or a device: the hook must not hang or read without end.
  std::int64_t size = 0;
  const int fd = base::open_regular_file(path, &size);
  if (fd < 0) return std::nullopt;
  return TranscriptFile(fd, static_cast<long long>(size));
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
TranscriptFile::TranscriptFile(TranscriptFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

TranscriptFile& TranscriptFile::operator=(TranscriptFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

TranscriptFile::~TranscriptFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> TranscriptFile::read_text(long long start, long long len) const {
  std::string raw;
  // This also keeps a negative length from becoming a huge unsigned size in the resize below.
  if (len <= 0) return raw;
  raw.resize(static_cast<std::size_t>(len));
  std::size_t got = 0;
  while (got < raw.size()) {
    // Reading at an explicit offset leaves the descriptor's file position alone, so calls don't
    // depend on each other.
    ssize_t n = ::pread(fd_, raw.data() + got, raw.size() - got, static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  // Drops the unread rest: if 4096 bytes were asked for and 1000 came, the string is 1000 long,
  // without trailing zero bytes.
  raw.resize(got);
  return base::is_valid_utf8(raw) ? raw : base::sanitize_utf8(raw);
}

}  // namespace tamberlow::transcript_hook
