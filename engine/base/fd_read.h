// Whole reads from a raw file descriptor.
#pragma once

#include <optional>
#include <string>

namespace tamberlow::base {

// Everything up to end of input, retrying interruptions; nothing on a read
// error. The descriptor stays open.
std::optional<std::string> read_all(int fd);

}  // namespace tamberlow::base
