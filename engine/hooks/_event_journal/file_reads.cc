#include "engine/hooks/_event_journal/file_reads.h"

#include "engine/base/files.h"
#include "engine/base/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tamberlow::event_journal {

int open_regular(const std::string& path, off_t* size, bool* not_regular) {
  bool ignored = false;
  if (not_regular == nullptr) not_regular = &ignored;
  *not_regular = true;
  // stat first: opening some devices has effects even without a read.
  // Where the open reaches it: beneath the pin that holds its folder.
  struct stat st {};
  if (!base::file_status(path, st) || !S_ISREG(st.st_mode)) return -1;
  *not_regular = false;
  const int fd = base::open_file(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // swapped since the stat
    ::close(fd);
    *not_regular = true;
    return -1;
  }
  *size = st.st_size;
  return fd;
}

std::optional<std::string> read_at(int fd, off_t offset, std::optional<std::size_t> max) {
  std::string out;
  char buf[65536];
  while (!max || out.size() < *max) {
    const std::size_t want = max ? std::min(sizeof buf, *max - out.size()) : sizeof buf;
    const ssize_t n = ::pread(fd, buf, want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

}  // namespace tamberlow::event_journal
