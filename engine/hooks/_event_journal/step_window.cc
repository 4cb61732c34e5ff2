// The trajectory window: the exact turns around some steps, in step order.
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/view_text.h"

#include <algorithm>
#include <utility>

namespace tamberlow::event_journal {

namespace {

using views::member;

constexpr std::string_view kWindowTitle = "## Trajectory window (exact turns, in order, around the relevant steps)";
// Every recorded event, scaffold and reverted edits included.
constexpr long long kWindowEventsRead = 1000000;
// Characters of a failed turn's output shown, and of its head that, found in
// the body, means the output is shown already.
constexpr std::size_t kFailedOutputChars = 400;
constexpr std::size_t kOutputHeadChars = 80;

using Range = std::pair<__int128, __int128>;

// The wanted steps as sorted, disjoint ranges; anchors that are not integers
// are skipped. Wide arithmetic: anchor ± radius never wraps.
std::vector<Range> wanted_ranges(const base::Json& anchors, long long radius) {
  std::vector<Range> ranges;
  if (radius < 0) return ranges;
  for (const base::Json& a : anchors) {
    if (!views::is_int(a)) continue;
    const __int128 at = views::step_key(a);
    ranges.emplace_back(at - radius, at + radius);
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<Range> merged;
  for (const Range& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

bool wanted(const std::vector<Range>& ranges, __int128 step) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), step,
                             [](__int128 s, const Range& r) { return s < r.first; });
  return it != ranges.begin() && step <= std::prev(it)->second;
}

}  // namespace

LedgerQueryResult step_window(std::string_view mem_dir, const base::Json& anchors, long long radius,
                              std::optional<long long> cap) {
  LedgerQueryResult out;
  if (!anchors.is_array() || anchors.empty()) return out;
  LedgerQuery q;
  q.limit = kWindowEventsRead;
  q.drop_scaffold = false;
  LedgerQueryResult read = query(mem_dir, q);
  out.coverage = read.coverage;
  out.owner = read.owner;
  const std::vector<Range> ranges = wanted_ranges(anchors, radius);
  for (const LedgerRecord* e : read.events) {
    const auto& step = member(*e, "step");
    if (views::is_int(step) && wanted(ranges, views::step_key(step))) out.events.push_back(e);
  }
  std::stable_sort(out.events.begin(), out.events.end(), [](const LedgerRecord* a, const LedgerRecord* b) {
    return views::step_key(member(*a, "step")) < views::step_key(member(*b, "step"));
  });
  if (cap) out.events.resize(views::first_count(out.events.size(), *cap));
  return out;
}

std::string render_step_window(const EventList& events, std::optional<long long> body_chars) {
  if (events.empty()) return {};
  std::vector<std::string> lines{std::string(kWindowTitle)};
  std::string scratch;
  for (const LedgerRecord* e : events) {
    const auto& step = member(*e, "step");
    const auto& ok = member(*e, "ok");
    const std::string head = step.is_null() ? "[event]" : "[step " + value_text(step) + "]";
    // The head on one line, whatever the command holds; the body a block
    // under its arrow; every cut marked.
    lines.push_back(one_line(head + " " + value_text(member(*e, "ev")) + ": ") + shown_action(*e) +
                    std::string(views::outcome_mark(ok, " [ok]", " [FAILED]")));
    const views::RecordedText body = views::first_recorded(*e, {"new", "result", "old"});
    if (!body.text.empty()) lines.push_back(std::string(views::BODY) + views::block_body(body, body_chars));
    const std::string_view obs = views::text_or_empty(member(*e, "obs"), scratch);
    if (ok.is_boolean() && !ok.get<bool>() && !obs.empty()) {
      const bool shown_already =
          !body.text.empty() && body.text.find(base::cp_head(obs, kOutputHeadChars)) != std::string::npos;
      if (!shown_already) {
        lines.push_back(std::string(views::FAILED_OUTPUT) + one_line(obs, kFailedOutputChars));
      }
    }
  }
  return base::join(lines, "\n");
}

}  // namespace tamberlow::event_journal
