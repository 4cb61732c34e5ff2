// How the parsed ledger keeps its records: each record with the fields the
// reading code uses, taken from it once in one pass, so sorting, pairing and
// filtering never search a record's members again. Internal to the ledger
// readers.
#pragma once

#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/hooks/_event_journal/query.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::event_journal::internal {

// A member that is absent or null, a text, or any other value.
enum class Presence : std::uint8_t { kMissing, kText, kOther };

// Views into one record (or into the printed forms kept beside it). A text
// member is seen as it is; another value that is empty (false, 0, [], {})
// as ""; any other value in its printed form.
struct RecordFields {
  // The tool call's key: the "tid" text, or the printed form of a tid of
  // another type; "" when the record does not count (no tid, or an empty one).
  std::string_view tid;
  std::string_view ev;
  std::string_view at;  // "" also for a value that is not a text
  std::string_view path;
  std::string_view cmd;
  std::string_view symbol;
  std::string_view old_text;
  std::string_view new_text;
  // Lower case of path, cmd and symbol, for matching without regard to
  // case; set for records of a parsed ledger.
  std::string_view lower_path;
  std::string_view lower_cmd;
  std::string_view lower_symbol;
  Presence ev_is = Presence::kMissing;
  Presence path_is = Presence::kMissing;
  Presence old_is = Presence::kMissing;
  // -1 missing or null, 0 false, 1 true, 2 any other value.
  std::int8_t ok = -1;
  bool scaffold = false;
  bool has_step = false;  // an integer "step"
  // In a parsed ledger every record has a step: the one its line holds
  // (then this is true) or its place in the time order.
  bool step_in_line = false;

  // Whether the host refused the call ("ok" false): it changed nothing.
  bool refused() const { return ok == 0; }
  // A "file_edit" with an "old" that the host did not refuse: the only
  // records that can form a revert pair. A refused edit changed nothing, so
  // it neither undoes an edit nor is undone; one whose outcome is not known
  // yet may pair.
  bool is_revert_edit() const {
    return ev_is == Presence::kText && ev == "file_edit" && old_is != Presence::kMissing && !refused();
  }
};

// Printed forms of members that are not texts; allocated only for records
// that have such members.
using FieldTexts = std::unique_ptr<std::string[]>;
// The printed forms a record can have: tid, ev, path, cmd, symbol, old, new.
inline constexpr std::size_t kFieldTextSlots = 7;

// Reads the fields of `rec`, keeping printed forms in `texts`. `has_step`
// says whether the record's "step" is an integer now.
RecordFields read_fields(const LedgerRecord& rec, FieldTexts& texts);

// Copies of the texts a query scans, stored one after the other in the
// order records were parsed, so that a pass over a ledger reads memory in
// sequence instead of jumping to each record's own strings.
class TextArena {
 public:
  // Room for `n` bytes in one block. A parse that adds one record to a
  // ledger keeps its arena as long as the ledger is held, so it asks for
  // what it needs instead of a large block.
  void reserve(std::size_t n);
  std::string_view copy(std::string_view s);
  // The Unicode lower case of `s`: `s` itself when it has no capital, else a
  // copy.
  std::string_view copy_lower(std::string_view s);
  // Whether copy_lower(s) makes a copy (or may: any non-ASCII text).
  static bool lowers_to_copy(std::string_view s);
  // Bytes of the blocks.
  std::size_t held() const { return held_; }

 private:
  char* room(std::size_t n);
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;
  std::size_t size_ = 0;
  std::size_t held_ = 0;
};

// One parse's published lists, with the fields of every listed record.
struct Snapshot {
  EventList all;
  std::vector<const RecordFields*> all_fields;
  EventList durable;
  std::vector<const RecordFields*> durable_fields;
  // No scaffold and no revert pair: the durable lists are left empty and
  // the all-events lists serve.
  bool durable_is_all = false;
  LedgerCoverage coverage;
  // Keeps every listed record alive.
  std::shared_ptr<const void> records;

  const EventList& durable_list() const { return durable_is_all ? all : durable; }
  const std::vector<const RecordFields*>& durable_field_list() const {
    return durable_is_all ? all_fields : durable_fields;
  }
};

// `query`, with the fields of every event returned, in the same order: for
// readers that scan many events and would otherwise search each record's
// members again.
struct FieldedQueryResult {
  LedgerQueryResult result;
  std::vector<const RecordFields*> fields;
};
FieldedQueryResult query_with_fields(std::string_view mem_dir, const LedgerQuery& q);

// Events the views that read the whole record take: in effect all of them.
inline constexpr long long WHOLE_RECORD_EVENTS = 1000000;
// Every recorded event (scaffold events and reverted edits included), the
// latest WHOLE_RECORD_EVENTS of them, with their fields.
FieldedQueryResult whole_record(std::string_view mem_dir);

// The snapshot a ParsedLedger was made from.
const Snapshot& snapshot_of(const ParsedLedger& parsed);

}  // namespace tamberlow::event_journal::internal
