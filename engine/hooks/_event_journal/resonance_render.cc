// The resonance profile's text: a head line for every step of the record, a
// body whose depth follows the step's activation (the peaks in depth), the
// label of an edit a later edit of the same path superseded, the lines of
// cut bodies that hold the question's terms, and the whole cut to the budget.
//
// Only the first budget_chars characters survive, and a record can hold a
// hundred thousand events, so the text is built in two passes: the first
// finds the rescued lines (which can come from any body, the latest first)
// without building any text, the second writes lines until the budget is
// reached.
#include "engine/base/sha1.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/resonance.h"
#include "engine/hooks/_event_journal/view_text.h"

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>

namespace tamberlow::event_journal::resonance {

namespace {

using views::member;

constexpr std::string_view kHeaderHead =
    "## Resonance profile of the record (every step with content, resonant peaks in extra depth; edits later "
    "superseded are branch-labelled";
constexpr std::string_view kDedupNote = "; repeated outputs shown once";
constexpr std::string_view kHeaderTail = "):";
constexpr std::string_view kRescueMark = "\n      ⋯ query-matched lines: ";
constexpr std::string_view kRescueJoin = " | ";

// The peak threshold is the activation at this 0-based rank (the 15th).
constexpr std::size_t PEAK_RANK = 14;
// Caps of a head line's subject and of a failure output.
constexpr long long SUBJECT_CAP = 110;
constexpr long long FAILURE_CAP = 200;
// Body depth of a peak and of any other step; energy mode's most.
constexpr long long PEAK_DEPTH = 1400;
constexpr long long PLAIN_DEPTH = 450;
constexpr long long ENERGY_MAX_DEPTH = 1600;
// Energy mode's pool: the budget less this much per event and in all.
constexpr long long CHARS_PER_EVENT = 225;
constexpr long long CHARS_RESERVED = 4000;
// Query terms: shortest, how many (longest first).
constexpr std::size_t QUERY_TERM_CHARS = 4;
constexpr std::size_t QUERY_TERMS = 12;
// Rescued lines: characters kept, per body, in all.
constexpr std::size_t RESCUE_LINE_CHARS = 160;
constexpr std::size_t RESCUES_PER_BODY = 2;
constexpr std::size_t RESCUES_TOTAL = 12;
// _head_tail keeps (cap - HEAD_TAIL_MARK) characters, HEAD_SHARE of them first.
constexpr long long HEAD_TAIL_MARK = 40;
constexpr double HEAD_SHARE = 0.62;

std::string step_text(Step s) {
  if (s >= LLONG_MIN && s <= LLONG_MAX) return std::to_string(static_cast<long long>(s));
  return std::to_string(static_cast<unsigned long long>(s));
}

bool is_file_edit(const internal::RecordFields& f) {
  return f.ev_is == internal::Presence::kText && (f.ev == "file_edit" || f.ev == "file_create");
}

// What the text of the profile is made from, shared by both passes.
struct Layout {
  const Ordered& rec;
  const StepMap& act;
  const ResonanceOptions& opt;
  double hi = 0.0;
  double total_a = 1.0;
  double pool = 0.0;
  std::vector<std::string> q_terms;

  // The body of event i: the text of the first present one of new,
  // result and old ("" when none is); a `result` (no `new`) is an output.
  struct Body {
    std::string_view text;
    bool is_obs = false;
  };
  Body body(std::size_t i, std::string& scratch) const {
    const internal::RecordFields& f = *rec.fields[i];
    if (!f.new_text.empty()) return {f.new_text, false};
    const FieldValue& result = rec.more[i].result;
    if (truthy(result)) return {views::text_of(result, scratch), true};
    return {f.old_text, false};
  }

  long long depth(Step s) const {
    if (opt.energy_budget) {
      const double share = std::max(0.0, act.get(s)) / total_a;
      return static_cast<long long>(std::min(static_cast<double>(ENERGY_MAX_DEPTH), PLAIN_DEPTH + share * pool));
    }
    const double a = act.get(s);
    return a >= hi && a > 0 ? PEAK_DEPTH : PLAIN_DEPTH;
  }

  // An output is clipped head and tail, other bodies at the end.
  static std::string shown(const Body& b, long long cap) {
    return b.is_obs ? _head_tail(b.text, cap) : base::cp_head(b.text, static_cast<std::size_t>(cap));
  }

  // `ok` exactly false, and an `obs` to show.
  bool failure_line(std::size_t i) const {
    return rec.fields[i]->ok == 0 && truthy(rec.more[i].obs);
  }
};

// Each edit or creation step -> the step of the next edit or creation of
// the same path (the exact text); the latest such edit wins when several
// events share a step. Kept at the first event of each step.
class NextEdits {
 public:
  explicit NextEdits(const Ordered& rec) : steps_(rec.steps), next_(rec.events.size()), has_(rec.events.size(), 0) {
    std::unordered_map<std::string_view, std::size_t> prev_by_path;
    prev_by_path.reserve(rec.events.size() / 4 + 16);
    for (std::size_t i = 0; i < rec.events.size(); ++i) {
      const internal::RecordFields& f = *rec.fields[i];
      // A change the host refused ("ok" false) modified nothing.
      if (!is_file_edit(f) || f.path.empty() || f.ok == 0) continue;
      auto [it, fresh] = prev_by_path.try_emplace(f.path, i);
      if (fresh) continue;
      std::size_t first = it->second;
      while (first > 0 && steps_[first - 1] == steps_[first]) --first;
      next_[first] = steps_[i];
      has_[first] = 1;
      it->second = i;
    }
  }
  std::optional<Step> of(Step s) const {
    const auto j = static_cast<std::size_t>(std::lower_bound(steps_.begin(), steps_.end(), s) - steps_.begin());
    if (j >= steps_.size() || steps_[j] != s || !has_[j]) return std::nullopt;
    return next_[j];
  }

 private:
  const std::vector<Step>& steps_;
  std::vector<Step> next_;
  std::vector<char> has_;
};

double peak_threshold(const StepMap& act) {
  if (act.empty()) return 0.0;
  std::vector<double> vals(act.size());
  for (std::size_t i = 0; i < act.size(); ++i) vals[i] = act.value(i);
  const std::size_t k = std::min(vals.size() - 1, PEAK_RANK);
  std::nth_element(vals.begin(), vals.begin() + static_cast<std::ptrdiff_t>(k), vals.end(), std::greater<>());
  return vals[k];
}

std::vector<std::string> query_terms(std::string_view q) {
  std::vector<std::string> terms;
  for (const std::string& t : _terms(base::lower(q))) {
    if (t.size() >= QUERY_TERM_CHARS && !kFsStop.count(t)) terms.push_back(t);
  }
  // The set is in code-point order; longest first keeps it among equals.
  std::stable_sort(terms.begin(), terms.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  if (terms.size() > QUERY_TERMS) terms.resize(QUERY_TERMS);
  return terms;
}

struct RescueCandidate {
  std::size_t n_hits;
  std::size_t idx;  // of the body line in the profile's lines
  std::string line;
};

// The lines of a cut body that hold query terms and are not shown, the most
// hits first (line order among equals), at most RESCUES_PER_BODY.
void body_candidates(const Layout& lay, std::string_view body, std::string_view shown, std::size_t idx,
                     std::vector<RescueCandidate>& out) {
  std::vector<std::pair<std::size_t, std::string>> cand;
  for (const std::string& bl : base::split_lines(body)) {
    const std::string low = base::lower(bl);
    std::size_t n_hits = 0;
    for (const std::string& t : lay.q_terms) n_hits += low.find(t) != std::string::npos;
    if (n_hits == 0) continue;
    const std::string t = base::strip(bl);
    if (t.empty()) continue;
    std::string head = base::cp_head(t, RESCUE_LINE_CHARS);
    if (shown.find(head) == std::string_view::npos) cand.emplace_back(n_hits, head + cut_mark(t, RESCUE_LINE_CHARS));
  }
  std::stable_sort(cand.begin(), cand.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t k = 0; k < std::min(RESCUES_PER_BODY, cand.size()); ++k) {
    out.push_back({cand[k].first, idx, std::move(cand[k].second)});
  }
}

// The rescued lines per body line: candidates from every body, most hits
// first, then the latest; at most RESCUES_TOTAL.
std::map<std::size_t, std::vector<std::string>> rescued_lines(const Layout& lay) {
  std::map<std::size_t, std::vector<std::string>> picked;
  if (lay.q_terms.empty()) return picked;
  std::vector<RescueCandidate> cands;
  // Identical bodies have the same length, so only bodies long enough to be
  // cut need their digest to know whether they repeat one.
  std::unordered_map<std::string, Step> seen_long;
  std::size_t idx = 1;  // the header
  std::string scratch;
  for (std::size_t i = 0; i < lay.rec.events.size(); ++i) {
    ++idx;  // head line
    const Layout::Body body = lay.body(i, scratch);
    if (!body.text.empty()) {
      const std::string_view text = body.text;
      bool repeated = false;
      if (lay.opt.entropy_dedup && text.size() > static_cast<std::size_t>(PLAIN_DEPTH)) {
        repeated = !seen_long.try_emplace(base::sha1_hex(text), lay.rec.steps[i]).second;
      }
      const long long cap = lay.depth(lay.rec.steps[i]);
      if (!repeated && text.size() > static_cast<std::size_t>(cap) &&
          base::cp_len(text) > static_cast<std::size_t>(cap)) {
        body_candidates(lay, text, Layout::shown(body, cap), idx, cands);
      }
      ++idx;
    }
    if (lay.failure_line(i)) ++idx;
  }
  std::stable_sort(cands.begin(), cands.end(), [](const RescueCandidate& a, const RescueCandidate& b) {
    return a.n_hits != b.n_hits ? a.n_hits > b.n_hits : a.idx > b.idx;
  });
  for (std::size_t k = 0; k < std::min(RESCUES_TOTAL, cands.size()); ++k) {
    picked[cands[k].idx].push_back(std::move(cands[k].line));
  }
  return picked;
}

// The profile held to `budget` code points (negative: all but the last
// |budget|); a cut ends with its mark, within them. The text stops being
// built once it passes the budget, so the mark names the budget, not the
// length of the whole.
std::string held_to(std::string out, long long budget) {
  const std::size_t length = base::cp_len(out);
  const std::size_t keep = views::first_count(length, budget);
  if (keep >= length) return out;
  const std::string mark = " … [cut: the profile keeps its first " + std::to_string(keep) + " characters]";
  const std::size_t mark_chars = base::cp_len(mark);
  if (keep <= mark_chars) return base::cp_head(out, keep);
  return base::cp_head(out, keep - mark_chars) + mark;
}

}  // namespace

std::string _head_tail(std::string_view txt, long long cap) {
  const auto n = static_cast<long long>(base::cp_len(txt));
  if (n <= cap) return std::string(txt);
  const long long head_n =
      std::max(1LL, static_cast<long long>(static_cast<double>(cap - HEAD_TAIL_MARK) * HEAD_SHARE));
  const long long tail_n = std::max(1LL, cap - HEAD_TAIL_MARK - head_n);
  const long long omitted = n - head_n - tail_n;
  return base::cp_slice(txt, 0, head_n) + " …[" + std::to_string(omitted) + " chars omitted]… " +
         base::cp_slice(txt, -tail_n, n);
}

std::string render(const Ordered& rec, const StepMap& act, std::string_view q, const ResonanceOptions& options) {
  Layout lay{rec, act, options, 0.0, 1.0, 0.0, {}};
  lay.hi = peak_threshold(act);
  double total = 0.0;
  for (Step s : rec.steps) total += std::max(0.0, act.get(s));
  lay.total_a = total == 0.0 ? 1.0 : total;
  const __int128 pool =
      static_cast<__int128>(options.budget_chars) - CHARS_PER_EVENT * static_cast<__int128>(rec.events.size()) - CHARS_RESERVED;
  lay.pool = pool > 0 ? static_cast<double>(pool) : 0.0;
  lay.q_terms = query_terms(q);

  const NextEdits next_edit(rec);
  const std::map<std::size_t, std::vector<std::string>> picked = rescued_lines(lay);

  // The lines, joined with "\n", until the budget is reached.
  const long long budget = options.budget_chars;
  std::string out(kHeaderHead);
  if (options.entropy_dedup) out += kDedupNote;
  out += kHeaderTail;
  long long chars = static_cast<long long>(base::cp_len(out));
  std::size_t idx = 1;
  auto full = [&] { return budget >= 0 && chars >= budget; };
  auto line = [&](std::string_view text) {
    out += '\n';
    out += text;
    chars += 1 + static_cast<long long>(base::cp_len(text));
    ++idx;
  };
  std::unordered_map<std::string, Step> seen_bodies;
  std::string scratch;
  for (std::size_t i = 0; i < rec.events.size() && !full(); ++i) {
    const LedgerRecord& e = *rec.events[i];
    const Step s = rec.steps[i];
    // Every record's head on one line, whatever its subject holds.
    std::string head = "[step " + step_text(s) + "] " + one_line(value_text(member(e, "ev"))) + ": " +
                       one_line(_head_tail(views::first_text(e, {"cmd", "path", "tool"}), SUBJECT_CAP));
    head += views::outcome_mark(member(e, "ok"), " [ok]", " [FAILED]");
    if (const std::optional<Step> later = next_edit.of(s)) {
      head += " [later modified at step " + step_text(*later) + "]";
    }
    line(head);
    if (full()) break;

    const Layout::Body body = lay.body(i, scratch);
    if (!body.text.empty()) {
      const std::string_view text = body.text;
      bool repeated = false;
      if (options.entropy_dedup) {
        auto [it, fresh] = seen_bodies.try_emplace(base::sha1_hex(text), s);
        if (!fresh) {
          line("    → (output identical to step " + step_text(it->second) + ")");
          repeated = true;
        }
      }
      if (!repeated) {
        // An output shows its head and tail around their mark; a text cut
        // at its end is marked there.
        const long long depth = lay.depth(s);
        std::string body_line = std::string(views::BODY) +
                                (body.is_obs ? views::indented(Layout::shown(body, depth))
                                             : views::block_body({std::string(text), EDIT_TEXT_CHARS}, depth));
        if (auto it = picked.find(idx); it != picked.end()) {
          body_line += kRescueMark;
          body_line += base::join(it->second, kRescueJoin);
        }
        line(body_line);
      }
      if (full()) break;
    }
    if (lay.failure_line(i)) {
      const std::string obs(views::text_of(rec.more[i].obs, scratch));
      line(std::string(views::FAILED_OUTPUT) + one_line(_head_tail(obs, FAILURE_CAP)));
    }
  }
  return held_to(std::move(out), budget);
}

}  // namespace tamberlow::event_journal::resonance
