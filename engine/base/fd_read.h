// Whole reads from a raw file descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  // Closes the one held (if any) and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Hands the one held over to the caller, closing nothing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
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
// The same into `buf`, whose bytes it replaces and whose room it reuses (a
// reader that scans a file chunk by chunk allocates once); false on a read
// error.
bool read_range_into(int fd, std::int64_t from, std::int64_t to, std::string& buf);

// How many bytes at each end of the part read prefix_mark looks at.
inline constexpr std::int64_t kPrefixMarkBytes = 4096;

// A fingerprint of the bytes [0, size) of the open file `fd`, from the first
// and the last kPrefixMarkBytes of them and `size`. A reader that stopped at
// `size` and later finds the file on the same device and inode, no shorter,
// and with the same mark at `size`, may take it as the file it read, grown.
// The inode alone does not tell: a file replaced through a new one can get
// the old one's inode back at once (ext4 hands a freed inode to the next
// file made in the folder, so every second rewrite of a file does), and the
// new bytes would have to repeat the ids and times at both ends of the part
// read. A read error gives a mark that no other call gives.
std::uint64_t prefix_mark(int fd, std::int64_t size);
// The same mark from the bytes [0, size) themselves, as a reader holds them.
std::uint64_t prefix_mark(std::string_view bytes);

}  // namespace tamberlow::base
