// Finding edits that undo each other. An edit opens a pair with the first
// later, still unpaired edit of the same path whose replaced text holds the
// first edit's new text and whose new text holds the first edit's replaced
// text (both trimmed). The caller passes only edits that can pair (see
// RecordFields::is_revert_edit). Kept per path so that edits appended to a
// parsed ledger are paired against what is still open, without going over
// the whole ledger again.
#pragma once

#include "engine/hooks/_event_journal/ledger_store.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamberlow::event_journal {

// Edit texts this long (in characters, once trimmed) never open a revert pair.
inline constexpr std::size_t REVERT_TEXT_MAX_CHARS = 400;

}  // namespace tamberlow::event_journal

namespace tamberlow::event_journal::internal {

// (position in the event list, fields of a revert edit), in list order.
using PositionedEdits = std::vector<std::pair<std::size_t, const RecordFields*>>;

class RevertPairing {
 public:
  // Pairs `edits`, which all stand after every edit added before, in the
  // order the pairing rule takes them: first the still open edits of earlier
  // calls (each against the new edits), then the new edits among themselves.
  // Appends the positions of both records of every new pair to `reverted`.
  void add(const PositionedEdits& edits, std::vector<std::size_t>& reverted);

 private:
  // Only the position and the trimmed texts matter, so a record replaced by
  // one of the same shape needs no update here. The texts are views into
  // the records, which outlive the pairing.
  struct OpenEdit {
    std::size_t pos;
    std::string_view trimmed_new;
    std::string_view trimmed_old;
  };
  // Edits are grouped by their exact "path" value; edits without one (or
  // with null) form one group of their own. The path is a view into a
  // record.
  struct GroupKey {
    Presence kind;
    std::string_view path;
    bool operator==(const GroupKey&) const = default;
  };
  struct GroupHash {
    std::size_t operator()(const GroupKey& k) const {
      return std::hash<std::string_view>{}(k.path) ^ static_cast<std::size_t>(k.kind);
    }
  };
  // Edits of each path that may still open a pair, in list order.
  std::unordered_map<GroupKey, std::vector<OpenEdit>, GroupHash> open_;
};

}  // namespace tamberlow::event_journal::internal
