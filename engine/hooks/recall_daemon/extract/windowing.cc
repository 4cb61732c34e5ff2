/*
 * Prepares text for the extractor's prompt: it puts a goal on one line, spells out dates in
 * English, splits a transcript into bounded windows and collects the normalised text of its lines.
 * add_heads relies on the order in which cut_windows returns the windows, because it carries the
 * task line and the latest step number forward from one to the next. Cutting works on UTF-32, so
 * an index is a code point and no character's bytes are split; the pieces then go back to
 * std::string.
 */
#include "engine/hooks/recall_daemon/extract/windowing.h"

#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/hooks/recall_daemon/common/config.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace tamberlow::recall_daemon {
namespace {

constexpr std::size_t kGoalChars = 900;
constexpr std::string_view kGoalPrefix = "[task] The agent in this session is working on: ";
constexpr std::string_view kTask = "[task]";

constexpr std::array<std::string_view, 7> kWeekdays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                    "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths{"January", "February", "March",     "April",   "May",      "June",
                                                   "July",    "August",   "September", "October", "November", "December"};

struct Civil {
  base::CivilDate date;
  unsigned weekday;  // 0 = Monday
};

// The wall-clock day of a time in its own zone, with its weekday.
Civil civil_day(const base::DateTime& t) {
  const base::CivilDate d = base::local_date(t);
  // 1970-01-01 was a Thursday (index 3).
  std::int64_t wd = (base::days_from_civil(d.year, d.month, d.day) + 3) % 7;
  // The remainder takes the sign of the dividend, so days before 1970 can fall below zero:
  // 1969-12-27 is day -5, (-5 + 3) % 7 is -2, and adding 7 gives 5, Saturday.
  if (wd < 0) wd += 7;
  return {d, static_cast<unsigned>(wd)};
}

// The month must be 1 to 12, since it indexes kMonths unchecked.
std::string month_day_year(const Civil& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " %02d, %04d", c.date.day, c.date.year);
  return std::string(kMonths[static_cast<std::size_t>(c.date.month - 1)]) + buf;
}

bool starts_task(std::string_view s) { return base::starts_with(s, kTask); }

}  // namespace

std::string goal_line(std::string_view goal) {
  // White space is collapsed before the cut, so the limit counts the single blanks and no line
  // feed is left inside the goal. The prefix and the closing line feed come on top of the 900.
  std::string norm = base::cp_head(base::join(base::split_ws(goal), " "), kGoalChars);
  if (norm.empty()) return "";
  return std::string(kGoalPrefix) + norm + "\n";
}

std::string with_goal_line(const std::string& transcript, std::string_view goal) {
  if (transcript.empty()) return transcript;
  std::string line = goal_line(goal);
  if (line.empty() || starts_task(base::lstrip(transcript))) return transcript;
  return line + transcript;
}

std::string long_date(const base::DateTime& when) {
  Civil c = civil_day(when);
  return std::string(kWeekdays[c.weekday]) + ", " + month_day_year(c);
}

std::string short_date(const base::DateTime& when) { return month_day_year(civil_day(when)); }

std::string extraction_header(const base::DateTime& day) {
  return "The conversation below took place on " + long_date(day) +
         ". Write every time reference as an ABSOLUTE date computed from that day (\"on " + short_date(day) +
         "\" for something that happened that day, \"on May 14\" for \"last Sunday\")"
         " \u2014 never keep relative words like yesterday/last week/next month.\n\n";
}

std::vector<std::string> cut_windows(std::string_view transcript) {
  const std::u32string text = base::to_u32(transcript);
  const std::size_t n = text.size();
  const std::size_t width = static_cast<std::size_t>(EXTRACT_WINDOW_CHARS);
  const std::size_t floor_off = static_cast<std::size_t>(EXTRACT_CUTBACK_FRACTION * EXTRACT_WINDOW_CHARS);
  std::vector<std::u32string_view> cuts;
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t end = std::min(pos + width, n);
    if (end < n) {
      // Searching backwards finds the last line feed in range. With a width of 3500 the floor is
      // 2975, so p stops at pos + 2976 and the earliest line feed taken is at pos + 2975; the
      // floor also keeps the window from being empty, so pos moves on.
      for (std::size_t p = end; p > pos + floor_off; --p) {
        if (text[p - 1] == U'\n') {
          end = p - 1;
          break;
        }
      }
    }
    cuts.push_back(std::u32string_view(text).substr(pos, end - pos));
    pos = end;
  }
  // The oldest windows are dropped: 20 cuts with a maximum of 18 start at index 2. The comparison
  // guards the unsigned subtraction against wrapping.
  std::size_t first = cuts.size() > static_cast<std::size_t>(EXTRACT_MAX_WINDOWS)
                          ? cuts.size() - static_cast<std::size_t>(EXTRACT_MAX_WINDOWS)
                          : 0;
  std::vector<std::string> out;
  out.reserve(cuts.size() - first);
  for (std::size_t i = first; i < cuts.size(); ++i) out.push_back(base::from_u32(cuts[i]));
  return out;
}

std::vector<std::string> add_heads(std::vector<std::string> windows) {
  if (windows.size() < 2) return windows;
  static const base::Regex kStep(R"(\[step (\d+))");
  const std::string& first = windows[0];
  std::string first_line = first.substr(0, first.find('\n'));
  std::string anchor = starts_task(first_line) ? first_line + "\n" : "";
  std::optional<std::string> last_step;
  for (std::size_t i = 1; i < windows.size(); ++i) {
    // The previous window already has its head, but that stands before the window's own steps, so
    // the last match is still the latest one. The number is kept as text, so "07" keeps its zero.
    auto found = kStep.find_all(windows[i - 1]);
    if (!found.empty()) last_step = found.back().str(1);
    std::string& w = windows[i];
    std::string head;
    if (!anchor.empty() && !starts_task(w)) head += anchor;
    if (last_step && !base::starts_with(base::lstrip(w), "[step")) head += "[step " + *last_step + " cont.] ";
    w = head + w;
  }
  return windows;
}

std::set<std::string> transcript_line_keys(std::string_view transcript) {
  std::set<std::string> keys;
  for (const std::string& line : base::split_lines(transcript)) {
    if (base::strip(line).empty()) continue;
    std::size_t colon = line.find(':');
    keys.insert(scoring::_norm_text(colon == std::string::npos ? std::string_view(line)
                                                               : std::string_view(line).substr(colon + 1)));
  }
  // A non-blank line can still give an empty key, as when nothing follows its colon.
  keys.erase("");
  return keys;
}

}  // namespace tamberlow::recall_daemon
