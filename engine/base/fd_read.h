// Whole reads from a raw file descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <unistd.h>

namespace tamberlow::base {

// Owns a raw file descriptor and closes it on every way out.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Closes the one held (if any) and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Opens a file for reading only when it is a regular file, without ever
// waiting: a path that names a pipe nobody writes or an endless device (a
// damaged or hostile payload) must neither hang a reader nor feed it
// without end. -1 with errno set when it cannot be opened; -2 when it is no
// regular file. *size (when given) gets its size.
int open_regular_file(const std::string& path, std::int64_t* size = nullptr);

// Everything up to end of input, retrying interruptions; nothing on a read
// error. The descriptor stays open.
std::optional<std::string> read_all(int fd);

// Input that should hold one JSON value (a hook's payload), read until the
// value is complete, the input ends, or `total_sec` has passed in all,
// whichever comes first; a writer that leaves its end open cannot keep the
// reader waiting. An object or array is complete at its closing bracket
// (bytes already there after it are kept, none is waited for); any other
// value only at the end of input. What was read so far on a read error or
// at the deadline.
std::string read_json_input(int fd, double total_sec);

// Bytes [from, to) read with pread, straight into a buffer of that size;
// fewer when the file ends sooner, nothing on a read error. The file
// position is not moved.
std::optional<std::string> read_range(int fd, std::int64_t from, std::int64_t to);

}  // namespace tamberlow::base
