// The attempt tree: the record's edits cut into branches, each with what it
// changed and its fate.
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ledger_store.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/view_text.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>

namespace tamberlow::event_journal {

namespace {

using views::member;

constexpr std::string_view kTreeTitle = "## Attempt tree (each branch: what was tried, and its fate):";
// The latest transitions a fate is read from.
constexpr long long kTreeTransitions = 50;
// Largest step gap inside one branch.
constexpr __int128 kBranchGap = 6;
// Branches are in step order, so this cap keeps the earliest ones.
constexpr std::size_t kBranchesShown = 14;

// path and e point into the record that was read, so an edit must not outlive it. The wide step is
// for sorting and measuring gaps, step_value for printing.
struct TriedEdit {
  __int128 step;
  FieldValue step_value;
  std::string_view path;
  const LedgerRecord* e;
};

struct TreeFlip {
  __int128 step;
  bool passed;
  const base::Json* step_value;
};

}  // namespace

// Collects the edits that were not refused, sorts them by step, cuts them into branches and reads
// each fate from the first test transition at or after the branch's last edit.
std::string attempts_digest(std::string_view mem_dir, std::optional<long long> body_chars) {
  const internal::FieldedQueryResult read = internal::whole_record(mem_dir);
  const EventList& events = read.result.events;

  std::vector<TriedEdit> edits;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const internal::RecordFields& f = *read.fields[i];
    const auto& step = member(*events[i], "step");
    if (!views::is_int(step) || f.ev_is != internal::Presence::kText || f.path.empty()) continue;
    if (f.ev != "file_edit" && f.ev != "file_create") continue;
    // A call the host refused tried nothing on the file.
    if (f.ok == 0) continue;
    edits.push_back({views::step_key(step), step, f.path, events[i]});
  }
  // Past this point there is at least one edit, which the size() - 1 that closes the last branch
  // depends on.
  if (edits.empty()) return {};
  std::stable_sort(edits.begin(), edits.end(), [](const TriedEdit& a, const TriedEdit& b) { return a.step < b.step; });

  // The transitions are kept alive here: the fates point into them.
  const std::vector<OutcomeTransition> trs = flips(mem_dir, nullptr, kTreeTransitions).transitions;
  std::vector<TreeFlip> flip_at;
  for (const OutcomeTransition& t : trs) {
    const auto& step = member(t, "step");
    if (!views::is_int(step)) continue;
    const auto& to = member(t, "to");
    // Only the exact text "pass" counts as passed; another value, or one that is not text, counts
    // as a failure.
    flip_at.push_back({views::step_key(step), to.is_string() && to.get_ref<const std::string&>() == "pass", &step});
  }
  // False sorts before true, so when one step holds both a failure and a pass, the search below
  // finds the failure first.
  std::stable_sort(flip_at.begin(), flip_at.end(), [](const TreeFlip& a, const TreeFlip& b) {
    return std::tie(a.step, a.passed) < std::tie(b.step, b.passed);
  });

  // Branches as [first, last] index ranges of `edits`.
  std::vector<std::pair<std::size_t, std::size_t>> branches;
  std::size_t start = 0;
  // A branch ends when the file changes or the gap exceeds kBranchGap. Edits of one file at steps
  // 3, 8 and 15 give gaps of 5 and 7, so the ranges are [0, 1] and [2, 2]. An edit of another file
  // in between also cuts the branch.
  for (std::size_t i = 1; i < edits.size(); ++i) {
    if (edits[i].path == edits[i - 1].path && edits[i].step - edits[i - 1].step <= kBranchGap) continue;
    branches.emplace_back(start, i - 1);
    start = i;
  }
  branches.emplace_back(start, edits.size() - 1);

  std::unordered_map<std::string_view, __int128> last_per_file;
  // The edits are sorted, so the last write for a path leaves its highest step.
  for (const TriedEdit& e : edits) last_per_file[e.path] = e.step;

  std::vector<std::string> out{std::string(kTreeTitle)};
  for (std::size_t bi = 0; bi < branches.size() && bi < kBranchesShown; ++bi) {
    const TriedEdit& first = edits[branches[bi].first];
    const TriedEdit& last = edits[branches[bi].second];
    std::string fate = "open";
    bool verified = false;
    // The match is by step alone; neither the test nor the file of the transition is compared with
    // the branch. With no transition that late, the fate stays "open".
    auto hit = std::find_if(flip_at.begin(), flip_at.end(), [&](const TreeFlip& f) { return f.step >= last.step; });
    if (hit != flip_at.end()) {
      verified = hit->passed;
      fate = (hit->passed ? "VERIFIED (test flipped to pass at step " : "FAILED (test still failing at step ") +
             value_text(*hit->step_value) + ")";
    }
    const __int128 file_last = last_per_file[last.path];
    // Only a verified branch can be called surviving. An open or failed one that is last on its
    // file gets no suffix, while an earlier one is marked superseded even if it was verified.
    if (file_last == last.step && verified) {
      fate += " — SURVIVING branch (last standing change)";
    } else if (file_last > last.step) {
      fate += " — superseded by a later branch on the same file";
    }
    out.push_back(std::string(views::ITEM) + "steps " + value_text(first.step_value) + "-" +
                  value_text(last.step_value) + " " + one_line(last.path) + " -> " + fate);
    // The change comes from the branch's last edit only; without a "new" text the line is left
    // out.
    const views::RecordedText change = views::first_recorded(*last.e, {"new"});
    if (!change.text.empty()) out.push_back("    change: " + views::line_body(change, body_chars));
  }
  return base::join(out, "\n");
}

}  // namespace tamberlow::event_journal
