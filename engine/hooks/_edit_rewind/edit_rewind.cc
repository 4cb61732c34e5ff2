#include "engine/hooks/_edit_rewind/edit_rewind.h"

#include "engine/base/text.h"
#include "engine/hooks/_event_journal/record.h"

#include <fmt/format.h>

#include <algorithm>

namespace tamberlow::edit_rewind {
namespace {

using event_journal::FieldValue;

// A text member; "" when missing, null or not a text.
std::string_view text_of(const LedgerRecord& ev, std::string_view key) { return ev.get(key).str(); }

bool is_edit_kind(const LedgerRecord& ev) {
  const std::string_view k = text_of(ev, "ev");
  return std::find(kEditEvs.begin(), kEditEvs.end(), k) != kEditEvs.end();
}

// The event's "at" for ordering and cut-off; missing sorts first.
std::string_view at_of(const LedgerRecord& ev) { return text_of(ev, "at"); }

Json value_or_null(const LedgerRecord& ev, std::string_view key) { return ev.get(key).to_json(); }

// A text the ledger may have cut: it holds as many code points as the
// ledger keeps (a text of exactly that length was whole, and is taken as
// cut all the same).
bool at_limit(std::string_view text) { return base::cp_len(text) >= event_journal::EDIT_TEXT_CHARS; }

}  // namespace

EventList file_edits(std::span<const LedgerRecord* const> events, std::string_view path,
                     std::optional<std::string_view> at_iso) {
  const bool cut = at_iso && !at_iso->empty();
  EventList kept;
  for (const LedgerRecord* ev : events) {
    if (ev == nullptr || !is_edit_kind(*ev) || event_journal::host_refused(*ev)) continue;
    const FieldValue p = ev->get("path");
    if (!p.is_string() || p.str() != path) continue;
    if (cut && at_of(*ev) > *at_iso) continue;
    kept.push_back(ev);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const LedgerRecord* a, const LedgerRecord* b) { return at_of(*a) < at_of(*b); });
  return kept;
}

std::vector<std::string> partial_clauses(const Replay& r) {
  std::vector<std::string> clauses;
  if (r.cut) {
    clauses.push_back(fmt::format("the ledger keeps only the first {} characters of a created file and of each "
                                  "edit, and this replay used a text cut there",
                                  event_journal::EDIT_TEXT_CHARS));
  }
  if (r.region) {
    clauses.emplace_back(
        "the ledger did not see it created, so this is only what its recorded edits wrote, from the first one on");
  }
  return clauses;
}

Replay replay_file(std::span<const LedgerRecord* const> events, std::string_view path,
                   std::optional<std::string_view> at_iso, long long max_edits) {
  Replay out;
  const EventList edits = file_edits(events, path, at_iso);
  if (edits.empty() || static_cast<long long>(edits.size()) > max_edits) return out;
  for (const LedgerRecord* ev : edits) {
    if (!ev->contains("new")) {
      out.stopped_at = ev;
      return out;
    }
    const std::string_view old_text = text_of(*ev, "old");
    const std::string_view new_text = text_of(*ev, "new");
    const bool whole = text_of(*ev, "ev") == "file_create" || old_text.empty();
    if (!out.text || whole) {
      out.text = std::string(new_text);
      // A creation (or a whole replacement) starts afresh; a first edit
      // starts from its own region.
      out.cut = at_limit(new_text);
      out.region = !whole;
      continue;
    }
    // Byte positions in UTF-8 find the same first occurrence as code points.
    const std::size_t at = out.text->find(old_text);
    if (at == std::string::npos) {
      out.stopped_at = ev;
      return out;
    }
    out.text->replace(at, old_text.size(), new_text);
    out.cut = out.cut || at_limit(old_text) || at_limit(new_text);
  }
  return out;
}

std::optional<std::string> reconstruct_file_state(std::span<const LedgerRecord* const> events, std::string_view path,
                                                  std::optional<std::string_view> at_iso, long long max_edits) {
  Replay r = replay_file(events, path, at_iso, max_edits);
  if (r.stopped_at != nullptr) return std::nullopt;
  return std::move(r.text);
}

Json FileHistoryItem::to_json() const {
  Json out = Json::object();
  out["at"] = at;
  out["symbol"] = symbol;
  out["added"] = added;
  out["removed"] = removed;
  return out;
}

std::vector<FileHistoryItem> file_history(std::span<const LedgerRecord* const> events, std::string_view path) {
  std::vector<FileHistoryItem> items;
  for (const LedgerRecord* ev : file_edits(events, path)) {
    FileHistoryItem item;
    item.at = value_or_null(*ev, "at");
    item.symbol = value_or_null(*ev, "symbol");
    item.added = static_cast<long long>(base::cp_len(text_of(*ev, "new")));
    item.removed = static_cast<long long>(base::cp_len(text_of(*ev, "old")));
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace tamberlow::edit_rewind
