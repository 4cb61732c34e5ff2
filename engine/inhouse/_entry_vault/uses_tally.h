// Use counts of the entries of one memory directory, read from its uses
// file. The file only grows between rewrites, so the tally remembers how far
// it has read and reads only the bytes appended since: refreshing after
// every retrieval costs the new lines, not the whole file.
#pragma once

#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamberlow::entry_vault::internal {

struct UseCount {
  long long total = 0;
  long long recent = 0;   // uses on or after the cut-off day
  std::string last_at;    // latest "at" seen (text order)
};

// The counts as an entry version carries them (apply_entry_uses).
inline EntryUses to_entry_uses(UseCount c) { return EntryUses{c.total, c.recent, std::move(c.last_at)}; }

// A read of this many bytes or more (an older build's file read the first
// time: hundreds of megabytes, one use per line) is split in a few parts
// read at once, to the same counts.
inline constexpr long long SPLIT_TALLY_BYTES = 32LL << 20;

// Counts per entry id of the uses file at `path` as it is now; uses whose day
// ("at" cut to YYYY-MM-DD) is not before `recent_from_day` count as recent. A
// missing file counts nothing. A file that was replaced or shrank since the
// last call is read again from its start. Read errors other than a missing
// file throw std::system_error. The reads of `split_from` bytes or more are
// split (a test sets it to compare).
std::unordered_map<std::string, UseCount> tally_uses(const std::string& path, const std::string& recent_from_day,
                                                     long long split_from = SPLIT_TALLY_BYTES);

// The counts tally_uses would give for the ids `names` names only (a
// roll-up's name: an id, or a set the file declares, standing for each of
// its ids); ids without a use are left out. Costs the new lines and the
// ids named, not the file.
//
// A set counts for its ids that are entries of the folder (entry_ids.h);
// the uses of a part of a set are kept with that set, as uses of all its
// ids but those the part leaves out, so a block's record costs the ids it
// names, however many blocks named parts of one set.
std::unordered_map<std::string, UseCount> tally_uses_of(const std::string& path, const std::string& recent_from_day,
                                                        const std::vector<std::string>& names);

// Forgets the tally of the uses file at `path` (a caller holding it keeps
// it); the next call reads the file from its start.
void forget_tally(const std::string& path);

// The bytes of the uses file at `path` the tally has not read (see
// entry_vault::unread_use_bytes). Never waits for the tally's lock.
long long unread_bytes(const std::string& path);

// The bytes of the lines of the uses file at `path` as it is now in the
// forms older builds wrote a block in: one use each ({"use": id, "at":
// time}, a use of every memory a block showed, whatever id it names), and
// declarations of lists (one for each block whose pinned memories did not
// all fit): a fold makes them compact.
long long old_form_bytes(const std::string& path);

}  // namespace tamberlow::entry_vault::internal
