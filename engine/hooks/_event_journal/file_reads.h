// Reads of files whose paths come from outside (transcripts, memory
// directories): only regular files are opened, and never in a way that can
// block, so a FIFO or device under such a path cannot stall a request thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace tamberlow::event_journal {

// A descriptor open for reading, or -1 when the path is missing, unreadable
// or not a regular file. *size gets the file's size; *not_regular (when
// given) tells a missing or non-regular path from a regular file that could
// not be opened.
int open_regular(const std::string& path, off_t* size, bool* not_regular = nullptr);

// Up to `max` bytes from `offset` on (to the end of the file when max is
// nullopt); nullopt on a read error.
std::optional<std::string> read_at(int fd, off_t offset, std::optional<std::size_t> max = std::nullopt);

}  // namespace tamberlow::event_journal
