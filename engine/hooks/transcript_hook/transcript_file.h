// Byte-range reads from a session transcript that the host may be appending
// to while we read. The size is taken once, by seeking to the end, so a large
// transcript is never read as a whole.
#pragma once

#include <optional>
#include <string>

namespace tamberlow::transcript_hook {

class TranscriptFile {
 public:
  // Nothing when the path cannot be opened for reading, names a folder, or
  // cannot be positioned.
  static std::optional<TranscriptFile> open(const std::string& path);

  TranscriptFile(TranscriptFile&& other) noexcept;
  TranscriptFile& operator=(TranscriptFile&& other) noexcept;
  TranscriptFile(const TranscriptFile&) = delete;
  TranscriptFile& operator=(const TranscriptFile&) = delete;
  ~TranscriptFile();

  // Bytes in the file when it was opened.
  long long size() const { return size_; }

  // Up to `len` bytes from `start` (fewer when the file has shrunk since),
  // with every invalid UTF-8 sequence replaced by U+FFFD; nothing on a read
  // error.
  std::optional<std::string> read_text(long long start, long long len) const;

 private:
  TranscriptFile(int fd, long long size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  long long size_ = 0;
};

}  // namespace tamberlow::transcript_hook
