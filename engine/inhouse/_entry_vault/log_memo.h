// What the store keeps of an entries log between reads (a few logs at a
// time), so that a read after an append folds only the appended lines, and
// how a kept log is brought up to date. Not part of the store's interface.
#pragma once

#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/folder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace tamberlow::entry_vault::internal {

// What has been folded of one entries log, kept between reads so that a read
// after an append folds only the appended lines. The log is the same file as
// long as its device and inode are, and its bytes up to `resume` are as they
// were when the first and last kCheckBytes of them still are: every rewrite
// (compaction, hard erase) goes through a new file, and one that reused the
// old inode would still have to repeat the bytes around the resume point,
// which hold random ids and times. A log of the size last seen whose change
// time moved was written in place (a sync tool rewriting lines between
// those bytes, whatever time it puts back) and is read again whole.
inline constexpr long long kCheckBytes = 4096;

struct LogMemo {
  std::mutex mu;
  bool valid = false;
  long long dev = 0, ino = 0;
  long long resume = 0;  // the end of the last whole line folded
  long long seen_size = -1, seen_ctime_ns = 0;  // the log's status when last folded
  std::string head;      // the first bytes of the log
  std::string tail;      // the bytes just before `resume`
  Folder folder;         // the versions, without their uses

  // The uses, read up to `uses_from` of the uses file with this identity,
  // counted as recent from `uses_day`.
  bool uses_valid = false;
  long long uses_dev = 0, uses_ino = 0, uses_from = 0;
  std::uint64_t uses_mark = 0;  // the uses file's prefix mark at `uses_from`
  std::string uses_day;
  std::unordered_map<std::string, EntryUses> uses;

  // What readers get: the versions with the uses on the latest of each id,
  // and which of them are current. Positions folded since `out` was last
  // set (their version changed, or is no longer the latest) wait in
  // `touched`: a look-up of one id folds new lines without setting it.
  FrozenRecords out;
  std::vector<char> current;
  std::vector<std::size_t> touched;
  std::shared_ptr<const FrozenLog> snapshot;

  void reset() {
    valid = false;
    resume = 0;
    seen_size = -1;
    head.clear();
    tail.clear();
    folder = Folder();
    uses_valid = false;
    uses.clear();
    out.clear();
    current.clear();
    touched.clear();
    snapshot.reset();
  }
};

// The memo of the log at `jp`, empty the first time. Its mutex guards it.
std::shared_ptr<LogMemo> log_memo(const std::string& jp);

// How a memo stands to its log once brought up to date.
enum class MemoState {
  kCurrent,  // it holds every line of the log
  kMissing,  // there is no log; the memo is emptied
  kTorn,     // the last line is still being written: a plain read folds
             // it as it stands, and the memo waits for its end
};

// Folds into the memo the lines appended since its last read, or the whole
// log when it is no longer the file the memo folded. Called holding the
// memo's mutex.
MemoState catch_up_memo(LogMemo& m, const std::string& jp);

// load_entries_frozen of the log at `jp` whose memo is `m`, called holding
// the memo's mutex.
std::shared_ptr<const FrozenLog> frozen_locked(LogMemo& m, const std::string& jp);

// Makes the memo `m` hold `folder`, the fold of `text`, as the first bytes
// of the log file `st` describes: a writer that has just replaced the log
// with a text it folded spares the next reader a read of the whole log,
// which then folds only what follows `text`. Called holding the memo's
// mutex from before the replacement (so that no reader finds the new file
// and reads it whole meanwhile) and the log's path lock (so that `st` is
// the file `text` begins).
// What the memo held before is given back, so that the caller frees it
// (every version of a large log) once it holds no lock.
struct MemoDrop {
  Folder folder;
  FrozenRecords out;
  std::shared_ptr<const FrozenLog> snapshot;
};
MemoDrop prime_memo(LogMemo& m, Folder folder, std::string_view text, const struct stat& st);

// Notes `st` as the log's status once the memo holds every whole line of
// it: a later look that finds the same size with another change time reads
// the log again whole. Called holding the memo's mutex.
void note_log_status(LogMemo& m, const struct stat& st);

}  // namespace tamberlow::entry_vault::internal
