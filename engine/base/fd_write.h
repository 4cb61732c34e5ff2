// Whole writes to a raw file descriptor.
#pragma once

#include <cstddef>

namespace tamberlow::base {

// Writes every byte, retrying short writes and interruptions; false on error.
bool write_all(int fd, const void* data, std::size_t size);

}  // namespace tamberlow::base
