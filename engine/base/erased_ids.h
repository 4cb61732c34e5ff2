// Entry ids erased for good from a memory folder, for the writers that
// decided what to write from a read made before the erase.
//
// A prompt records uses of the entries it ranked from its cached copy, a
// consolidation pass retires or re-weighs entries it read minutes ago, an
// embedding is cached for an entry read before: written after the erase,
// each would name the erased id again. The erase notes the id here before
// it rewrites any file, and every appender of a file that names entries
// asks, under the same lock as the erase's rewrite of that file, whether
// an id was erased: an append either lands before the rewrite (which then
// removes it) or sees the note. The notes live as long as the process; a
// new version of the entry written on purpose (a client storing the id
// again) takes its note away.
#pragma once

#include <string>
#include <string_view>

namespace tamberlow::base {

// Folders are named by canonical_dir, so every spelling of one folder
// shares its notes.
void note_erased(const std::string& dir, std::string_view id);
void unnote_erased(const std::string& dir, std::string_view id);

// Whether `id` was erased from `dir`; false at once, touching no file,
// while no id was ever erased in this process.
bool was_erased(const std::string& dir, std::string_view id);

// Whether any id was ever erased in this process: a writer of many ids
// need not look at each one while none was.
bool any_erased();

}  // namespace tamberlow::base
