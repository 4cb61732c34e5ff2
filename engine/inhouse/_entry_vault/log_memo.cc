// The memo of entries logs and its catching up with the log.
#include "engine/inhouse/_entry_vault/log_memo.h"

#include "engine/base/keyed_memos.h"
#include "engine/base/path_identity.h"
#include "engine/base/time.h"

#include <algorithm>
#include <sys/stat.h>

namespace tamberlow::entry_vault::internal {

namespace {

// Logs the memo holds at most; remembering one more forgets them all first.
constexpr std::size_t kLogMemoCap = 8;

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Whether the open log is the file the memo folded, grown or not.
bool same_log(const LogMemo& m, const internal::ReadFile& f, const struct stat& st) {
  const bool written_in_place =
      static_cast<long long>(st.st_size) == m.seen_size && base::nanoseconds_of(st.st_ctim) != m.seen_ctime_ns;
  return m.valid && !written_in_place && m.dev == static_cast<long long>(st.st_dev) &&
         m.ino == static_cast<long long>(st.st_ino) && static_cast<long long>(st.st_size) >= m.resume &&
         f.read(0, static_cast<long long>(m.head.size())) == m.head &&
         f.read(m.resume - static_cast<long long>(m.tail.size()), static_cast<long long>(m.tail.size())) == m.tail;
}

}  // namespace

std::shared_ptr<LogMemo> log_memo(const std::string& jp) {
  static auto* memos = new base::KeyedMemos<LogMemo>(kLogMemoCap);
  return memos->of(base::file_key(jp));
}

MemoState catch_up_memo(LogMemo& m, const std::string& jp) {
  internal::ReadFile f;
  if (!f.open(jp)) {
    m.reset();
    return MemoState::kMissing;
  }
  const struct stat st = f.status();
  const long long size = static_cast<long long>(st.st_size);
  if (!same_log(m, f, st)) m.reset();
  const long long start = m.resume;
  // A line too long to be a record is passed over once: the memo goes on
  // after it.
  const base::LinesText read = f.lines(start, size);
  const std::string& bytes = read.text;
  const std::size_t whole = bytes.rfind('\n') == std::string::npos ? 0 : bytes.rfind('\n') + 1;
  if (!blank(std::string_view(bytes).substr(whole))) return MemoState::kTorn;

  m.folder.note_changes(&m.touched);
  fold_text(m.folder, std::string_view(bytes).substr(0, whole));
  m.folder.note_changes(nullptr);
  if (read.whole_end > start || !m.valid) {
    m.resume = read.whole_end;
    if (m.head.size() < static_cast<std::size_t>(kCheckBytes)) m.head = f.read(0, std::min(m.resume, kCheckBytes));
    const long long n = std::min(m.resume, kCheckBytes);
    m.tail = f.read(m.resume - n, n);
  }
  m.valid = true;
  m.dev = static_cast<long long>(st.st_dev);
  m.ino = static_cast<long long>(st.st_ino);
  note_log_status(m, st);
  return MemoState::kCurrent;
}

MemoDrop prime_memo(LogMemo& m, Folder folder, std::string_view text, const struct stat& st) {
  MemoDrop dropped{std::move(m.folder), std::move(m.out), std::move(m.snapshot)};
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(kCheckBytes));
  m.valid = true;
  m.dev = static_cast<long long>(st.st_dev);
  m.ino = static_cast<long long>(st.st_ino);
  note_log_status(m, st);
  m.resume = static_cast<long long>(text.size());
  m.head = std::string(text.substr(0, n));
  m.tail = std::string(text.substr(text.size() - n));
  m.folder = std::move(folder);
  // Every position is set again on the next read; the uses file is not the
  // log, and what was read of it still holds.
  m.current.clear();
  m.touched.clear();
  return dropped;
}

void note_log_status(LogMemo& m, const struct stat& st) {
  m.seen_size = static_cast<long long>(st.st_size);
  m.seen_ctime_ns = base::nanoseconds_of(st.st_ctim);
}

}  // namespace tamberlow::entry_vault::internal
