#include "engine/hooks/_event_journal/ingest.h"

#include "engine/base/files.h"
#include "engine/base/json_scan.h"
#include "engine/base/path_locks.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/file_reads.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/_event_journal/transcript.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace tamberlow::event_journal {

namespace {

// Folders the ledger's memory directory may need; the mode is narrowed by
// the process's file-creation mask.
constexpr mode_t kMemDirMode = 0777;
constexpr std::size_t kReadChunk = 1 << 20;

// append_events, reading `known` from the ledger when none is given; 0
// after a failure.
int append_new_events(const std::string& mem_dir, const std::vector<LedgerEvent>& events, KnownTids* known) {
  KnownTids own;
  if (known == nullptr) {
    own = _known_tids(ledger_path(mem_dir));
    known = &own;
  }
  return append_events(mem_dir, events, *known).value_or(0);
}

// Lines of a transcript file with "\r\n" and lone "\r" read as "\n"; each
// line keeps its end (the last one may have none).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // False at the end of the file and after a read error (see failed()).
  bool next(std::string* line) {
    for (;;) {
      std::size_t i = pos_;
      while (i < buf_.size() && buf_[i] != '\n' && buf_[i] != '\r') ++i;
      // A "\r" at the end of what was read may be the first half of "\r\n".
      const bool need_more = i == buf_.size() || (buf_[i] == '\r' && i + 1 == buf_.size() && !eof_);
      if (!need_more) {
        line->assign(buf_, pos_, i - pos_);
        line->push_back('\n');
        pos_ = i + 1;
        if (buf_[i] == '\r' && pos_ < buf_.size() && buf_[pos_] == '\n') ++pos_;
        return true;
      }
      if (eof_) {
        if (pos_ >= buf_.size()) return false;
        line->assign(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        return true;
      }
      if (!fill()) return false;
    }
  }

  bool failed() const { return failed_; }

 private:
  bool fill() {
    buf_.erase(0, pos_);
    pos_ = 0;
    const std::size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, kReadChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      failed_ = true;
      buf_.resize(old);
      return false;
    }
    buf_.resize(old + static_cast<std::size_t>(n));
    if (n == 0) eof_ = true;
    return true;
  }

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

}  // namespace

std::optional<int> append_events(const std::string& mem_dir, const std::vector<LedgerEvent>& events, KnownTids& known) {
  if (!base::make_dirs(mem_dir, kMemDirMode)) return std::nullopt;
  std::string lines;
  int selected = 0;
  for (const LedgerEvent& ev : events) {
    const std::string& tid = ev.at("tid").get_ref<const std::string&>();
    const base::Json& ok = ev.at("ok");
    const auto prev = known.find(tid);
    if (prev != known.end() && !(prev->second.is_null() && !ok.is_null())) continue;
    lines += ledger_line(ev);
    known[tid] = ok;
    ++selected;
  }
  if (selected == 0) return 0;

  // Under the lock the file is opened in append mode; a last line cut short
  // by an earlier failed write gets its "\n" first so it cannot swallow the
  // first new line, and every write is checked.
  // The ledger's path lock is what compaction and path migration hold across
  // their rewrite, so an append never lands in a file about to be replaced.
  const std::string lpath = ledger_path(mem_dir);
  bool ok;
  {
    base::PathLock lock(lpath);
    ok = base::append_locked(lpath, lines);
  }
  if (!ok) return std::nullopt;
  base::sync_appended(lpath);
  return selected;
}

KnownTids _known_tids(const std::string& lpath) {
  KnownTids known;
  off_t size = 0;
  const int fd = open_regular(lpath, &size);
  if (fd < 0) return known;
  const off_t start = std::max<off_t>(size - static_cast<off_t>(LEDGER_TAIL_CAP), 0);
  std::optional<std::string> tail = read_at(fd, start);
  ::close(fd);
  if (!tail) return known;
  if (!base::is_valid_utf8(*tail)) *tail = base::sanitize_utf8(*tail);

  std::string_view rest(*tail);
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // The first line of a cut tail is a fragment; it never parses as a record.
    const std::optional<base::JsonSpan> rec = base::json_root(line);
    if (!rec || rec->kind != base::JsonKind::kObject) continue;
    const std::optional<base::JsonSpan> tid = base::json_member(*rec, "tid");
    if (!tid || tid->kind != base::JsonKind::kString) continue;
    std::string key = base::json_string(*tid);
    if (key.empty()) continue;
    const std::optional<base::JsonSpan> ok = base::json_member(*rec, "ok");
    known[std::move(key)] = ok ? base::json_value(*ok) : base::Json(nullptr);
  }
  return known;
}

int ingest_raw(const std::string& mem_dir, std::string_view raw_text, bool backfill, KnownTids* known) {
  try {
    const std::vector<LedgerEvent> events = parse_events(raw_text, backfill, root_for_mem_dir(mem_dir));
    if (events.empty()) return 0;
    return append_new_events(mem_dir, events, known);
  } catch (...) {
    return 0;
  }
}

int ingest_file(const std::string& mem_dir, const std::string& path) {
  KnownTids known = _known_tids(ledger_path(mem_dir));
  off_t size = 0;
  const int fd = open_regular(path, &size);
  if (fd < 0) return 0;

  // One parser for the whole file, so a call whose result lands in the next
  // batch is written again with its outcome.
  TranscriptParser parser(root_for_mem_dir(mem_dir), /*backfill=*/true);
  auto flush = [&](const std::string& batch) {
    try {
      const std::vector<LedgerEvent> events = parser.parse(batch);
      return events.empty() ? 0 : append_new_events(mem_dir, events, &known);
    } catch (...) {
      return 0;
    }
  };

  LineReader reader(fd);
  std::string line;
  std::string batch;
  std::size_t batch_lines = 0;
  int total = 0;
  while (reader.next(&line)) {
    batch += line;
    if (++batch_lines == INGEST_FILE_BATCH_LINES) {
      total += flush(batch);
      batch.clear();
      batch_lines = 0;
    }
  }
  ::close(fd);
  if (reader.failed()) return total;
  if (batch_lines > 0) total += flush(batch);
  return total;
}

}  // namespace tamberlow::event_journal
