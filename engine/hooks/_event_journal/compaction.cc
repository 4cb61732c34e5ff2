#include "engine/hooks/_event_journal/compaction.h"

#include "engine/base/files.h"
#include "engine/base/path_locks.h"
#include "engine/base/time.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_event_journal/ledger_store.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/hooks/_event_journal/record.h"

#include <sys/stat.h>

#include <cstdint>

namespace tamberlow::event_journal {

namespace {

struct FileState {
  std::int64_t mtime_ns;
  std::int64_t size;
};

bool file_state(const std::string& path, FileState& out) {
  struct stat st {};
  if (!base::file_status(path, st)) return false;
  out.mtime_ns = base::nanoseconds_of(st.st_mtim);
  out.size = static_cast<std::int64_t>(st.st_size);
  return true;
}

}  // namespace

long long rewrite_ledger(std::string_view mem_dir) {
  const std::string lpath = ledger_path(mem_dir);
  base::PathLock lock(lpath);
  base::remove_stale_tmps(lpath);
  FileState st0{};
  if (!file_state(lpath, st0)) return 0;

  const ParsedLedger parsed = _parsed_ledger(lpath);
  if (parsed.all->empty()) return 0;
  // A step the reader gave a record is its place now, and an older call
  // appended later moves it: written into the line it would stay and name
  // one step twice. Only a step the line held already is kept.
  const internal::Snapshot& snap = internal::snapshot_of(parsed);
  // Not sized by the file: it may be mostly a line passed over unread.
  std::string text;
  for (std::size_t i = 0; i < snap.all.size(); ++i) {
    base::Json rec = snap.all[i]->to_json();
    if (!snap.all_fields[i]->step_in_line) rec.erase("step");
    text += ledger_line(rec);
  }
  if (static_cast<std::int64_t>(text.size()) >= st0.size) return 0;

  // Every writer of ours holds this lock; a change since the first look
  // (a hand edit, a copy put back) makes the rewrite give up.
  FileState st1{};
  if (!file_state(lpath, st1) || st1.mtime_ns != st0.mtime_ns || st1.size != st0.size) return 0;
  if (!base::atomic_write(lpath, text, base::TmpName::kUnique)) return 0;
  return st0.size - static_cast<std::int64_t>(text.size());
}

}  // namespace tamberlow::event_journal
