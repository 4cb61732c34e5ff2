// Appending a transcript's tool-call events to a memory directory's ledger:
// only calls the ledger does not hold yet, or calls whose outcome is new,
// in one write per batch.
#pragma once

#include "engine/base/value.h"
#include "engine/hooks/_event_journal/record.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamberlow::event_journal {

// Bytes at the end of the ledger read to learn which calls it holds.
inline constexpr std::size_t LEDGER_TAIL_CAP = 524288;
// Lines of a transcript file handed to one append.
inline constexpr std::size_t INGEST_FILE_BATCH_LINES = 400;

// tid -> the "ok" of its last line (null when none was recorded yet). A tid
// that is absent is not in the ledger's tail.
using KnownTids = std::unordered_map<std::string, base::Json>;

// The known tids of the last LEDGER_TAIL_CAP bytes of a ledger; empty when it
// cannot be read.
KnownTids _known_tids(const std::string& lpath);

// Appends the events the ledger does not hold yet, or whose outcome is new
// ("ok" known now, null before), in one write, and notes them in `known`.
// Returns how many were appended, or nullopt when the write failed (then
// `known` names events the ledger lacks: read it again before a retry).
std::optional<int> append_events(const std::string& mem_dir, const std::vector<LedgerEvent>& events, KnownTids& known);

// Appends the events of one piece of transcript text; returns the number of
// lines appended (0 when nothing was new and after any failure). `known` is
// read from the ledger when null, else consulted and updated in place.
int ingest_raw(const std::string& mem_dir, std::string_view raw_text, bool backfill = false,
               KnownTids* known = nullptr);

// A whole transcript file in batches of INGEST_FILE_BATCH_LINES lines, as a
// past session (no project files are read). A call whose result stands in a
// later batch still gets its outcome. Returns the total appended.
int ingest_file(const std::string& mem_dir, const std::string& path);

}  // namespace tamberlow::event_journal
