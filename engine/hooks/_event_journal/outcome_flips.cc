// Outcome flips: when a run of the same test or command went from pass to
// fail or back.
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/run_signature.h"
#include "engine/hooks/_event_journal/view_text.h"

#include <unordered_map>

namespace tamberlow::event_journal {

const base::Regex _NEVER_RAN_RE(
    R"((no tests ran|not found in any of \[|collected 0 items[^\n]*error|error: unrecognized arguments|usage: pytest|ERROR: file or directory not found|errors? during collection))",
    base::kIgnoreCase);

namespace {

using views::member;

constexpr std::string_view kTitle = "## Outcome transitions (exact — when things broke or got fixed)";
// Durable runs read: in effect the whole record.
constexpr long long kRunsRead = 1000000;

// The last counted run of one signature.
struct LastRun {
  base::Json ok;
  const base::Json* at;
  const base::Json* step;
};

bool is_run(const base::Json& ev) {
  if (!ev.is_string()) return false;
  const std::string& kind = ev.get_ref<const std::string&>();
  return kind == "test_run" || kind == "command";
}

// A failed run whose output shows that no test ran.
bool never_ran(const LedgerEvent& e) {
  std::string scratch;
  std::string_view out = views::text_or_empty(member(e, "result"), scratch);
  if (out.empty()) out = views::text_or_empty(member(e, "obs"), scratch);
  if (out.empty()) return false;
  return _NEVER_RAN_RE.contains(base::cp_head(out, NEVER_RAN_SCAN_CHARS));
}

std::string_view outcome_word(const base::Json& ok) { return base::truthy(ok) ? "pass" : "fail"; }

}  // namespace

std::vector<OutcomeTransition> flips_over_events(const EventList& events) {
  std::vector<OutcomeTransition> out;
  std::unordered_map<std::string, LastRun> series;
  std::string scratch;
  for (const LedgerEvent* e : events) {
    if (!is_run(member(*e, "ev"))) continue;
    const base::Json& ok = member(*e, "ok");
    if (ok.is_null()) continue;
    const std::string_view cmd = views::text_or_empty(member(*e, "cmd"), scratch);
    if (cmd.empty() || _oneoff_stdin(cmd)) continue;
    if (ok.is_boolean() && !ok.get<bool>() && never_ran(*e)) continue;
    std::string sig = norm_run_sig(cmd);
    const LastRun now{ok, &member(*e, "at"), &member(*e, "step")};
    auto [it, fresh] = series.try_emplace(std::move(sig), now);
    if (fresh) continue;
    LastRun& prev = it->second;
    if (prev.ok != ok) {
      OutcomeTransition t = base::Json::object();
      t["at"] = *now.at;
      t["cmd"] = it->first;
      t["from"] = outcome_word(prev.ok);
      t["to"] = outcome_word(ok);
      t["since"] = *prev.at;
      t["step"] = *now.step;
      t["since_step"] = *prev.step;
      out.push_back(std::move(t));
    }
    prev = now;
  }
  return out;
}

FlipsResult flips(std::string_view mem_dir, const base::Json& file, long long limit) {
  LedgerQuery q;
  q.kind = base::Json::array({"test_run", "command"});
  q.file = file;
  q.limit = kRunsRead;
  LedgerQueryResult read = query(mem_dir, q);
  FlipsResult out{flips_over_events(read.events), read.coverage};
  // The last `limit` (0: all; negative: all but the first |limit|), as query.
  std::vector<OutcomeTransition>& t = out.transitions;
  const auto size = static_cast<long long>(t.size());
  long long skip = 0;
  if (limit > 0) {
    skip = limit >= size ? 0 : size - limit;
  } else if (limit < 0) {
    skip = limit <= -size ? size : -limit;
  }
  t.erase(t.begin(), t.begin() + skip);
  return out;
}

std::string render_flips(const std::vector<OutcomeTransition>& transitions, const LedgerCoverage& coverage) {
  if (transitions.empty()) {
    const base::Json cov = coverage.to_json();
    return "(no outcome transitions in captured activity " + base::value_text(member(cov, "observed_from")) + " → " +
           base::value_text(member(cov, "observed_to")) +
           " — capture may have gaps, so this is 'none seen', not 'none happened')";
  }
  std::vector<std::string> lines{std::string(kTitle)};
  for (const OutcomeTransition& t : transitions) {
    const base::Json& to = member(t, "to");
    std::string since = views::shown_time(member(t, "since"));
    if (!base::truthy(member(t, "since"))) since = "?";
    const bool broke = to.is_string() && to.get_ref<const std::string&>() == "fail";
    lines.push_back(std::string(views::ITEM) + "[" + views::shown_time(member(t, "at")) + "] " +
                    (broke ? "BROKE" : "FIXED") + ": `" + base::value_text(member(t, "cmd")) + "` (" +
                    base::value_text(member(t, "from")) + " → " + base::value_text(to) +
                    "; previous state since " + since + ")");
  }
  return base::join(lines, "\n");
}

}  // namespace tamberlow::event_journal
