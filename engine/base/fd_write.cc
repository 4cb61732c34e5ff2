/*
 * Loops over write(2), moving past what each call took until nothing remains.
 */
#include "engine/base/fd_write.h"

#include <cerrno>
#include <unistd.h>

namespace tamberlow::base {

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Earlier bytes stay written; append_under_flock truncates them away itself.
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tamberlow::base
