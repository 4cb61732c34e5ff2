// Reading a file that holds one small record (a marker, a switch, the meta
// record of a cache) whole, in memory bounded by the most its writer
// writes, whatever the file holds.
//
// Such a file is written whole and short; one longer than any record of its
// kind is damage (a crash during a write, bytes appended by another
// program, a hole a truncate left) that a plain read would hold whole on
// every read. It is not read: the reader takes it as a file it cannot
// read, and the damage is said once in the log, naming the file, the byte
// past which it runs and what becomes of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::base {

// Whether a link at the file's own name is read through. A file its reader
// replaces whole with what it read (a record of its own) is not: that
// would copy whatever the link leads to.
enum class AtLink { kFollow, kRefuse };

// The bytes of the file at `path` when it holds at most `max` of them.
// nullopt when it cannot be opened or read, or is no regular file (errno
// set; ELOOP for a link refused), or holds more
// (errno EFBIG): then log_once says `path` is damaged, longer than any
// `what` (a time stamp, a cache's meta record), and `then` (what becomes of
// it, as "the merge step compares every entry").
std::optional<std::string> read_small_file(const std::string& path, std::size_t max, std::string_view what,
                                           std::string_view then, AtLink at_link = AtLink::kFollow);

// Says once in the log why read_small_file gave nothing for `path`, by its
// errno `err`, followed by `then` (what becomes of it): "<path> is not a
// regular file: <then>", "<path> is a symbolic link, which is not followed:
// <then>" or "<path> cannot be read (<the system's words>): <then>";
// nothing when there is no such file, or it was too long (said already).
void say_unread(const std::string& path, int err, std::string_view then);

}  // namespace tamberlow::base
