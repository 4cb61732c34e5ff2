// Text logs that never grow past a number of lines, and the debug switch.
#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/own_file.h"
#include "engine/base/text.h"
#include "engine/hooks/_statedir/internal.h"
#include "engine/hooks/_statedir/statedir.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace tamberlow::statedir {

namespace {

constexpr const char* kDebugVar = "TAMBERLOW_DEBUG_LOGS";
constexpr const char* kDebugSwitchFile = ".debug-logging";

#ifdef TAMBERLOW_PACKAGED
constexpr bool kPackagedBuild = true;
#else
constexpr bool kPackagedBuild = false;
#endif

// The non-empty lines of a text, with "\r\n", "\r" and "\n" all ending a line.
std::vector<std::string> log_entries(const std::string& text) {
  std::string lf = base::replace_all(base::replace_all(text, "\r\n", "\n"), "\r", "\n");
  std::vector<std::string> entries;
  for (auto& piece : base::split_on(lf, "\n")) {
    if (!piece.empty()) entries.push_back(std::move(piece));
  }
  return entries;
}

// The text of the last LOG_TAIL_MAX bytes of the log at `fd` (of `size`
// bytes) from the first line that begins in them; nullopt on a read error.
std::optional<std::string> log_tail(int fd, std::int64_t size) {
  if (size <= LOG_TAIL_MAX) return base::read_range(fd, 0, size);
  // With the byte before them: when it ends a line, the first line is whole.
  std::optional<std::string> text = base::read_range(fd, size - LOG_TAIL_MAX - 1, size);
  if (!text) return text;
  const std::size_t end = text->find_first_of("\r\n");
  return end == std::string::npos ? std::string() : text->substr(end + 1);
}

}  // namespace

bool debug_logging_enabled() {
  if (internal::env_value(kDebugVar).value_or("") == "1") return true;
  struct stat st;
  if (::stat(internal::join_path(TAMBERLOW_ROOT(), kDebugSwitchFile).c_str(), &st) == 0) return true;
  return !kPackagedBuild;
}

void append_capped(const std::string& path, const std::string& line, long long max_lines,
                   const std::function<bool(std::string_view entry)>& already, NotUtf8 not_utf8) {
  // A cap below one would keep everything and let the log grow without end.
  const std::size_t cap = static_cast<std::size_t>(std::max<long long>(max_lines, 1));
  const std::string folder = internal::dir_part(path);
  if (folder.empty()) return;  // a log is always a file inside some folder
  internal::make_dirs_quietly(folder);
  if (!base::is_dir(folder)) return;

  std::vector<std::string> entries;
  // Never read through a link, nor waited on: the log's name is known to
  // anyone who would have the log copy a file it leads to.
  const base::UniqueFd fd(base::open_own_file(path, O_RDONLY));
  struct stat st {};
  if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0) {
    const auto text = log_tail(fd.get(), st.st_size);
    // A log we cannot read is left as it is rather than cut to one line.
    if (!text) return;
    if (not_utf8 == NotUtf8::kThrow && !base::is_valid_utf8(*text)) {
      throw DecodeError(path + ": log is not valid UTF-8");
    }
    entries = log_entries(*text);
    if (already && std::any_of(entries.begin(), entries.end(), already)) return;
  } else if (fd.get() >= 0 || (errno != ENOENT && errno != ELOOP)) {
    // Another kind of file (a folder, a pipe), another user's, or one we
    // may not open: left as it is. A link is no log of ours: the rename
    // below replaces the link itself, never what it leads to.
    return;
  }

  // A line that is not UTF-8 would make every later append fail on the log.
  entries.push_back(base::sanitize_utf8(line));
  if (entries.size() > cap) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(cap));
  const std::string out = base::join(entries, "\n") + "\n";

  // Replaced whole through a temporary of its own: two hook runs may append
  // at once, and neither they nor a reader may ever meet a cut line (one
  // of two racing lines may be lost, never half of one). A log need not
  // wait for the disk.
  (void)base::atomic_write(path, out, base::WriteOptions{.tmp = base::TmpName::kUnique, .sync = base::Sync::kNone});
}

void debug_append(const std::string& path, const std::string& line, long long max_lines) {
  if (debug_logging_enabled()) append_capped(path, line, max_lines);
}

}  // namespace tamberlow::statedir
