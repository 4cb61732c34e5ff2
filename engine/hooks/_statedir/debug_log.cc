// Text logs that never grow past a number of lines, and the debug switch.
#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_statedir/internal.h"
#include "engine/hooks/_statedir/statedir.h"

#include <algorithm>
#include <cerrno>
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

}  // namespace

bool debug_logging_enabled() {
  if (internal::env_value(kDebugVar).value_or("") == "1") return true;
  struct stat st;
  if (::stat(internal::join_path(TAMBERLOW_ROOT(), kDebugSwitchFile).c_str(), &st) == 0) return true;
  return !kPackagedBuild;
}

void append_capped(const std::string& path, const std::string& line, long long max_lines) {
  // A cap below one would keep everything and let the log grow without end.
  const std::size_t cap = static_cast<std::size_t>(std::max<long long>(max_lines, 1));
  const std::string folder = internal::dir_part(path);
  if (folder.empty()) return;  // a log is always a file inside some folder
  internal::make_dirs_quietly(folder);
  if (!base::is_dir(folder)) return;

  std::vector<std::string> entries;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    const auto text = base::read_file(path);
    // A log we cannot read is left as it is rather than cut to one line.
    if (!text) return;
    if (!base::is_valid_utf8(*text)) throw DecodeError(path + ": log is not valid UTF-8");
    entries = log_entries(*text);
  } else if (errno != ENOENT) {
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
