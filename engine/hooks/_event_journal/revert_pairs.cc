#include "engine/hooks/_event_journal/revert_pairs.h"

#include "engine/base/text.h"
#include "engine/hooks/_event_journal/text_scan.h"

#include <string_view>

namespace tamberlow::event_journal::internal {

namespace {

bool too_long(std::string_view s) {
  // Under the limit in bytes is under it in characters; count only the rest.
  return s.size() >= REVERT_TEXT_MAX_CHARS && base::cp_len(s) >= REVERT_TEXT_MAX_CHARS;
}

struct NewEdit {
  std::size_t pos;
  std::string_view old_text;
  std::string_view new_text;
  bool paired = false;
};

// Whether an edit with these trimmed texts is undone by `b`.
bool undone_by(std::string_view trimmed_new, std::string_view trimmed_old, const NewEdit& b) {
  if (b.old_text.size() < trimmed_new.size() || b.new_text.size() < trimmed_old.size()) return false;
  return b.old_text.find(trimmed_new) != std::string_view::npos &&
         b.new_text.find(trimmed_old) != std::string_view::npos;
}

// The first edit from `from` on that is still unpaired and undoes the edit.
std::size_t first_undoing(std::string_view trimmed_new, std::string_view trimmed_old, const std::vector<NewEdit>& edits,
                          std::size_t from) {
  for (std::size_t j = from; j < edits.size(); ++j) {
    if (!edits[j].paired && undone_by(trimmed_new, trimmed_old, edits[j])) return j;
  }
  return edits.size();
}

}  // namespace

void RevertPairing::add(const PositionedEdits& edits, std::vector<std::size_t>& reverted) {
  // Group order does not matter (groups never interact); order inside a
  // group is list order.
  std::unordered_map<GroupKey, std::vector<NewEdit>, GroupHash> groups;
  for (const auto& [pos, f] : edits) {
    const GroupKey key{f->path_is, f->path_is == Presence::kMissing ? std::string_view() : f->path};
    groups[key].push_back({pos, f->old_text, f->new_text});
  }

  for (auto& [key, group] : groups) {
    std::vector<OpenEdit>& open = open_[key];

    // Edits of earlier calls come first in list order, so each still open
    // one gets the first chance at the new edits.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < open.size(); ++i) {
      const std::size_t j = first_undoing(open[i].trimmed_new, open[i].trimmed_old, group, 0);
      if (j < group.size()) {
        group[j].paired = true;
        reverted.push_back(open[i].pos);
        reverted.push_back(group[j].pos);
      } else {
        if (kept != i) open[kept] = std::move(open[i]);
        ++kept;
      }
    }
    open.resize(kept);

    for (std::size_t i = 0; i < group.size(); ++i) {
      if (group[i].paired) continue;
      const std::string_view trimmed_new = strip_view(group[i].new_text);
      // A deletion never opens a pair (it can still close one).
      if (trimmed_new.empty()) continue;
      const std::string_view trimmed_old = strip_view(group[i].old_text);
      if (too_long(trimmed_new) || too_long(trimmed_old)) continue;
      const std::size_t j = first_undoing(trimmed_new, trimmed_old, group, i + 1);
      if (j < group.size()) {
        group[i].paired = true;
        group[j].paired = true;
        reverted.push_back(group[i].pos);
        reverted.push_back(group[j].pos);
      } else {
        open.push_back({group[i].pos, trimmed_new, trimmed_old});
      }
    }
  }
}

}  // namespace tamberlow::event_journal::internal
