#include "engine/hooks/_event_journal/revert_pairs.h"

#include "engine/base/json_text.h"
#include "engine/base/text.h"

#include <deque>
#include <string_view>

namespace tamberlow::event_journal::internal {

namespace {

// Edits are grouped by their exact "path" value; edits without one (or with
// null) form one group of their own.
std::string group_key(const LedgerEvent& e) {
  const base::Json* p = base::find(e, "path");
  if (p == nullptr || p->is_null()) return std::string();
  if (p->is_string()) return "s" + p->get<std::string>();
  return "j" + base::dump_compact(*p);
}

// A text field as the pairing reads it: missing or null is "", a text as it
// is, any other value in its printed form (kept alive in `scratch`).
std::string_view field_text(const LedgerEvent& e, std::string_view key, std::deque<std::string>& scratch) {
  const base::Json* v = base::find(e, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return v->get_ref<const std::string&>();
  scratch.push_back(as_text(*v));
  return scratch.back();
}

bool too_long(const std::string& s) {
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

bool is_revert_edit(const LedgerEvent& e) {
  const base::Json* ev = base::find(e, "ev");
  if (ev == nullptr || !ev->is_string() || ev->get_ref<const std::string&>() != "file_edit") return false;
  const base::Json* old = base::find(e, "old");
  return old != nullptr && !old->is_null();
}

void RevertPairing::add(const PositionedEdits& edits, std::vector<std::size_t>& reverted) {
  std::deque<std::string> scratch;
  // Group order does not matter (groups never interact); order inside a
  // group is list order.
  std::unordered_map<std::string, std::vector<NewEdit>> groups;
  for (const auto& [pos, rec] : edits) {
    groups[group_key(*rec)].push_back({pos, field_text(*rec, "old", scratch), field_text(*rec, "new", scratch)});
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
      std::string trimmed_new = base::strip(group[i].new_text);
      // A deletion never opens a pair (it can still close one).
      if (trimmed_new.empty()) continue;
      std::string trimmed_old = base::strip(group[i].old_text);
      if (too_long(trimmed_new) || too_long(trimmed_old)) continue;
      const std::size_t j = first_undoing(trimmed_new, trimmed_old, group, i + 1);
      if (j < group.size()) {
        group[i].paired = true;
        group[j].paired = true;
        reverted.push_back(group[i].pos);
        reverted.push_back(group[j].pos);
      } else {
        open.push_back({group[i].pos, std::move(trimmed_new), std::move(trimmed_old)});
      }
    }
  }
}

}  // namespace tamberlow::event_journal::internal
