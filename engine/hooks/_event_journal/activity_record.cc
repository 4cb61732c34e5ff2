// The activity record: one line per event as the record holds it, and a
// line for each text an edit removed and added. No text spreads over lines
// (line breaks show as "⏎"), and a text shown cut, by the view or by the
// ledger, is marked as cut. An event the host refused (a refused Write or
// Edit as a failed command) is marked FAILED.
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/_event_journal/view_text.h"

namespace tamberlow::event_journal {

namespace {

using views::member;

constexpr std::string_view kActivityTitle = "## Activity record (exact, parsed from tool calls)";
// Characters of an edit's removed and added texts shown.
constexpr std::size_t kEditChars = 160;

std::string stamp(const LedgerRecord& e) {
  const std::string time = views::shown_time(member(e, "at"));
  const auto& step = member(e, "step");
  if (step.is_null()) return time;
  return "step " + value_text(step) + " · " + time;
}

void add_edit(std::vector<std::string>& lines, const LedgerRecord& e, std::string_view verb, std::string_view head,
              std::string_view mark) {
  std::string scratch;
  std::string line = std::string(head) + std::string(verb) + " ";
  const std::string_view path = views::text_or_empty(member(e, "path"), scratch);
  line += path.empty() ? std::string("?") : recorded_path(path);
  const std::string_view symbol = views::text_or_empty(member(e, "symbol"), scratch);
  if (!symbol.empty()) line += " :: " + std::string(symbol) + "()";
  line += mark;
  lines.push_back(one_line(line));
  // Each text on its own line, cut with a mark.
  const auto shown = [](std::string_view text) { return one_line(recorded_text(text, EDIT_TEXT_CHARS, kEditChars)); };
  const std::string_view old_text = views::text_or_empty(member(e, "old"), scratch);
  if (!old_text.empty()) lines.push_back("    - removed: " + shown(old_text));
  const std::string_view new_text = views::text_or_empty(member(e, "new"), scratch);
  if (!new_text.empty()) lines.push_back("    + added:   " + shown(new_text));
}

}  // namespace

std::string render_block(const EventList& events, const LedgerCoverage& coverage) {
  if (events.empty()) {
    const base::Json cov = coverage.to_json();
    return "(no matching events in captured activity " + value_text(views::member(cov, "observed_from")) +
           " → " + value_text(views::member(cov, "observed_to")) + " — " + std::to_string(coverage.n) +
           " events observed; capture may have gaps, so this is 'not seen', not 'never happened')";
  }
  std::vector<std::string> lines{std::string(kActivityTitle)};
  std::string scratch;
  for (const LedgerRecord* e : events) {
    const std::string head = std::string(views::ITEM) + "[" + stamp(*e) + "] ";
    const std::string_view mark = failed_mark(*e);
    const auto& ev = member(*e, "ev");
    const std::string_view kind = ev.is_string() ? std::string_view(ev.str()) : "";
    if (kind == "file_edit" || kind == "file_create") {
      add_edit(lines, *e, kind == "file_edit" ? "edited" : "created", head, mark);
    } else if (kind == "command" || kind == "test_run") {
      lines.push_back(one_line(head + "$ " + recorded_cmd(views::text_or_empty(member(*e, "cmd"), scratch), kind) +
                               std::string(mark)));
    } else {
      const std::string_view path = views::text_or_empty(member(*e, "path"), scratch);
      const std::string target =
          path.empty() ? recorded_cmd(views::text_or_empty(member(*e, "cmd"), scratch), kind) : recorded_path(path);
      lines.push_back(one_line(head + value_text(ev) + " " + target + std::string(mark)));
    }
  }
  return base::join(lines, "\n");
}

}  // namespace tamberlow::event_journal
