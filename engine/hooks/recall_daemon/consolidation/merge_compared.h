// The entries the merge step has compared, kept in the memory folder so
// that a later step compares only the others, whatever their dates: a
// memory a pull or a sync brings in with an old `created_at` is still new
// to the step, and one it compared is not compared again.
//
// The file, ".merge-compared", holds a key of each entry (the first 16
// hexadecimal digits of the SHA-256 of its id, so that it names no entry an
// erase took out), one a line in ascending order, after the head line
// "compared <count> <check>", whose check is the same digest of the lines
// that follow. Every two entries it lists were compared with each other.
// The step writes it whole (a temporary file and a rename). A file that is
// not as written lists nothing, and the step compares every entry again,
// as in a folder no step has seen: two clones' lists joined by a merge of
// git would pair entries each clone compared only with its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tamberlow::recall_daemon {

inline constexpr std::string_view MERGE_COMPARED_FILE = ".merge-compared";
// The most the file may hold: the keys of about a million entries.
inline constexpr std::size_t MERGE_COMPARED_MAX = std::size_t{16} << 20;

using ComparedKeys = std::unordered_set<std::uint64_t>;

// The key of the entry with id `id`.
std::uint64_t compared_key(std::string_view id);

// The keys the file of `mem_dir` lists; nullopt, for a list to be written
// anew, when it is missing, cannot be read, is longer than
// MERGE_COMPARED_MAX or is not as written, which but for a missing file the
// daemon's log then says once, naming the file.
std::optional<ComparedKeys> read_compared(const std::string& mem_dir);

// Replaces the file of `mem_dir` with `keys` (in any order, each once).
// False with errno set when it could not be written, or the folder is not
// there.
bool write_compared(const std::string& mem_dir, std::vector<std::uint64_t> keys);

}  // namespace tamberlow::recall_daemon
