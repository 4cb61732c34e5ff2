// Edit replay: a file's text rebuilt from the edits and creations the event
// ledger recorded, without git and without the file on disk. Pure functions
// over the events they are given.
#pragma once

#include "engine/base/value.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::edit_rewind {

using base::Json;

// The event kinds that change a file's text.
inline constexpr std::array<std::string_view, 2> kEditEvs = {"file_edit", "file_create"};

// Ledger events as the ledger query hands them out: records it owns.
using event_journal::LedgerRecord;
using EventList = event_journal::EventList;

// Replays of more edits than this are refused.
inline constexpr long long MAX_EDITS = 500;

// The edit events of exactly `path` (no normalisation, case-sensitive), those
// with an "at" later than `at_iso` dropped when `at_iso` is given and not
// empty, sorted by "at" (stable; events without one first). The very records
// of `events`. An edit the host refused ("ok": false: the file was not read
// first, its old text did not match) changed nothing and is left out; one
// whose outcome the ledger does not know ("ok" null or missing) may have
// happened and stays.
EventList file_edits(std::span<const LedgerRecord* const> events, std::string_view path,
                     std::optional<std::string_view> at_iso = std::nullopt);

// A replay of a file's selected edits, and how far its text falls short of
// the file's whole text as of the point asked. The ledger keeps a created
// file's text and each edit's old and new text only up to
// event_journal::EDIT_TEXT_CHARS code points, and keeps no text at all of
// edits it cannot spell as one replacement (a multi-edit, a notebook edit).
struct Replay {
  // The replayed text; nullopt when there is no edit, more than
  // `max_edits`, or the first edit could not be applied.
  std::optional<std::string> text;
  // A text the replay used (a creation, or an applied edit's old or new
  // text) reached the ledger's limit: the ledger kept its head only.
  bool cut = false;
  // The replay starts at an edit, not at the file's creation: the text
  // holds only what the edits wrote (the edited regions), not the file.
  bool region = false;
  // The edit that could not be applied: its old text is not in the text,
  // or the ledger kept no text of it. `text` is the state before it; the
  // edits after it are not replayed.
  const LedgerRecord* stopped_at = nullptr;

  // The text is the file's whole text after every selected edit.
  bool exact() const { return text && !cut && !region && stopped_at == nullptr; }
};

// Why a replay's text is not the file's whole text, in words: a clause for
// each reason that holds (a text cut at the ledger's limit, then a text of
// the edited regions only), in that order; none for an exact text. The
// edit a replay stopped at is not among them: its words name that edit.
std::vector<std::string> partial_clauses(const Replay& r);

// The text of `path` after its selected edits (file_edits), each replacing
// the first occurrence of its "old" by its "new"; a creation, an edit with
// an empty or absent "old", or the first edit sets the whole text. An edit
// without a "new" was not kept and stops the replay, as one whose "old" is
// not in the text does.
Replay replay_file(std::span<const LedgerRecord* const> events, std::string_view path,
                   std::optional<std::string_view> at_iso = std::nullopt, long long max_edits = MAX_EDITS);

// replay_file's text, nullopt as well when the replay stopped at an edit.
std::optional<std::string> reconstruct_file_state(std::span<const LedgerRecord* const> events, std::string_view path,
                                                  std::optional<std::string_view> at_iso = std::nullopt,
                                                  long long max_edits = MAX_EDITS);

// One edit of a file's history; counts in code points.
struct FileHistoryItem {
  Json at;      // the event's "at", null when it has none
  Json symbol;  // the event's "symbol", null when it has none
  long long added = 0;
  long long removed = 0;

  // {"at", "symbol", "added", "removed"} in that order.
  Json to_json() const;
};

// Every edit of `path` over all times, in time order; nothing is replayed.
std::vector<FileHistoryItem> file_history(std::span<const LedgerRecord* const> events, std::string_view path);

}  // namespace tamberlow::edit_rewind
