// Recap: what changed in memory since a point in time, for an agent that
// returns to a project: the entries created since then that still hold, and
// the versions retired since then, each with the one that replaced it.
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/_recall_ops/recall_ops.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <algorithm>
#include <limits>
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
  entry_vault::Record version;
  entry_vault::Record successor;  // null when none in its directory
};

}  // namespace

Json recap(Engine& engine, const Json& ws, const std::string& root, const RecapOptions& opts) {
  const base::DateTime now = scoring::_now_dt();
  const std::string cutoff = recap_cutoff(opts.since, now);
  const std::string reader = engine._reader_ref(root, ws, opts.agent);

  std::vector<std::pair<std::string, entry_vault::Record>> fresh;  // (created_at, entry)
  std::vector<std::pair<std::string, Retired>> retired;           // (valid_to, item)
  for (const entry_vault::Source& src : entry_vault::resolve_sources(root, reader)) {
    const entry_vault::Records records = entry_vault::load_entries(entry_vault::jsonl_path(src.dir));
    // Superseded id -> the last record of this log that names it.
    std::unordered_map<std::string, entry_vault::Record> successor;
    for (const entry_vault::Record& r : records) {
      const std::string sup = field_text(*r, "supersedes");
      if (!sup.empty()) successor.insert_or_assign(sup, r);
    }
    for (const entry_vault::Record& r : records) {
      std::string valid_to = field_text(*r, "valid_to");
      if (valid_to.empty()) {
        std::string created = field_text(*r, "created_at");
        if (created >= cutoff) fresh.emplace_back(std::move(created), r);
      } else if (valid_to >= cutoff) {
        auto it = successor.find(field_text(*r, "id"));
        retired.emplace_back(std::move(valid_to), Retired{r, it == successor.end() ? nullptr : it->second});
      }
    }
  }
  auto newest_first = [](const auto& a, const auto& b) { return a.first > b.first; };
  std::stable_sort(fresh.begin(), fresh.end(), newest_first);
  std::stable_sort(retired.begin(), retired.end(), newest_first);

  std::vector<std::string> lines;
  lines.push_back("## Memory recap since " + base::cp_head(cutoff, 10));
  if (!fresh.empty()) {
    lines.push_back("### New (" + std::to_string(fresh.size()) + ")");
    for (std::size_t i = 0; i < fresh.size() && i < RECAP_NEW_MAX; ++i) {
      lines.push_back(scoring::fmt_retrieval_entry(*fresh[i].second, now));
    }
    if (fresh.size() > RECAP_NEW_MAX) {
      lines.push_back("\u2026 and " + std::to_string(fresh.size() - RECAP_NEW_MAX) + " more (use search)");
    }
  }
  if (!retired.empty()) {
    lines.push_back("### Updated or retired (" + std::to_string(retired.size()) + ")");
    for (std::size_t i = 0; i < retired.size() && i < RECAP_RETIRED_MAX; ++i) {
      const Retired& item = retired[i].second;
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
