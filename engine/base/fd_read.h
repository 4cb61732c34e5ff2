// Whole reads from a raw file descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tamberlow::base {

// Everything up to end of input, retrying interruptions; nothing on a read
// error. The descriptor stays open.
std::optional<std::string> read_all(int fd);

// Bytes [from, to) read with pread, straight into a buffer of that size;
// fewer when the file ends sooner, nothing on a read error. The file
// position is not moved.
std::optional<std::string> read_range(int fd, std::int64_t from, std::int64_t to);

}  // namespace tamberlow::base
