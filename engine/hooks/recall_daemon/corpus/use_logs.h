// What an injection leaves behind, as the corpus writes it (use_logs.cc):
// the injected-memory ring of a project, its file and its limits, and the
// uses one injection records in the entry store's use and co-use logs,
// taken from the injected entries (Corpus::_uses_of) so that they can be
// written later (Corpus::_append_uses), when those entries may be gone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tamberlow::recall_daemon {

// Lines kept in the injected-memory ring, and ids kept per record.
inline constexpr std::size_t INJECTED_RING_LINES = 20;
inline constexpr std::size_t INJECTED_RECORD_IDS = 16;
// The ring's file name in the project memory directory.
inline constexpr std::string_view INJECTED_RING_FILE = "injected-recent.jsonl";
// _recent_injected: default age limit (minutes) and the most ids returned.
inline constexpr double RECENT_INJECTED_MAX_AGE_MIN = 45.0;
inline constexpr std::size_t RECENT_INJECTED_MAX_IDS = 12;

// The uses one injection records: for each memory directory that supplied
// injected entries, the ids it records a use of, each once, in the order
// shown. It owns its texts, so it outlives the entries it was taken from.
struct UseRecords {
  std::vector<std::pair<std::string, std::vector<std::string>>> by_dir;
  // The ids among them whose entries are pinned: every block shows them,
  // so the store writes them once as a set and names it after.
  std::unordered_set<std::string> pinned;
  // Every pinned id of each directory (of `by_dir`'s order) that shows one:
  // a block that has no room for them all names a part of their set.
  std::vector<std::vector<std::string>> all_pinned;
};

}  // namespace tamberlow::recall_daemon
