// The cursors committed while another run held the cursor file's lock past
// the wait, kept beside the file until a run that holds the lock takes them
// into it.
//
// A run that cannot get the lock must not replace the cursor file: two such
// runs would each rename a map that lacks the other's cursor. It appends its
// cursor instead, as one line `{"<transcript>": {record}}` written with a
// single write(), to "<cursor file>.pending" (opened without following a
// link and never waiting), under a shared flock on it; the write begins
// with a line break, so a line torn by a run killed mid-write never
// swallows the next. Readers apply the
// lines over the map, a later line for a transcript winning; a torn or
// foreign line is passed over. A run that holds the lock folds the journal:
// renames it aside to "<cursor file>.pending.<time>.<pid>", takes an
// exclusive flock on that file (which waits for the appends in flight),
// applies it and any aside file a killed run left (oldest first) over the
// map, writes the map and only then removes the aside files. A kill at any
// step leaves each line in the journal, in an aside file or in the map.
#pragma once

#include "engine/base/value.h"

#include <string>
#include <vector>

namespace tamberlow::transcript_hook {

using base::Json;

// "<cursor file>.pending".
std::string journal_of(const std::string& cf);

// Appends `path`'s record `rec` to the journal of the cursor file `cf`.
// false (said once in the log) when the journal cannot take it: something
// other than the user's regular file at its name, or full (half the cursor
// file's bound, left by a holder stuck for thousands of turns).
bool append_to_journal(const std::string& cf, const std::string& path, const Json& rec);

// Applies the journal of `cf` over `cur`: what a reader goes by. A journal
// longer than the cursor file's bound is not read (said once).
void apply_journal(const std::string& cf, Json& cur);

// For the holder of the cursor file's lock: renames the journal aside and
// applies every aside file over `cur`, oldest first, each once no append to
// it is in flight. Returns the aside files applied, to be removed
// (drop_folded) once the map that holds them is written. An aside file with
// an append stopped in flight past the lock wait is left, with the ones
// after it, for a later fold.
std::vector<std::string> fold_journal(const std::string& cf, Json& cur);
void drop_folded(const std::vector<std::string>& asides);

}  // namespace tamberlow::transcript_hook
