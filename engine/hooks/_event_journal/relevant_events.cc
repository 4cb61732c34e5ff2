// Relevant events: the events of the steps a question names, then the events
// that share its rarest terms.
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ledger_store.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/_event_journal/view_text.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace tamberlow::event_journal {

namespace {

using views::member;

constexpr std::string_view kRelevantTitle = "## Relevant recorded activity (exact — the actual captured events)";
// The latest durable events read.
constexpr long long kRelevantEventsRead = 4000;
// Characters of a command shown, and of the parts of the repeat signature.
constexpr std::size_t kCmdChars = 400;
constexpr std::size_t kSigTargetChars = 80;
constexpr std::size_t kSigTextChars = 60;
// A file event whose outcome the record does not hold.
constexpr std::string_view kOutcomeUnknown = " [outcome unknown]";

struct Scored {
  double score;
  std::string_view at;
  const LedgerRecord* e;
};

// The steps named and the step after each; a number past the range, or its
// successor past it, names nothing.
std::unordered_set<long long> wanted_steps(std::string_view q) {
  std::unordered_set<long long> want;
  for (long long s : step_nums(q)) {
    if (s == STEP_PAST_RANGE) continue;
    want.insert(s);
    if (s + 1 != STEP_PAST_RANGE) want.insert(s + 1);
  }
  return want;
}

// The step of an event when it is an integer a question can name.
std::optional<long long> nameable_step(const LedgerRecord& e) {
  const auto& step = member(e, "step");
  if (!step.is_number_integer()) return std::nullopt;
  const __int128 s = views::step_key(step);
  if (s < LLONG_MIN || s >= STEP_PAST_RANGE) return std::nullopt;
  return static_cast<long long>(s);
}

}  // namespace

LedgerQueryResult relevant_events(std::string_view mem_dir, std::string_view q, long long k) {
  LedgerQuery lq;
  lq.limit = kRelevantEventsRead;
  const internal::FieldedQueryResult fielded = internal::query_with_fields(mem_dir, lq);
  const LedgerQueryResult& read = fielded.result;
  LedgerQueryResult out;
  out.coverage = read.coverage;
  out.owner = read.owner;

  // The question's terms, numbered in order of first appearance (the order
  // their weights are added in).
  std::unordered_map<std::string, std::size_t, views::TextHash, std::equal_to<>> term_id;
  {
    const std::string lowered = base::lower(q);
    views::for_each_term(lowered, [&](std::string_view t) { term_id.try_emplace(std::string(t), term_id.size()); });
  }
  if (term_id.empty() || read.events.empty()) return out;
  const EventList& events = read.events;

  const std::unordered_set<long long> want = wanted_steps(q);
  std::unordered_set<long long> pinned_steps;
  if (!want.empty()) {
    for (const LedgerRecord* e : events) {
      const std::optional<long long> s = nameable_step(*e);
      if (s && want.count(*s) && pinned_steps.insert(*s).second) out.events.push_back(e);
    }
    std::stable_sort(out.events.begin(), out.events.end(), [](const LedgerRecord* a, const LedgerRecord* b) {
      return *nameable_step(*a) < *nameable_step(*b);
    });
  }

  // The question terms each event holds, and in how many events each occurs.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> df(term_id.size(), 0), last_event(term_id.size(), kNone);
  std::vector<std::uint32_t> hits;
  std::vector<std::size_t> hit_start(events.size() + 1, 0);
  // Lengths of the question's terms: most runs of an event are ruled out
  // before any hashing.
  std::vector<bool> term_length(256, false);
  for (const auto& [t, id] : term_id) term_length[std::min<std::size_t>(t.size(), 255)] = true;
  for (std::size_t i = 0; i < events.size(); ++i) {
    hit_start[i] = hits.size();
    const std::string text = views::event_text(*events[i], fielded.fields[i]);
    views::for_each_term(text, [&](std::string_view t) {
      if (!term_length[std::min<std::size_t>(t.size(), 255)]) return;
      auto it = term_id.find(t);
      if (it == term_id.end() || last_event[it->second] == i) return;
      last_event[it->second] = i;
      ++df[it->second];
      hits.push_back(static_cast<std::uint32_t>(it->second));
    });
  }
  hit_start[events.size()] = hits.size();

  const double n = static_cast<double>(events.size());
  std::vector<double> weight(df.size(), 0.0);
  for (std::size_t t = 0; t < df.size(); ++t) {
    if (df[t] > 0) weight[t] = std::log(1.0 + n / static_cast<double>(df[t]));
  }
  std::vector<Scored> scored;
  std::vector<std::uint32_t> shared;
  std::string scratch;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (hit_start[i] == hit_start[i + 1]) continue;
    const std::optional<long long> s = nameable_step(*events[i]);
    if (s && pinned_steps.count(*s)) continue;
    shared.assign(hits.begin() + static_cast<std::ptrdiff_t>(hit_start[i]),
                  hits.begin() + static_cast<std::ptrdiff_t>(hit_start[i + 1]));
    std::sort(shared.begin(), shared.end());
    double score = 0.0;
    for (std::uint32_t t : shared) score += weight[t];
    const auto& at = member(*events[i], "at");
    scored.push_back({score, at.is_string() ? at.str() : std::string_view(),
                      events[i]});
  }
  // The time text of an `at` that is not a text: its printed form.
  std::vector<std::string> printed_at;
  printed_at.reserve(scored.size());
  for (Scored& s : scored) {
    const auto& at = member(*s.e, "at");
    if (!at.is_string() && truthy(at)) s.at = printed_at.emplace_back(value_text(at));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return std::tie(a.score, a.at) > std::tie(b.score, b.at);
  });
  const std::size_t keep = views::first_count(scored.size(), k);
  for (std::size_t i = 0; i < keep; ++i) out.events.push_back(scored[i].e);
  return out;
}

std::string render_events_block(const EventList& events) {
  if (events.empty()) return {};
  std::vector<std::string> lines{std::string(kRelevantTitle)};
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::string scratch;
  for (const LedgerRecord* e : events) {
    const std::string cmd(views::text_or_empty(member(*e, "cmd"), scratch));
    const std::string path(views::text_or_empty(member(*e, "path"), scratch));
    // A file event the host refused changed nothing: shown, it would read
    // as a change made. It is left out, as a replay of the file leaves it.
    if (cmd.empty() && !path.empty() && host_refused(*e)) continue;
    const auto& ev = member(*e, "ev");
    std::string text(views::text_or_empty(member(*e, "new"), scratch));
    const bool has_new = !text.empty();
    if (!has_new) text = views::text_or_empty(member(*e, "result"), scratch);
    // The kind by its JSON form, so an absent kind and the text "None" differ.
    if (!seen.emplace(ev.to_json().dump(), base::cp_head(cmd.empty() ? path : cmd, kSigTargetChars),
                      base::cp_head(text, kSigTextChars))
             .second) {
      continue;
    }

    const std::string_view kind = ev.is_null() ? (e->contains("ev") ? "None" : "event") : std::string_view();
    const std::string kind_text = kind.empty() ? value_text(ev) : std::string(kind);
    std::string body;
    if (!cmd.empty()) {
      body = "`" + base::cp_head(cmd, kCmdChars) + "`" + captured_cut_mark(cmd, kCmdChars, cmd_chars(kind_text)) +
             std::string(views::outcome_mark(member(*e, "ok"), " [ok]", " [failed]"));
    } else if (!path.empty()) {
      body = recorded_path(path);
      // Whether it happened is not recorded yet (or not as yes or no).
      if (!member(*e, "ok").is_boolean()) body += kOutcomeUnknown;
      const std::string_view raw_new = views::text_or_empty(member(*e, "new"), scratch);
      const std::string new_text = base::strip(raw_new);
      if (!new_text.empty()) {
        body += std::string(views::ARROW) + base::cp_head(new_text, kEvRenderChars) +
                captured_cut_mark(new_text, kEvRenderChars, EDIT_TEXT_CHARS, raw_new);
      }
    } else {
      body = views::text_or_empty(member(*e, "tool"), scratch);
    }
    const std::string_view result = views::text_or_empty(member(*e, "result"), scratch);
    if (!result.empty() && !has_new) body += std::string(views::ARROW) + cut_marked(result, kEvRenderChars);
    const auto& step = member(*e, "step");
    const std::string tag = step.is_null() ? "" : "[step " + value_text(step) + "] ";
    // One line per record, whatever its texts hold.
    lines.push_back(one_line(std::string(views::ITEM) + tag + "[" + views::shown_time(member(*e, "at")) + "] " +
                             kind_text + ": " + body));
  }
  if (lines.size() == 1) return {};  // every event was one the host refused
  return base::join(lines, "\n");
}

}  // namespace tamberlow::event_journal
