// The entries logs of a project root's two searched memory directories, the
// project directory first, then the user directory. Every look-up reads the
// logs through the store's memo (entry_vault::load_entries_frozen): only the
// lines appended since its last read are parsed, so a request that resolves
// an id, finds its directory and checks the entry pays for what changed, not
// for the whole log. Store errors propagate.
#pragma once

#include "engine/hooks/recall_daemon/common/engine_state.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace tamberlow::recall_daemon {

class EntryDirFinder {
 public:
  // Prefixes shorter than this never resolve (a whole id of any length does).
  static constexpr std::size_t PREFIX_MIN_CHARS = 8;

  explicit EntryDirFinder(std::string root) : root_(std::move(root)) {}

  // The directory whose log holds a version with exactly this id (retired
  // and superseded versions count); nullopt for "" and for an id neither
  // log holds.
  std::optional<std::string> find(const std::string& entry_id);

  // The full id an agent meant: the value as text (null and other false
  // values as ""), trimmed; "" resolves to nothing without reading a log.
  // An exact id in either log wins at once; otherwise a prefix of at least
  // PREFIX_MIN_CHARS code points that begins exactly one distinct id of the
  // two logs. Case-sensitive. nullopt for no match or an ambiguous prefix.
  std::optional<std::string> resolve(const Json& entry_id);

 private:
  std::string root_;
};

}  // namespace tamberlow::recall_daemon
