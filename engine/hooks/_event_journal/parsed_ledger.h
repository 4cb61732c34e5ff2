// The event ledger read back: one record per tool call (its latest line), in
// time order, numbered with "step"; the durable events (no scaffold, no edit
// that a later edit undid); and the time span the ledger covers.
//
// The time order is by "at", ties by where the tool call first stands in the
// file, and a record's step is its place in that order (unless its line
// holds a step of its own). So a ledger reads the same whether it is read
// whole or extended append by append, also when an append brings calls
// older than those read before: their places, and the steps after them,
// move.
//
// Every read goes through a process-wide memo bounded by bytes. An unchanged
// ledger (the same file, size, modification time, owner and mode) costs one
// file status call; a ledger that only grew on the same file is read from
// where the last parse stopped. Parsed records are shared by every list and
// caller and never change once handed out; a refresh publishes new lists
// beside the old ones. The appenders ask the same memo which calls the
// ledger holds (_call_records), so what they skip is what every reader
// sees.
#pragma once

#include "engine/base/value.h"
#include "engine/hooks/_event_journal/ledger_access.h"
#include "engine/hooks/_event_journal/ledger_record.h"
#include "engine/hooks/_event_journal/record.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::event_journal {

// What the memo may hold, in resident bytes of parsed ledgers (an estimate
// made at each parse: the records as parsed, their field texts and the
// lists). Storing a parse forgets the least recently read ledgers until the
// rest fits; the ledger just read always stays, whatever its size.
inline constexpr std::size_t kLedgerMemoBytes = 128u << 20;

// How many events a ledger holds and the span of their "at" stamps.
struct LedgerCoverage {
  long long n = 0;
  // False when the ledger could not be examined or read; then only "n" is
  // reported.
  bool examined = false;
  std::optional<std::string> observed_from;
  std::optional<std::string> observed_to;

  // {"n": 0} when not examined, else {"n", "observed_from", "observed_to"}
  // with null for a missing stamp.
  base::Json to_json() const;
};

// Records in list order. The pointers stay valid for as long as the list (or
// whatever shared owner came with it) is held.
using EventList = std::vector<const LedgerRecord*>;

// Records packed from JSON objects (each must be one), exactly as they are,
// in the order given, with what keeps them alive: for lists of events that
// do not come from a ledger file.
struct PackedRecords {
  EventList events;
  std::shared_ptr<const void> owner;
};
PackedRecords pack_records(std::vector<base::Json> objects);

// One parse of a ledger. `all` and `durable` each keep every record they list
// alive; `owner` keeps both.
struct ParsedLedger {
  std::shared_ptr<const EventList> all;
  std::shared_ptr<const EventList> durable;
  LedgerCoverage coverage;
  std::shared_ptr<const void> owner;
};

// The parsed ledger at `lpath` (a ledger_path). A missing file gives two
// empty lists and the coverage {"n": 0}, and leaves the memo as it was. A
// file that is there and cannot be read (its mode, its owner, a folder or
// another kind of file in its place, a failed read) throws
// LedgerAccessError (ledger_access.h): it is never read as an empty
// ledger.
ParsedLedger _parsed_ledger(const std::string& lpath);

// What a ledger holds of one tool call (by its tid): no line, a last line
// without an outcome ("ok" missing or null), or a last line with one.
enum class CallRecord : std::uint8_t { kAbsent, kNoOutcome, kOutcome };

// What the ledger at `lpath` holds of each of `tids`, as the file stands
// now, through the memo: only the bytes appended since the memo last read
// the file are parsed (all of them when it was replaced, by this process or
// another, or is not in the memo). A missing ledger holds nothing; one
// that cannot be read throws LedgerAccessError, since what it holds cannot
// be told.
std::vector<CallRecord> _call_records(const std::string& lpath, const std::vector<std::string_view>& tids);

// `events` (in time order) without both edits of every pair in which a later
// edit of the same path undid an earlier one. An edit the host refused
// changed nothing and is in no pair.
EventList _net_reverts(const EventList& events);

// Forgets every parsed ledger; the next read of each parses it afresh.
void _clear_ledger_memo();
// Ledgers the memo holds now, and their estimated resident bytes.
std::size_t _ledger_memo_size();
std::size_t _ledger_memo_bytes();
// Sets the memo's bound (bytes) and returns the one it replaces; for tests.
// The new bound applies from the next parse stored.
std::size_t _set_ledger_memo_budget(std::size_t bytes);

}  // namespace tamberlow::event_journal
