// Whether an entries log changed by one thread's writes alone: the watch a
// thread holds, and the writes of the store that report to it.
#include "engine/base/files.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/internal.h"

#include <sys/stat.h>

namespace tamberlow::entry_vault {

namespace {

thread_local OwnLogWrites* t_watch = nullptr;

bool same_file(const LogStamp& a, const LogStamp& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size;
}

}  // namespace

LogStamp log_stamp(const std::string& jp) { return base::file_stamp(jp).value_or(LogStamp{}); }

OwnLogWrites::OwnLogWrites(const std::string& jp)
    : jp_(jp), start_(log_stamp(jp)), expect_(start_), outer_(t_watch) {
  t_watch = this;
}

OwnLogWrites::~OwnLogWrites() { t_watch = outer_; }

std::optional<LogStamp> OwnLogWrites::settled() const {
  if (broken_) return std::nullopt;
  // Without the log's lock: a write after this look changes what the
  // caller keeps of it, so it is never taken for one of this thread's.
  const LogStamp now = log_stamp(jp_);
  if (!same_file(now, expect_)) return std::nullopt;
  return now;
}

void OwnLogWrites::note(const LogStamp& before, const LogStamp& after, long long appended) {
  if (broken_) return;
  // Something else wrote between this thread's last write and this one.
  if (!same_file(before, expect_)) {
    broken_ = true;
    return;
  }
  if (appended >= 0) {
    // Onto the same file (or the one the append made), grown by this
    // append alone.
    const bool made = before.size < 0;
    const long long grown = after.size - (made ? 0 : before.size);
    if ((!made && (after.dev != before.dev || after.ino != before.ino)) || grown < appended || grown > appended + 1) {
      broken_ = true;
      return;
    }
  }
  expect_ = after;
}

namespace internal {

WatchedWrite::WatchedWrite(const std::string& jp) : watch_(t_watch), jp_(jp) {
  if (watch_ != nullptr) before_ = log_stamp(jp_);
}

void WatchedWrite::appended(std::size_t bytes) {
  if (watch_ != nullptr) watch_->note(before_, log_stamp(jp_), static_cast<long long>(bytes));
}

void WatchedWrite::replaced(const struct stat& committed) {
  if (watch_ != nullptr) watch_->note(before_, base::stamp_of(committed), -1);
}

}  // namespace internal

}  // namespace tamberlow::entry_vault
