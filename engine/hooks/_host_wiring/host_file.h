// Reading and replacing files that belong to the user or to an agent host.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::host_wiring::internal {

// A file read whole: nullopt when nothing is there (a dangling link
// included); `error` set when something is there but cannot be read. A
// FIFO, a device or a socket is never opened for a read that would wait
// for a writer: it is "not a regular file".
struct FileRead {
  std::optional<std::string> bytes;
  std::string error;  // "" unless the file exists and could not be read
  bool missing() const { return !bytes && error.empty(); }
};
FileRead read_host_file(const std::string& path);

// The text of a file as read, for a rewrite: "" when missing; CR and CRLF
// become "\n". Throws HostFileError when the file exists but could not be
// read or is not UTF-8 (`or_skip`: an unreadable file gives nullopt
// instead, and so does a missing one; bad UTF-8 still throws).
std::optional<std::string> text_of_read(const FileRead& read, const std::string& path, bool or_skip);
// text_of_read of the file at `path` as it is now.
std::optional<std::string> read_text(const std::string& path, bool or_skip);

// CR and CRLF as "\n".
std::string lf_only(std::string_view s);

// Rewrites the file at `path` from what it holds: follows symbolic links to
// the file they name, reads it, and writes what `edit` makes of it to a
// unique temporary file beside it (the target's permission bits and owner
// kept, a new file 0644), syncs it, and renames it over the target; an edit
// that gives nullopt leaves the file as it is. Another program may write the
// file meanwhile (an agent appending to AGENTS.md): right before the rename
// the target must still be the file that was read (the same device, inode,
// size and modification time, or still missing), or the edit is made again
// from what it holds now; lines appended to the old file between that check
// and the rename are added to the end of the new one, as are those a
// program that opened the old file before the rename writes to it before
// the rewrite returns (one written later is in the replaced file only: no
// rewrite by rename can see it). A file that keeps
// changing through REWRITE_ATTEMPTS edits is left as it is. `edit` may run
// more than once. The temporary file never stays behind. `make_folder`
// makes the target's folder first. A target that is a folder, a FIFO or
// another file that is not regular reaches `edit` unread (with its error)
// and is refused when the edit would write it. Throws HostFileError naming
// the path; an exception of `edit` reaches the caller, nothing written.
inline constexpr int REWRITE_ATTEMPTS = 50;
void rewrite_file(const std::string& path, const std::function<std::optional<std::string>(const FileRead&)>& edit,
                  bool make_folder);

// rewrite_file with an edit that gives `data` whatever the file holds.
void replace_file(const std::string& path, std::string_view data, bool make_folder);

// Makes the data root (with its parents) when missing; HostFileError when it
// cannot be made.
void make_data_root();

// The folder part of a path ("." when none).
std::string folder_of(const std::string& path);

}  // namespace tamberlow::host_wiring::internal
