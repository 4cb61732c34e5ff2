#include "engine/base/small_file.h"

#include "engine/base/fd_read.h"
#include "engine/base/log.h"
#include "engine/base/open_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

namespace tamberlow::base {

std::optional<std::string> read_small_file(const std::string& path, std::size_t max, std::string_view what,
                                           std::string_view then, AtLink at_link) {
  // Never waiting on a pipe nobody writes, nor read from a device.
  const UniqueFd fd(open_file(path, O_RDONLY | O_NONBLOCK | (at_link == AtLink::kRefuse ? O_NOFOLLOW : 0)));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return std::nullopt;
  }
  // One byte past its size: the buffer is the file's, not the most it may
  // hold (a megabyte zeroed at every read of a few bytes). A file that grew
  // since its size was taken is read again up to one byte past that most,
  // so that one grown too long is found so as well.
  std::optional<std::string> text;
  if (static_cast<std::size_t>(st.st_size) <= max) {
    const std::int64_t size = st.st_size;
    text = read_range(fd.get(), 0, size + 1);
    if (text && text->size() > static_cast<std::size_t>(size)) {
      text = read_range(fd.get(), 0, static_cast<std::int64_t>(max) + 1);
    }
    if (!text) return std::nullopt;
    if (text->size() <= max) return text;
  }
  // Neither its size nor its bytes go in: a file still growing would be
  // said again at each read.
  log_once(fmt::format("{} is damaged: it runs past byte {}, longer than any {}; it is not read, and {}", path, max,
                       what, then));
  errno = EFBIG;
  return std::nullopt;
}

void say_unread(const std::string& path, int err, std::string_view then) {
  if (err == ENOENT || err == EFBIG) return;
  const std::string why = err == EINVAL  ? "is not a regular file"
                          : err == ELOOP ? "is a symbolic link, which is not followed"
                                         : fmt::format("cannot be read ({})", std::strerror(err));
  log_once(fmt::format("{} {}: {}", path, why, then));
}

}  // namespace tamberlow::base
