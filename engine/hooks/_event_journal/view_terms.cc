// Question parsing shared by the views: the term set of a text and the step
// numbers a question names.
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/view_text.h"

#include <unicode/uchar.h>

namespace tamberlow::event_journal {

namespace {

// "step 12", "steps 3, 4 and 7", "STEP 5 & 6": a list ends before a
// separator that no number follows.
const base::Regex& step_list_re() {
  static const base::Regex re(R"(\bsteps?\s+((?:\d+\s*(?:,|and|&)\s*)*\d+))", base::kIgnoreCase);
  return re;
}

// Appends the value of every digit run of `list`.
void append_digit_runs(std::string_view list, std::vector<long long>& out) {
  static const base::Regex digit_run(R"(\d+)");
  for (const base::Match& m : digit_run.find_all(list)) {
    out.push_back(step_number(list.substr(m.start(), m.end() - m.start())));
  }
}

}  // namespace

std::set<std::string> _terms(std::string_view s) {
  std::set<std::string> out;
  const std::string lowered = base::lower(s);
  views::for_each_term(lowered, [&](std::string_view t) { out.emplace(t); });
  return out;
}

long long step_number(std::string_view digits) {
  long long value = 0;
  for (const char32_t cp : base::to_u32(digits)) {
    const int digit = u_charDigitValue(static_cast<UChar32>(cp));
    if (digit < 0) continue;
    if (value > (STEP_PAST_RANGE - digit) / 10) return STEP_PAST_RANGE;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<long long> step_nums(std::string_view text) {
  std::vector<long long> out;
  for (const base::Match& m : step_list_re().find_all(text)) {
    append_digit_runs(text.substr(m.start(1), m.end(1) - m.start(1)), out);
  }
  return out;
}

}  // namespace tamberlow::event_journal
