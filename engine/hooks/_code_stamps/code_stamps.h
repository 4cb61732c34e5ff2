// Code state of memories: which files a memory speaks of, what those files
// looked like when it was written, and whether they still do.
//
//   git access      project root of a memory directory, the commit HEAD names,
//                   a file as of a commit, the commit current at a moment
//   fingerprints    12-hex-digit file fingerprints and stored references
//                   resolved to paths on disk
//   anchors         stamping an entry with its files, their fingerprints and
//                   the commit; re-basing that stamp after good feedback
//   staleness       flagging entries whose files changed or whose script is gone
//
// Everything here may run on any thread. Git is reached only through the
// `git` program on the search path, one child process per question, never
// through a shell. Each runs in the project folder a root names, held by
// its descriptor: the root in its normal form (a ".." takes the name before
// it), beneath the request's pin when one holds it, else reached as a
// project root is; a root that cannot be held so gives an absent answer.
#pragma once

#include "engine/base/value.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlow::code_stamps {

using base::Json;

// The entry store every flag and salience change goes through.
namespace store = entry_vault;

// ---------------------------------------------------------------------------
// Git access

// Time-outs of the git runs, in milliseconds.
inline constexpr int GIT_HEAD_TIMEOUT_MS = 3000;
inline constexpr int GIT_READ_TIMEOUT_MS = 5000;
// Default cut of file_at_commit, in characters.
inline constexpr long long FILE_AT_COMMIT_MAX = 20000;
// commit_at_time answers this many characters of the full id.
inline constexpr std::size_t COMMIT_ID_CHARS = 12;

// Output of git that should be UTF-8 text is not (a binary file at a commit).
// Not turned into an absent answer: the request that asked reports it.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The project root of a memory directory: the text before the first
// "/.tamberlow/", nullopt when the marker does not occur (an empty text
// included). Shared with the event ledger, which answers the same question.
using event_journal::root_for_mem_dir;

// Short id of the commit HEAD names now, in the project folder `root` names
// (held as every git run here is); nullopt with no repository, no commit,
// no git or a time-out. An answer is kept for the folder by its device and
// inode while the files HEAD rests on keep their stamps (the HEAD file, the
// ref it names, the packed refs, the ".git" entries on the way to the top
// of the work tree): a commit, a checkout or another repository in the
// folder's place is seen at the next call. Absent answers are not kept.
std::optional<std::string> git_head(const std::string& root);

// The file's text as of `commit` (any revision git accepts), cut to
// `max_bytes` characters. `relpath` is relative to `root` or absolute. When
// the path is missing at that commit but has a directory part, a single file
// of the same base name anywhere in that commit's tree stands in for it.
// nullopt when an argument is empty, the revision begins with "-" (git would
// read it as an option), or git finds nothing. Throws DecodeError when the
// content is not UTF-8.
std::optional<std::string> file_at_commit(const std::string& root, const std::string& commit,
                                          const std::string& relpath, long long max_bytes = FILE_AT_COMMIT_MAX);

// Whether the git repository at `root` names a commit by `commit` (any
// revision git accepts): nullopt when git could not say (no repository
// there, no git, a time-out) or the revision begins with "-". What tells an
// unknown commit from a file absent at a known one.
std::optional<bool> commit_known(const std::string& root, const std::string& commit);

// First 12 characters of the newest commit on any reference dated before
// `iso_ts`; nullopt when there is none or git fails.
std::optional<std::string> commit_at_time(const std::string& root, const std::string& iso_ts);

// ---------------------------------------------------------------------------
// Fingerprints and references

// Bytes of a file that enter its fingerprint.
inline constexpr std::size_t FINGERPRINT_READ_BYTES = 1048576;
// Hexadecimal digits of the SHA-1 digest kept; stored fingerprints are
// compared as text with fresh ones, so the length and case are fixed.
inline constexpr std::size_t FINGERPRINT_CHARS = 12;

// The fingerprint of the file's first FINGERPRINT_READ_BYTES bytes; nullopt
// when it is no regular file (missing, a directory, a named pipe, a device:
// never opened so that it could wait) or cannot be read (no permission).
std::optional<std::string> hash_file(const std::string& path);

// The path on disk of a stored reference ("~", "~/x", "./x", "/abs", or a
// path relative to `root`), when something (file or directory) exists there.
// Not normalised; existence follows symbolic links.
std::optional<std::string> resolve_ref_path(std::string_view root, std::string_view ref);

// Reference (exactly as given) -> fingerprint, in the order of `refs`, for the
// references that name readable regular files in the project folder `root`
// names, each opened beneath that folder, held once (the request's own when
// it holds the root): links are followed only while they stay in it, and a
// named pipe, a device or a socket is never opened (said once in the log).
// Others, and every file outside the project, are left out.
Json file_state_for(std::string_view root, const std::vector<std::string>& refs);

// ---------------------------------------------------------------------------
// Anchors

// Stamps `entry` with the file references of its text, detail and command
// (`files`), their fingerprints (`file_state`) and the commit of the project
// (`provenance`.`commit`). Writes no file; never throws: on an odd value it
// stops, keeping what it had set.
void anchor_files(Json& entry, std::string_view mem_dir);

// After good feedback: clears the staleness flags and re-takes the
// fingerprints of the stored `files`, all through the entries log `jp`.
// `entry` itself is not changed. Throws when a flag must be written for an
// entry without an id, and passes on errors of the store.
void rebaseline(const std::string& jp, const Json& entry, std::optional<std::string_view> root_dir);

// ---------------------------------------------------------------------------
// Staleness

// Entries re-fingerprinted per pass at most.
inline constexpr long long STALENESS_CAP = 150;
// A code-changed, unpinned entry keeps this share of its salience, but never
// less than the floor.
inline constexpr double CODE_CHANGED_DECAY = 0.85;
inline constexpr double CODE_CHANGED_FLOOR = 0.05;
// Salience of an entry that has none.
inline constexpr double DEFAULT_SALIENCE = 0.5;

// First words of commands that run a script, and the suffixes of scripts.
extern const std::vector<std::string> COMMAND_RUNNERS;
extern const std::vector<std::string> SCRIPT_SUFFIXES;

// The script a command runs: the first non-option word after a runner when it
// holds "/" or has a script suffix, else the command's first word when it
// holds "/".
std::optional<std::string> _command_target(std::string_view cmd);

// (code_stale, cmd_missing): entries this pass flagged.
struct StalenessCounts {
  long long code_stale = 0;
  long long cmd_missing = 0;
  bool operator==(const StalenessCounts&) const = default;
};

// Flags `code_changed` (and lowers salience of unpinned entries) and
// `command_missing` on the current entries `cur`, both in the entries log
// `jp` and on the values themselves. Skips retired entries; at most `cap`
// entries are re-fingerprinted, and once that many were, the rest is not
// looked at. The files are read beneath the project folder held once for
// the pass, as file_state_for reads them; when it cannot be held no file
// counts as changed. Errors (an entry without id, an unreadable salience,
// the store) end the pass and reach the caller.
StalenessCounts staleness_pass(const std::string& jp, const store::Records& cur,
                               std::optional<std::string_view> root_dir, long long cap = STALENESS_CAP);

}  // namespace tamberlow::code_stamps
