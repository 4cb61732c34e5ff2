// Reading a switch file of the data root ("memory-context-size",
// "memory-extraction-mode", "memory-power" and the like): a word or a
// number the user or the agent flags write whole, which every program that
// acts on it reads afresh on every use.
//
// Such a file is never longer than a word; a longer one is damage (bytes
// appended by another program, a hole a truncate left) that a plain read
// would hold whole on every prompt and every turn. It is not read: it
// counts as not set, and that is said once in the log, naming the file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tamberlow::statedir {

// The most a switch file may hold.
inline constexpr std::size_t SWITCH_FILE_MAX = 4096;

// The bytes of the switch file at `path`; nullopt when it cannot be read or
// is no regular file (errno set; ENOENT when there is none), or when it
// holds more than SWITCH_FILE_MAX bytes (errno EFBIG, said once in the log).
std::optional<std::string> read_switch_file(const std::string& path);

}  // namespace tamberlow::statedir
