#include "engine/hooks/transcript_hook/cursor_journal.h"

#include "engine/base/fd_read.h"
#include "engine/base/json_text.h"
#include "engine/base/log.h"
#include "engine/base/own_file.h"
#include "engine/base/small_file.h"
#include "engine/base/text.h"
#include "engine/hooks/_statedir/host_transcripts.h"
#include "engine/hooks/transcript_hook/capture_cursors.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tamberlow::transcript_hook {

namespace {

constexpr std::size_t kJournalMax = static_cast<std::size_t>(statedir::CAPTURE_CURSORS_FILE_MAX);
// An append stops at half the bound, so that appends racing past the check
// never take the journal over what a reader reads.
constexpr std::size_t kAppendMax = kJournalMax / 2;
// A reopen follows a fold that renamed the journal between this run's open
// and its lock; folds take milliseconds, so a few tries always find one
// that stays.
constexpr int kReopens = 16;
constexpr std::string_view kThen = "the cursors it holds count once a capture that holds the lock takes them in";
constexpr std::string_view kNotKept =
    "the cursor is written without the journal; remove it if no capture hook is running";

// The lines of `text` over `cur`, in order; a line that is not one
// transcript's record (torn by a failed write, or not this program's) is
// passed over.
void apply_lines(Json& cur, std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty() || !base::is_valid_utf8(line)) continue;
    std::optional<Json> one = base::parse_json(line);
    if (!one || !one->is_object() || one->size() != 1 || !one->begin()->is_object()) continue;
    cur[one->begin().key()] = std::move(*one->begin());
  }
}

// A name for the journal set aside, later than any set aside before it
// (and so applied after it) while the clock does not go back.
std::string aside_name(const std::string& journal) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  return fmt::format("{}.{:020}.{}", journal, ns, ::getpid());
}

}  // namespace

std::string journal_of(const std::string& cf) { return cf + ".pending"; }

bool append_to_journal(const std::string& cf, const std::string& path, const Json& rec) {
  const std::string journal = journal_of(cf);
  Json one = Json::object();
  one[path] = rec;
  // A run killed or cut short mid-write leaves its line without its end:
  // each line begins with a line break of its own, so none is ever joined
  // to such a torn one (readers pass over the empty lines this makes).
  std::string line(1, '\n');
  line += base::dump_spaced(one, base::NonAscii::kEscape);
  line += '\n';
  for (int attempt = 0; attempt < kReopens; ++attempt) {
    const base::UniqueFd fd(base::open_own_file(journal, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      base::log_once(base::own_file_problem(journal, errno) + ": " + std::string(kNotKept));
      return false;
    }
    // Held exclusively only by a fold that has renamed this file aside
    // already: the name now leads to another.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) continue;
    // Renamed aside between the open and the lock, the fold may have read
    // it already: what is written must go to the file at the name.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return false;
    if (::lstat(journal.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
    if (static_cast<std::size_t>(held.st_size) + line.size() > kAppendMax) {
      base::log_once(journal + " is full: the lock's holder has let no capture take it in for thousands of turns; " +
                     std::string(kNotKept));
      return false;
    }
    return ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  return false;
}

void apply_journal(const std::string& cf, Json& cur) {
  const std::string journal = journal_of(cf);
  std::optional<std::string> raw =
      base::read_small_file(journal, kJournalMax, "capture cursor journal", kThen, base::AtLink::kRefuse);
  if (!raw) {
    base::say_unread(journal, errno, kThen);
    return;
  }
  apply_lines(cur, *raw);
}

std::vector<std::string> fold_journal(const std::string& cf, Json& cur) {
  namespace fs = std::filesystem;
  const std::string journal = journal_of(cf);
  struct stat st {};
  if (::lstat(journal.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      (void)::rename(journal.c_str(), aside_name(journal).c_str());
    } else {
      // Said as a reader says it (apply_journal), so once.
      base::say_unread(journal, S_ISLNK(st.st_mode) ? ELOOP : (S_ISDIR(st.st_mode) ? EISDIR : EINVAL), kThen);
    }
  }
  // This run's aside file and those of runs killed before they removed
  // theirs; only holders of the lock make or remove them.
  const fs::path name(journal);
  const std::string prefix = name.filename().string() + ".";
  std::vector<std::string> asides;
  std::error_code ec;
  for (fs::directory_iterator it(name.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) asides.push_back(it->path().string());
  }
  std::sort(asides.begin(), asides.end());

  std::vector<std::string> applied;
  for (const std::string& aside : asides) {
    const base::UniqueFd held(base::lock_own_file(aside, CURSOR_LOCK_WAIT_SEC));
    if (held.get() < 0) {
      // An append stopped in flight: this file and the later ones wait,
      // so that none is applied before an older one.
      if (errno == EWOULDBLOCK) break;
      continue;  // not a file of this program's
    }
    std::optional<std::string> raw =
        base::read_small_file(aside, kJournalMax, "capture cursor journal", kThen, base::AtLink::kRefuse);
    if (raw) {
      apply_lines(cur, *raw);
    } else if (errno != EFBIG) {
      continue;  // left for a later fold; one too long is said and dropped
    }
    applied.push_back(aside);
  }
  return applied;
}

void drop_folded(const std::vector<std::string>& asides) {
  for (const std::string& aside : asides) (void)::unlink(aside.c_str());
}

}  // namespace tamberlow::transcript_hook
