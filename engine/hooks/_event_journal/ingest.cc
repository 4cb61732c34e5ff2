#include "engine/hooks/_event_journal/ingest.h"

#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/held_folder.h"
#include "engine/base/path_locks.h"
#include "engine/hooks/_event_journal/file_reads.h"
#include "engine/hooks/_event_journal/ledger_access.h"
#include "engine/hooks/_event_journal/line_pieces.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/_event_journal/transcript.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <unordered_map>

namespace tamberlow::event_journal {

namespace {

// Folders the ledger's memory directory may need; the mode is narrowed by
// the process's file-creation mask.
constexpr mode_t kMemDirMode = 0777;
// Transcript bytes read at once by ingest_file.
constexpr std::int64_t kFilePiece = 1 << 20;

// The ledger lines of the events to append, judged against what the ledger
// at `lpath` holds now; `selected` gets their number.
std::string chosen_lines(const std::string& lpath, const std::vector<LedgerEvent>& events, int& selected) {
  std::vector<std::string_view> tids;
  tids.reserve(events.size());
  for (const LedgerEvent& ev : events) tids.push_back(ev.at("tid").get_ref<const std::string&>());
  const std::vector<CallRecord> held = _call_records(lpath, tids);
  // What the ledger holds of each call once the lines chosen so far are in.
  std::unordered_map<std::string_view, CallRecord> now;
  std::string lines;
  selected = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const bool has_outcome = !events[i].at("ok").is_null();
    CallRecord& rec = now.try_emplace(tids[i], held[i]).first->second;
    if (rec == CallRecord::kOutcome || (rec == CallRecord::kNoOutcome && !has_outcome)) continue;
    lines += ledger_line(events[i]);
    rec = has_outcome ? CallRecord::kOutcome : CallRecord::kNoOutcome;
    ++selected;
  }
  return lines;
}

}  // namespace

std::optional<int> append_events(const std::string& mem_dir, const std::vector<LedgerEvent>& events) {
  if (events.empty()) return 0;
  if (!base::make_dirs(mem_dir, kMemDirMode)) return std::nullopt;
  // The ledger's path lock is what compaction and path migration hold across
  // their rewrite, so an append never lands in a file about to be replaced.
  // The choice is made under the file's lock too: no writer, of this process
  // or another, can add a line between what it sees and what it appends. A
  // last line cut short by an earlier failed write gets its "\n" first.
  const std::string lpath = ledger_path(mem_dir);
  int selected = 0;
  int err = 0;
  {
    base::PathLock lock(lpath);
    if (!base::append_chosen(lpath, [&] { return chosen_lines(lpath, events, selected); })) {
      err = errno != 0 ? errno : EIO;
    }
  }
  if (err != 0) {
    errno = err;  // what the append met, not what letting go of the lock did
    return std::nullopt;
  }
  if (selected > 0) base::sync_appended(lpath);
  return selected;
}

namespace {

// Why an append to the ledger of `mem_dir` failed with `err`: what a rule
// or a mode said of the use that failed (the folder the ledger was to be
// made in, say), else what the file's state tells.
LedgerAccessError append_failure(const std::string& mem_dir, int err) {
  const std::optional<base::StateFolderProblem>& met = base::last_refusal();
  if (met && met->err == err) return LedgerAccessError(err, met->what);
  return ledger_access_error(ledger_path(mem_dir), err, LedgerUse::kWrite);
}

void say_ledger_failure(const std::string& mem_dir, const LedgerAccessError& e) {
  log_ledger_failure(root_for_mem_dir(mem_dir).value_or(mem_dir), e);
}

// A write of the ledger that failed before it reached the file (its
// folder's lock refused, say: a read-only file system, root's lock file),
// in the words of the failure, which name the cause and the step.
void say_unwritten(const std::string& mem_dir, const std::system_error& e) {
  say_ledger_failure(mem_dir,
                     LedgerAccessError(e.code().value(), ledger_path(mem_dir) + " cannot be written: " + e.what()));
}

}  // namespace

int record_events(const std::string& mem_dir, std::string_view raw_text, bool backfill) {
  const std::vector<LedgerEvent> events = parse_events(raw_text, backfill, root_for_mem_dir(mem_dir));
  errno = 0;
  const std::optional<int> appended = append_events(mem_dir, events);
  if (!appended) throw append_failure(mem_dir, errno != 0 ? errno : EIO);
  return *appended;
}

std::optional<int> append_events_or_say(const std::string& mem_dir, const std::vector<LedgerEvent>& events) {
  try {
    errno = 0;
    if (std::optional<int> appended = append_events(mem_dir, events)) return appended;
    // A project folder that went is no fault of its ledger's: a request
    // naming it is refused, saying so.
    const int err = errno != 0 ? errno : EIO;
    if (err == ENOENT) return std::nullopt;
    throw append_failure(mem_dir, err);
  } catch (const LedgerAccessError& e) {
    say_ledger_failure(mem_dir, e);
  } catch (const std::system_error& e) {
    say_unwritten(mem_dir, e);
  }
  return std::nullopt;
}

int ingest_raw(const std::string& mem_dir, std::string_view raw_text, bool backfill) {
  try {
    return record_events(mem_dir, raw_text, backfill);
  } catch (const LedgerAccessError& e) {
    say_ledger_failure(mem_dir, e);
  } catch (const std::system_error& e) {
    say_unwritten(mem_dir, e);
  } catch (...) {
    // Whatever else went wrong, the caller goes on.
  }
  return 0;
}

int ingest_file(const std::string& mem_dir, const std::string& path) {
  off_t size = 0;
  const base::UniqueFd fd(open_regular(path, &size));
  if (fd.get() < 0) return 0;

  // One parser for the whole file, so a call whose result lands in the next
  // batch is written again with its outcome.
  TranscriptParser parser(root_for_mem_dir(mem_dir), /*backfill=*/true);
  auto flush = [&](const std::string& batch) {
    try {
      return append_events_or_say(mem_dir, parser.parse(batch)).value_or(0);
    } catch (...) {
      return 0;
    }
  };

  std::string batch;
  std::size_t batch_lines = 0;
  int total = 0;
  for (std::int64_t pos = 0; pos < size;) {
    const std::optional<LinePiece> piece = read_line_piece(fd.get(), pos, size, kFilePiece, /*last_line=*/true);
    if (!piece) return total;  // a read error: the open batch is not ingested
    if (piece->passed_over >= 0) log_passed_over(path, piece->passed_over);
    if (piece->end == pos) break;  // the file shrank meanwhile
    // "\r\n" and a lone "\r" end a line too.
    for_each_transcript_line(piece->text, [&](std::string_view line) {
      batch.append(line);
      batch += '\n';
      if (++batch_lines == INGEST_FILE_BATCH_LINES) {
        total += flush(batch);
        batch.clear();
        batch_lines = 0;
      }
    });
    pos = piece->end;
  }
  if (batch_lines > 0) total += flush(batch);
  return total;
}

}  // namespace tamberlow::event_journal
