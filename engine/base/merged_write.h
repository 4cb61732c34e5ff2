// A small file that several writers change at once, each adding its own
// part to what it read (a map of cursors, one per writer's key), replaced
// whole so that no writer drops what another put there, whether they share
// a lock or not (a lock held past its wait, a folder that cannot hold one).
//
// A rename over the file puts in place a text made from what its writer
// read, without what another writer put there since: two writers that read
// the same file each drop the other's part. Here a writer exchanges its
// text with the file in place (renameat2 RENAME_EXCHANGE), so what it
// replaced comes back to it at its temporary name. When that is the very
// file it read, its text holds all of it; else another writer's text came
// in between, and the writer merges it into its own and exchanges again,
// until what comes back is the text it put there itself. What came back
// stays at its temporary name until a text holding it is in place: a writer
// killed on the way leaves it there, held by nobody (create_unique_tmp), and
// the next writer takes it in before it removes it. Nothing else may remove
// these files (remove_stale_tmps would drop what they hold).
//
// A link, a pipe or anything else that is no regular file found at the
// name is replaced, as a rename replaces it; a folder is put back and the
// write fails. On a file system that cannot exchange, the text is renamed
// over the file, as atomic_write does.
#pragma once

#include "engine/base/fd_read.h"
#include "engine/base/files.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tamberlow::base {

// The writer's text with `theirs` (the bytes of a text another writer put
// in place) taken in.
using MergeText = std::function<std::string(std::string_view theirs)>;

// Puts `text` at `path` as above. `read` holds the file the text was made
// from (-1 when there was none, or it could not be read); a text that
// comes back longer than `max` bytes is damage and is not merged. The
// text is synced before each exchange, the folder once at the end. False
// (errno set) when the text could not be put in place; true once it is,
// even when writers kept exchanging in between past the rounds it tries:
// what came back then waits for the next writer. Before its first
// exchange, the texts killed writers left (and the "<path>.tmp" of older
// writers) are merged in and removed.
bool merged_write(const std::string& path, UniqueFd read, std::string text, std::size_t max, const MergeText& merge);

// Called before (`renamed` false) and after (true) each exchange of
// merged_write, so that a test can hold writers there. Never set outside
// tests.
void set_merged_write_seam_for_testing(CommitSeam seam);

}  // namespace tamberlow::base
