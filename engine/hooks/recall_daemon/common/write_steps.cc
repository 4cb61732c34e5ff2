/*
 * Picks a remedy from the errno of a failed write and joins it between the caller's words and the
 * retry phrase; 0 takes the last branch, "mend the cause".
 */
#include "engine/hooks/recall_daemon/common/write_steps.h"

#include <cerrno>

namespace tamberlow::recall_daemon {

std::string with_write_step(std::string_view words, int err, std::string_view again) {
  std::string step;
  if (err == EROFS) {
    step = "nothing is written on a read-only file system: mount it read-write, then ";
  } else if (err == ENOSPC || err == EDQUOT) {
    step = "free space on its file system, then ";
  } else {
    step = "mend the cause, then ";
  }
  return std::string(words) + " \u2014 " + step + std::string(again);
}

}  // namespace tamberlow::recall_daemon
