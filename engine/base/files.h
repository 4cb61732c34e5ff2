// Durable file writes: atomic rewrites, locked line appends, directories.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tamberlow::base {

// Whole file or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

enum class TmpName { kShared, kUnique };
// Writes through "<path>.tmp" (kShared) or "<path>.<pid>.<n>.tmp" (kUnique,
// where concurrent writers exist), fsyncs, then renames over the target.
// Creates missing parent folders. Returns false (and leaves the old file as
// it was) on any failure.
bool atomic_write(const std::string& path, std::string_view data, TmpName tmp = TmpName::kShared);

// Appends whole lines under an exclusive flock. When the file does not end
// with "\n" a newline is written first so a torn last line never merges with
// the new one. `lines` must end with "\n".
bool append_locked(const std::string& path, std::string_view lines);

// mkdir -p with a mode for the folders it creates. True when the folder exists afterwards.
bool make_dirs(const std::string& path, mode_t mode = 0755);

bool file_exists(const std::string& path);
bool is_dir(const std::string& path);
std::optional<long long> file_size(const std::string& path);
bool remove_file(const std::string& path);  // true when gone afterwards

}  // namespace tamberlow::base
