// Reading and replacing files that belong to the user or to an agent host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::host_wiring::internal {

// A file read whole: nullopt when nothing is there (a dangling link
// included); `error` set when something is there but cannot be read.
struct FileRead {
  std::optional<std::string> bytes;
  std::string error;  // "" unless the file exists and could not be read
  bool missing() const { return !bytes && error.empty(); }
};
FileRead read_host_file(const std::string& path);

// The text of a host file for a rewrite: "" when missing; CR and CRLF become
// "\n". Throws HostFileError when the file exists but cannot be read or is
// not UTF-8 (`or_skip`: an unreadable file gives nullopt instead, and so does
// a missing one; bad UTF-8 still throws).
std::optional<std::string> read_text(const std::string& path, bool or_skip);

// CR and CRLF as "\n".
std::string lf_only(std::string_view s);

// Replaces the file at `path` whole: follows symbolic links to the file they
// name, writes a unique temporary file beside it (the target's permission
// bits and owner kept, a new file 0644), syncs, renames it over the target.
// The temporary file never stays behind. `make_folder` makes the target's
// folder first. Throws HostFileError naming the path.
void replace_file(const std::string& path, std::string_view data, bool make_folder);

// Makes the data root (with its parents) when missing; HostFileError when it
// cannot be made.
void make_data_root();

// The folder part of a path ("." when none).
std::string folder_of(const std::string& path);

}  // namespace tamberlow::host_wiring::internal
