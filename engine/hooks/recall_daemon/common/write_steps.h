// The words of a write that failed and changed nothing, with the step its
// cause calls for: a read-only file system is mounted read-write, a full
// one (or a spent quota) is given free space, and any other cause is
// mended; then the write is made again. Every write op that answers such a
// failure in its own words (erase, edit_core) says its step this way.
#pragma once

#include <string>
#include <string_view>

namespace tamberlow::recall_daemon {

// `words` (what failed, and the cause), " — ", and the step for the errno
// `err` (0 when none is known), which ends with `again` ("erase again").
std::string with_write_step(std::string_view words, int err, std::string_view again);

}  // namespace tamberlow::recall_daemon
