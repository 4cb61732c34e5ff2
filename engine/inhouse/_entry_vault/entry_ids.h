// The ids of a memory folder's entries, for the readers of the sets its
// uses and co-use files declare: a set stands for the entries of its
// folder among the ids it lists, so what a declaration costs to read and
// keep is bounded by what the folder holds, whatever the line claims (a
// line a sync tool, a restored backup or a hand brought in may list a
// million ids no entry has).
#pragma once

#include "engine/inhouse/_entry_vault/id_sets.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::entry_vault::internal {

// Keeps of `ids` those that a record of the entries log at `jp` names by
// its "id", the others go; none when there is no log. The log is read to
// its end first, from where the last look at it stopped (from its start
// when it was replaced), so every id a line read before the call lists is
// found when its entry was written before that line, as a block's entries
// always are. Read errors throw std::system_error.
void keep_entries(const std::string& jp, std::vector<std::string>& ids);

// The same ids, for a reader that tests a declaration's ids one by one as
// it reads them, so that a list of a million ids no entry has costs no
// million texts: the log is read to its end (as keep_entries reads it) when
// this is made. Read errors throw std::system_error.
struct LogIds;
class EntryIds {
 public:
  explicit EntryIds(const std::string& jp);
  bool contains(std::string_view id) const;

 private:
  std::shared_ptr<LogIds> log_;
};

// parse_set's filter of the entries of the log at `jp` (EntryIds) for a
// line that may declare a list, and none for any other line (most are
// not) or without `jp`.
IdFilter entries_filter(const std::string& jp, std::string_view line);

}  // namespace tamberlow::entry_vault::internal
