// The filtered read of one memory directory's event ledger: by kind, by a
// file needle (path, path fragment, command text or symbol), by start time
// and by outcome, then the last `limit` events, with the coverage of the
// whole ledger.
#pragma once

#include "engine/base/value.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"

#include <memory>
#include <string>
#include <string_view>

namespace tamberlow::event_journal {

// Filters that are empty (null, false, 0, "" or []) do not filter.
struct LedgerQuery {
  // One kind or a list of kinds ("ev" values). A text is always one kind.
  base::Json kind = nullptr;
  // A path, a path fragment, a command text or a symbol name; a value that
  // is not a text is read in its printed form.
  base::Json file = nullptr;
  // Earliest "at" kept; only its first 19 characters count.
  base::Json since = nullptr;
  // true or false keeps events with that outcome; any other non-null value
  // keeps none.
  base::Json ok = nullptr;
  // N > 0: the last N; 0: all; -k: all but the first k.
  long long limit = 100;
  // Start from the durable events (no scaffold, no revert pairs).
  bool drop_scaffold = true;
  // Leave out the calls the host refused ("ok" false): for readers of what
  // happened (the last edit of a file, say).
  bool drop_refused = false;
};

struct LedgerQueryResult {
  // In time order, each with its "step". The records are the parsed
  // ledger's own and are only read.
  EventList events;
  // Of the whole ledger, not of the events kept.
  LedgerCoverage coverage;
  // Keeps the records of `events` alive.
  std::shared_ptr<const void> owner;
};

LedgerQueryResult query(std::string_view mem_dir, const LedgerQuery& q = {});

// Whether one lower-cased event path matches one lower-cased needle form:
// the needle's base name is a segment of the path, or the needle is the
// path, ends it after a "/", or is one of its segments.
bool _path_matches(std::string_view path, std::string_view frag, std::string_view base);

}  // namespace tamberlow::event_journal
