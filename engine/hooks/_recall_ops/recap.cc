// Recap: what changed in memory since a point in time, for an agent that
// returns to a project: the entries created since then that still hold, and
// the versions retired since then, each with the one that replaced it.
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/_recall_ops/recall_ops.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace tamberlow::recall_ops {

namespace {

// The cutoff of a recap as ISO-8601 text: a count of days, hours or weeks
// back from now, else the start as given (its first 19 characters), else 7
// days back.
std::string recap_cutoff(const Json& since, const base::DateTime& now) {
  static const base::Regex kCount(R"(^(\d+)\s*([dhw])$)");
  const std::string given = text_or_empty(since);
  const std::string spec = base::lower(base::strip(given));
  if (std::optional<base::Match> m = kCount.full_match(spec)) {
    // Digits of any script; a count past the integer range reads as one no
    // date can be that far back from, so the date arithmetic refuses it
    // rather than wrapping round.
    const std::optional<long long> n = base::parse_int(m->str(1));
    const double count = n ? static_cast<double>(*n) : std::numeric_limits<double>::infinity();
    const std::string unit = m->str(2);
    const double days = unit == "h" ? count / 24.0 : unit == "w" ? count * 7 : count;
    return scoring::_iso_days_ago(now, days);
  }
  std::string cutoff = base::cp_head(given, 19);
  if (cutoff.empty()) cutoff = scoring::_iso_days_ago(now, RECAP_DEFAULT_DAYS);
  return cutoff;
}

struct Retired {
  const Json* version;
  const Json* successor;  // null when none in its directory
};

// field_text of a record without a copy when the value is text (nearly
// always); the text of any other value is kept in `spare`.
std::string_view field_view(const Json& r, std::string_view key, std::deque<std::string>& spare) {
  const Json* v = base::find(r, key);
  if (v == nullptr) return {};
  if (v->is_string()) return v->get_ref<const std::string&>();
  return spare.emplace_back(text_or_empty(*v));
}

}  // namespace

Json recap(Engine& engine, const Json& ws, const std::string& root, const RecapOptions& opts) {
  const base::DateTime now = scoring::_now_dt();
  const std::string cutoff = recap_cutoff(opts.since, now);
  const std::string reader = engine._reader_ref(root, ws, opts.agent);

  // The store's shared reads, held for the call: the records are read,
  // never changed, and the lists below point into them.
  std::vector<std::shared_ptr<const entry_vault::FrozenLog>> logs;
  std::deque<std::string> spare;
  std::vector<std::pair<std::string_view, const Json*>> fresh;  // (created_at, entry)
  std::vector<std::pair<std::string_view, Retired>> retired;    // (valid_to, item)
  for (const entry_vault::Source& src : entry_vault::resolve_sources(root, reader)) {
    const entry_vault::FrozenRecords& records =
        logs.emplace_back(entry_vault::load_entries_frozen(entry_vault::jsonl_path(src.dir)))->all;
    // Superseded id -> the last record of this log that names it.
    std::unordered_map<std::string_view, const Json*> successor;
    for (const entry_vault::FrozenRecord& r : records) {
      const std::string_view sup = field_view(*r, "supersedes", spare);
      if (!sup.empty()) successor.insert_or_assign(sup, r.get());
    }
    for (const entry_vault::FrozenRecord& r : records) {
      const std::string_view valid_to = field_view(*r, "valid_to", spare);
      if (valid_to.empty()) {
        const std::string_view created = field_view(*r, "created_at", spare);
        if (created >= cutoff) fresh.emplace_back(created, r.get());
      } else if (valid_to >= cutoff) {
        auto it = successor.find(field_view(*r, "id", spare));
        retired.emplace_back(valid_to, Retired{r.get(), it == successor.end() ? nullptr : it->second});
      }
    }
  }
  // Only the first few are shown: those are sorted, newest first and equal
  // times in the order read, as a stable sort of all of them would give.
  auto newest_first = [](auto& items, std::size_t shown) {
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto mid = order.begin() + static_cast<std::ptrdiff_t>(std::min(shown, order.size()));
    std::partial_sort(order.begin(), mid, order.end(), [&](std::size_t a, std::size_t b) {
      return items[a].first > items[b].first || (items[a].first == items[b].first && a < b);
    });
    std::remove_reference_t<decltype(items)> head;
    for (auto it = order.begin(); it != mid; ++it) head.push_back(items[*it]);
    return head;
  };
  const auto fresh_shown = newest_first(fresh, RECAP_NEW_MAX);
  const auto retired_shown = newest_first(retired, RECAP_RETIRED_MAX);

  std::vector<std::string> lines;
  lines.push_back("## Memory recap since " + base::cp_head(cutoff, 10));
  if (!fresh.empty()) {
    lines.push_back("### New (" + std::to_string(fresh.size()) + ")");
    for (const auto& [created, entry] : fresh_shown) lines.push_back(scoring::fmt_retrieval_entry(*entry, now));
    if (fresh.size() > RECAP_NEW_MAX) {
      lines.push_back("\u2026 and " + std::to_string(fresh.size() - RECAP_NEW_MAX) + " more (use search)");
    }
  }
  if (!retired.empty()) {
    lines.push_back("### Updated or retired (" + std::to_string(retired.size()) + ")");
    for (const auto& [valid_to, item] : retired_shown) {
      std::string line = "\u25b8 " + base::strip(field_text(*item.version, "text"));
      if (item.successor) {
        line += "\n  \u2192 now: " + base::strip(field_text(*item.successor, "text")) + " [m:" +
                field_text(*item.successor, "id") + "]";
      }
      lines.push_back(std::move(line));
    }
  }
  if (fresh.empty() && retired.empty()) lines.push_back("(no memory changes in this window)");

  Json reply = Json::object();
  reply["block"] = base::join(lines, "\n");
  reply["new"] = fresh.size();
  reply["retired"] = retired.size();
  return reply;
}

}  // namespace tamberlow::recall_ops
