// The story digest: the record's own reasoning, what broke or got fixed and
// which edits stand between the runs, the net result, and the last test run.
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ledger_store.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/view_text.h"

#include <algorithm>
#include <climits>

namespace tamberlow::event_journal {

namespace {

using views::member;

constexpr std::string_view kReasoningTitle = "## The record's own reasoning (all analysis turns):";
constexpr std::string_view kChainTitle = "## Causal chain (outcome transitions + responsible edits):";
constexpr std::size_t kReasoningShown = 6;
constexpr long long kStoryTransitions = 8;
constexpr std::size_t kSignatureChars = 120;
constexpr std::size_t kEditsBetweenShown = 3;
// Fixed limits for the net result; the caller's body_chars reaches only the reasoning section.
constexpr long long kNetBodyChars = 500;
constexpr long long kNetCap = 8;
constexpr std::size_t kTestCmdChars = 120;
constexpr std::size_t kStoryTailChars = 240;

// An edit with its step already widened, so sorting and the two searches in chain_section compare
// plain numbers instead of reading the record again.
struct Edit {
  __int128 step;
  const LedgerRecord* e;
};

bool is_edit(const internal::RecordFields& f) {
  return f.ev_is == internal::Presence::kText && (f.ev == "file_edit" || f.ev == "file_create");
}

// The last `chars` code points of `text` on one line, after a mark that
// says how much came before them.
std::string tail_marked(std::string_view text, std::size_t chars) {
  // Lengths are counted in code points. With a limit of 240, a text of 300 becomes "[cut: the last
  // 240 of 300 characters] … " and its tail, while one of exactly 240 is shown without a mark.
  const std::size_t length = base::cp_len(text);
  if (length <= chars) return one_line(text);
  return "[cut: the last " + std::to_string(chars) + " of " + std::to_string(length) + " characters] … " +
         one_line(base::cp_slice(text, -static_cast<long long>(chars), LLONG_MAX));
}

// Collects the non-empty results of "think" records in list order. The title is added only with
// the first such turn, so a record without any gives an empty text and story_digest leaves the
// section out.
std::string reasoning_section(const EventList& events, std::optional<long long> body_chars) {
  std::vector<std::string> lines;
  std::string scratch;
  for (const LedgerRecord* e : events) {
    const auto& tool = member(*e, "tool");
    if (!tool.is_string() || tool.str() != "think") continue;
    const std::string_view result = views::text_or_empty(member(*e, "result"), scratch);
    if (result.empty()) continue;
    if (lines.empty()) lines.emplace_back(kReasoningTitle);
    // The title is one of the lines, so the loop stops once six turns stand below it.
    if (lines.size() > kReasoningShown) break;
    // A turn's text on its one line, as every record is shown.
    lines.push_back("[step " + value_text(member(*e, "step")) + "] " +
                    one_line(views::cut_with_mark(result, body_chars)));
  }
  return base::join(lines, "\n");
}

// Lists each outcome transition with the edits that lie between its two runs. It first gathers the
// edits with integer steps, reading events[i] and fields[i] as two views of one record, so both
// lists must keep the same order and length. The result holds at least the title, even for an
// empty `trs`.
std::string chain_section(const internal::FieldedQueryResult& read, const std::vector<OutcomeTransition>& trs) {
  const EventList& events = read.result.events;
  std::vector<Edit> edits;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& step = member(*events[i], "step");
    // An edit the host refused changed nothing between the runs.
    if (is_edit(*read.fields[i]) && views::is_int(step) && read.fields[i]->ok != 0) {
      edits.push_back({views::step_key(step), events[i]});
    }
  }
  // The binary searches below need ascending steps; the stable sort keeps edits of the same step
  // in list order.
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.step < b.step; });

  std::vector<std::string> lines{std::string(kChainTitle)};
  std::string scratch;
  for (const OutcomeTransition& t : trs) {
    const auto& step = member(t, "step");
    const auto& since = member(t, "since_step");
    lines.push_back(std::string(views::ITEM) + "[step " + value_text(step) + "] " +
                    value_text(member(t, "from")) + "→" + value_text(member(t, "to")) + ": " +
                    one_line(views::text_or_empty(member(t, "cmd"), scratch), kSignatureChars));
    // Without two integer steps there is no interval to search, so the transition keeps only its
    // headline.
    if (!views::is_int(step) || !views::is_int(since)) continue;
    // The edits strictly between the two runs.
    const __int128 lo = views::step_key(since), hi = views::step_key(step);
    // Both ends are left out. With runs at steps 4 and 9 and edits at 4, 5, 7 and 9, `first` lands
    // on 5 and `last` on 9, which leaves 5 and 7.
    auto first = std::upper_bound(edits.begin(), edits.end(), lo, [](__int128 s, const Edit& e) { return s < e.step; });
    auto last = std::lower_bound(edits.begin(), edits.end(), hi, [](const Edit& e, __int128 s) { return e.step < s; });
    // Covers an empty interval and also a `since` that is not before `step`, where the two
    // iterators can cross; the loop below must not start then.
    if (first >= last) {
      lines.push_back("  ↳ no edit between the runs (previous run of this command was at [step " +
                      value_text(since) + "])");
      continue;
    }
    // Keeps the three edits nearest to the later run; with five in between, the first two are
    // dropped without a mark.
    if (last - first > static_cast<std::ptrdiff_t>(kEditsBetweenShown)) first = last - kEditsBetweenShown;
    std::vector<std::string> shown;
    for (auto it = first; it != last; ++it) {
      // An empty path is shown as "?", so the edit still appears with its step.
      std::string path(views::text_or_empty(member(*it->e, "path"), scratch));
      shown.push_back("[step " + value_text(member(*it->e, "step")) + "] " + (path.empty() ? "?" : one_line(path)));
    }
    lines.push_back("  ↳ edit(s) between the two runs: " + base::join(shown, ", "));
  }
  return base::join(lines, "\n");
}

// Reports the "test_run" record that stands last in the list, whatever its step number, and gives
// an empty text when there is none.
std::string verification_section(const internal::FieldedQueryResult& read) {
  const EventList& events = read.result.events;
  const LedgerRecord* last = nullptr;
  // The index is lowered inside the condition, so the body sees size - 1 down to 0 and an empty
  // list never enters the loop, with no unsigned wrap on the way.
  for (std::size_t i = events.size(); i-- > 0;) {
    const internal::RecordFields& f = *read.fields[i];
    if (f.ev_is == internal::Presence::kText && f.ev == "test_run") {
      last = events[i];
      break;
    }
  }
  if (last == nullptr) return {};
  const std::string output = base::strip(views::first_text(*last, {"result", "obs"}));
  const views::RecordedText cmd = views::first_recorded(*last, {"cmd"});
  // An "ok" value that is not truthy reads as "exit non-zero".
  std::string line = "## Final verification: [step " + value_text(member(*last, "step")) + "] " +
                     views::line_body(cmd, kTestCmdChars) + " → " +
                     (truthy(member(*last, "ok")) ? "exit ok" : "exit non-zero");
  if (!output.empty()) line += " — output tail: " + tail_marked(output, kStoryTailChars);
  return line;
}

}  // namespace

// Joins up to four sections with a blank line between them, in a fixed order: reasoning, causal
// chain, net result, last test run. The reasoning, the edits and the last run come from one read
// of the record, while flips and durable_changes are given the directory and supply their own
// parts. Empty sections are skipped, so no doubled blank lines appear.
std::string story_digest(std::string_view mem_dir, std::optional<long long> body_chars) {
  const internal::FieldedQueryResult read = internal::whole_record(mem_dir);

  std::vector<std::string> parts;
  if (std::string s = reasoning_section(read.result.events, body_chars); !s.empty()) parts.push_back(std::move(s));
  const std::vector<OutcomeTransition> trs = flips(mem_dir, nullptr, kStoryTransitions).transitions;
  // The check on `trs` is needed because chain_section would otherwise return a title with nothing
  // below it.
  if (!trs.empty()) parts.push_back(chain_section(read, trs));
  if (std::string net = durable_changes(mem_dir, kNetBodyChars, kNetCap); !net.empty()) parts.push_back(std::move(net));
  if (std::string v = verification_section(read); !v.empty()) parts.push_back(std::move(v));
  return base::join(parts, "\n\n");
}

}  // namespace tamberlow::event_journal
