// Bringing a memory directory written with absolute paths into the stored
// path form ("." and "./..." under the project root, "~" and "~/..." under
// the home folder): the ledger, relation graph, entries log and sessions
// ledger are rewritten record by record, the memory view and core block as
// whole texts; derived files computed from the old texts are removed, every
// parsed ledger in memory is forgotten, and a marker records what changed.
#pragma once

#include "engine/base/value.h"
#include "engine/hooks/_event_journal/paths.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamberlow::event_journal {

inline constexpr std::string_view GRAPH_FILE = "graph.jsonl";
inline constexpr std::string_view ENTRIES_FILE = "memory.jsonl";
inline constexpr std::string_view SESSIONS_FILE = "sessions.jsonl";
inline constexpr std::string_view MEMORY_VIEW_FILE = "memory.md";
inline constexpr std::string_view CORE_FILE = "core.md";
inline constexpr std::string_view LEDGER_VEC_FILE = "ledger-vec.jsonl";
inline constexpr std::string_view PATHS_MIGRATED_MARKER = ".paths-migrated";

// A file that is not UTF-8, or one that cannot be read, written, renamed
// or removed. Files replaced before it keep their new content.
class MigrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Migrates `mem_dir`, with the project root `root` (or, when none is given,
// the root the directory lies under; only the home forms apply outside a
// project). Returns, in the order the files were handled: for each JSON-lines
// file that exists the number of its lines that changed, 1 for "memory.md"
// and "core.md" when rewritten, -1 for each derived file removed. Every call
// does the whole migration again. Throws MigrationError.
base::Json migrate_paths(const std::string& mem_dir, const std::optional<std::string>& root = std::nullopt);

// The record fixers: each rewrites the path-bearing fields of one parsed
// record in place; other fields and keys keep their positions.
void _fix_event(base::Json& e, const NormRoots& roots);
void _fix_edge(base::Json& e, const NormRoots& roots);
void _fix_entry(base::Json& e, const NormRoots& roots);
void _fix_session(base::Json& e, const NormRoots& roots);

}  // namespace tamberlow::event_journal
