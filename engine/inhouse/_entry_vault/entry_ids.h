// The ids of a memory folder's entries, for the readers of its uses and
// co-use files: what a line names that no entry of its folder has counts
// nothing and is not kept, in every form (a use line, a row, a roll-up, a
// declared set), so what the files cost to read and keep is bounded by
// what the folder holds, whatever the lines claim (a sync tool, a restored
// backup or a hand may bring in a million uses of ids no entry has).
#pragma once

#include "engine/base/hash.h"
#include "engine/inhouse/_entry_vault/id_sets.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tamberlow::entry_vault::internal {

using IdTable = std::unordered_set<std::string, base::TextHash, std::equal_to<>>;

// The ids the records of the entries log at `jp` name by their "id" (none
// when there is no log), as the log is when this is made: it is read on
// from where the last look at it stopped (from its start when it was
// replaced), so every id a line read before this was made lists is found
// when its entry was written before that line, as a block's entries always
// are. What is held does not change after: it is tested without a lock, by
// any number of threads. Read errors throw std::system_error.
class EntryIds {
 public:
  explicit EntryIds(const std::string& jp);
  bool contains(std::string_view id) const { return base_->contains(id) || recent_->contains(id); }
  // Keeps of `ids` those it contains.
  void keep(std::vector<std::string>& ids) const;

 private:
  std::shared_ptr<const IdTable> base_, recent_;
};

// EntryIds of the log at `jp` made at the first test, for a reader that
// tests ids only once it has fixed the bytes it reads (every line of them
// was written before it is made). One thread at a time.
class EntryIdsWhenAsked {
 public:
  explicit EntryIdsWhenAsked(std::string jp) : jp_(std::move(jp)) {}
  const EntryIds& get() {
    if (!ids_) ids_.emplace(jp_);
    return *ids_;
  }
  bool contains(std::string_view id) { return get().contains(id); }
  // Forgets what it read: the next test reads the log as it is then.
  void reset() { ids_.reset(); }

 private:
  std::string jp_;
  std::optional<EntryIds> ids_;
};

// Keeps of `ids` those that a record of the entries log at `jp` names by
// its "id" (EntryIds as the log is now).
void keep_entries(const std::string& jp, std::vector<std::string>& ids);

// parse_set's filter of the entries of the log at `jp` (EntryIds) for a
// line that may declare a list, and none for any other line (most are
// not) or without `jp`.
IdFilter entries_filter(const std::string& jp, std::string_view line);

// Takes out of a co-use record what it names that `ids` does not hold: the
// ids of a row (the row of a set included), the pairs of a counts record
// that hold one (with their first places), the partners of a set's fold.
// A declaration's list is left as it is: it is filtered as it is parsed
// (parse_set's filter).
void keep_entries(AssocRecord& record, const EntryIds& ids);

}  // namespace tamberlow::entry_vault::internal
