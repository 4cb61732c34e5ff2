// Appending a transcript's tool-call events to a memory directory's ledger:
// only calls the ledger does not hold yet, or calls whose outcome is new,
// in one write per batch.
//
// What the ledger holds is asked of the file itself, under its lock, at the
// moment of each append (through the parsed ledger's memo, which reads only
// what was appended since its last read). So however often a transcript is
// read again (a restart, a lost cursor, a backfill of a session captured
// live, two spellings of one root) and whichever thread or process wrote
// the first line, the ledger holds each call on one line, and on a second
// one only when its outcome came later.
#pragma once

#include "engine/hooks/_event_journal/record.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::event_journal {

// Lines of a transcript file handed to one append.
inline constexpr std::size_t INGEST_FILE_BATCH_LINES = 400;

// Appends, in one write, the events whose call the ledger does not hold, or
// holds without an outcome while the event has one ("ok" not null); an
// event is judged after those before it in `events`. Returns how many were
// appended, or nullopt (errno set) when the write failed. A ledger that is
// there and cannot be read throws LedgerAccessError (ledger_access.h): what
// it holds cannot be told, so nothing is appended.
std::optional<int> append_events(const std::string& mem_dir, const std::vector<LedgerEvent>& events);

// append_events for a caller that goes on whatever happened (a capture
// the host does not wait for, a pass in the background): a ledger that
// could not be read or written is said once in the log, naming the
// project, the file, why and the next step (log_ledger_failure), since no
// reply carries it; nullopt then.
std::optional<int> append_events_or_say(const std::string& mem_dir, const std::vector<LedgerEvent>& events);

// Appends the events of one piece of transcript text; returns the number of
// lines appended (0 when nothing was new). A ledger that could not be read
// or written throws LedgerAccessError naming it and why: the caller must
// not take the calls as recorded.
int record_events(const std::string& mem_dir, std::string_view raw_text, bool backfill = false);

// record_events for a caller that goes on whatever happened: 0 after any
// failure, and a ledger that could not be read or written said as
// append_events_or_say says it.
int ingest_raw(const std::string& mem_dir, std::string_view raw_text, bool backfill = false);

// A whole transcript file in batches of INGEST_FILE_BATCH_LINES lines, as a
// past session (no project files are read). A call whose result stands in a
// later batch still gets its outcome. A line over TRANSCRIPT_LINE_CAP is
// passed over (and said in the log), and so is a ledger that could not be
// read or written (append_events_or_say). Returns the total appended.
int ingest_file(const std::string& mem_dir, const std::string& path);

}  // namespace tamberlow::event_journal
