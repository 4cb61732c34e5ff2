// First evidence: where the distinctive terms and quoted phrases of a
// question first show in the record, and the first event showing enough of
// them together.
#include "engine/base/regex.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ledger_store.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/substring_set.h"
#include "engine/hooks/_event_journal/view_text.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tamberlow::event_journal {

const std::set<std::string, std::less<>> kFsStop = [] {
  const std::vector<std::string> words = base::split_ws(
      "which that this what when where step steps caused cause causes agent understand understanding understood "
      "discover discovered discovery realize realized recognize learned learn identify identified module method most "
      "reasonable next action about because between based given before after during first exact actually there their "
      "would should could into onto from with were have been the and for was did does how why who they them being "
      "managed handled appear appears appeared output message trajectory");
  return std::set<std::string, std::less<>>(words.begin(), words.end());
}();

namespace {

using views::member;

constexpr std::string_view kEvidenceTitle = "## First evidence in the record (earliest step showing each term):";
// The latest events searched, counted before reasoning turns are dropped.
constexpr long long kEvidenceEventsRead = 4000;
// Characters of the action on a term line and on the together line.
constexpr std::size_t kTermActionChars = 100;
constexpr std::size_t kTogetherActionChars = 120;

// A quoted run of 4 to 80 characters between any two of ' ‘ ’ ".
const base::Regex& phrase_re() {
  static const base::Regex re(R"(['‘’"]([^'‘’"]{4,80})['‘’"])");
  return re;
}

// Question terms that can be distinctive: not a stop word, and longer than
// four characters or naming a file or a dotted or joined name.
bool qualifies(std::string_view term) {
  if (kFsStop.find(term) != kFsStop.end()) return false;
  return base::cp_len(term) > 4 || term.find('.') != std::string_view::npos || term.find('_') != std::string_view::npos;
}

// The question's qualifying terms in order of first appearance.
std::vector<std::string> question_terms(std::string_view q) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  const std::string lowered = base::lower(q);
  views::for_each_term(lowered, [&](std::string_view t) {
    if (seen.insert(t).second && qualifies(t)) out.emplace_back(t);
  });
  return out;
}

bool shows_output(const FieldValue& ev) {
  if (!ev.is_string()) return false;
  const std::string_view kind = ev.str();
  return kind == "command" || kind == "test_run" || kind == "tool";
}

struct OrderedEvent {
  const LedgerRecord* e;
  const internal::RecordFields* f;
  __int128 step;
  std::string text;
  // Lower-cased result of a kind that shows output; "" otherwise.
  std::string out;
};

}  // namespace

FirstEvidence first_seen(std::string_view mem_dir, std::string_view q, long long k) {
  LedgerQuery lq;
  lq.limit = kEvidenceEventsRead;
  lq.drop_scaffold = false;
  const internal::FieldedQueryResult read = internal::query_with_fields(mem_dir, lq);
  FirstEvidence found;
  found.owner = read.result.owner;

  std::vector<std::string> phrases;
  for (const base::Match& m : phrase_re().find_all(q)) phrases.push_back(base::lower(m.str(1)));
  const std::vector<std::string> terms = question_terms(q);

  std::vector<OrderedEvent> ordered;
  ordered.reserve(read.result.events.size());
  for (std::size_t i = 0; i < read.result.events.size(); ++i) {
    const LedgerRecord* e = read.result.events[i];
    const auto& tool = member(*e, "tool");
    if (tool.is_string() && tool.str() == "think") continue;
    ordered.push_back({e, read.fields[i], views::step_key(member(*e, "step")), {}, {}});
  }
  if ((terms.empty() && phrases.empty()) || ordered.empty()) return found;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const OrderedEvent& a, const OrderedEvent& b) { return a.step < b.step; });

  // One pattern per distinct text, phrases and terms alike.
  std::vector<std::string> patterns;
  std::unordered_map<std::string_view, std::size_t> pattern_of;
  auto intern = [&](const std::string& text) {
    auto it = pattern_of.find(text);
    if (it != pattern_of.end()) return it->second;
    patterns.push_back(text);
    pattern_of.emplace(patterns.back(), patterns.size() - 1);
    return patterns.size() - 1;
  };
  // Reserved in full: `pattern_of` views the texts in place.
  patterns.reserve(terms.size() + phrases.size());
  std::vector<std::size_t> phrase_ids, term_ids;
  for (const std::string& p : phrases) phrase_ids.push_back(intern(p));
  for (const std::string& t : terms) term_ids.push_back(intern(t));

  // One pass over the event texts in step order: how many events contain
  // each pattern, the first that does, and the patterns of every event.
  const views::SubstringSet matcher(patterns);
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> df(patterns.size(), 0), first_any(patterns.size(), kNone), last_event(patterns.size(), kNone);
  std::vector<std::uint32_t> hits;
  std::vector<std::size_t> hit_start(ordered.size() + 1, 0);
  std::string scratch;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    OrderedEvent& o = ordered[i];
    o.text = views::event_text(*o.e, o.f);
    if (shows_output(member(*o.e, "ev"))) o.out = base::lower(views::text_or_empty(member(*o.e, "result"), scratch));
    hit_start[i] = hits.size();
    matcher.scan(o.text, [&](std::int32_t id) {
      const auto p = static_cast<std::size_t>(id);
      if (last_event[p] == i) return;
      last_event[p] = i;
      ++df[p];
      if (first_any[p] == kNone) first_any[p] = i;
      hits.push_back(static_cast<std::uint32_t>(p));
    });
  }
  hit_start[ordered.size()] = hits.size();

  // Candidates: the phrases found, then the rarest terms found.
  std::vector<std::size_t> cand;
  for (std::size_t id : phrase_ids) {
    if (df[id] > 0) cand.push_back(id);
  }
  std::vector<std::size_t> found_terms;
  for (std::size_t id : term_ids) {
    if (df[id] > 0) found_terms.push_back(id);
  }
  std::stable_sort(found_terms.begin(), found_terms.end(), [&](std::size_t a, std::size_t b) { return df[a] < df[b]; });
  const long long room = std::max(0LL, k - static_cast<long long>(cand.size()));
  found_terms.resize(views::first_count(found_terms.size(), room));
  cand.insert(cand.end(), found_terms.begin(), found_terms.end());

  for (std::size_t id : cand) {
    FirstSeen pair{patterns[id], ordered[first_any[id]].e, nullptr};
    for (std::size_t i = first_any[id]; i < ordered.size(); ++i) {
      if (!ordered[i].out.empty() && ordered[i].out.find(patterns[id]) != std::string::npos) {
        pair.first_out = ordered[i].e;
        break;
      }
    }
    found.pairs.push_back(std::move(pair));
  }
  std::vector<std::size_t> order(found.pairs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return ordered[first_any[cand[a]]].step < ordered[first_any[cand[b]]].step;
  });
  std::vector<FirstSeen> sorted;
  for (std::size_t i : order) sorted.push_back(std::move(found.pairs[i]));
  found.pairs = std::move(sorted);

  // The together event: each entry of the candidate list counts, so a phrase
  // quoted twice counts twice.
  const std::size_t n = cand.size();
  const std::size_t need = n < 2 ? 1 : std::max<std::size_t>(2, (n + 1) / 2);
  std::vector<std::size_t> weight(patterns.size(), 0);
  for (std::size_t id : cand) ++weight[id];
  if (n > 0) {
    for (std::size_t i = 0; i < ordered.size() && !found.co; ++i) {
      std::size_t shown = 0;
      for (std::size_t h = hit_start[i]; h < hit_start[i + 1]; ++h) shown += weight[hits[h]];
      if (shown >= need) found.co = ordered[i].e;
    }
  }
  return found;
}

std::string render_first_seen(const FirstEvidence& found) {
  if (found.empty()) return {};
  std::vector<std::string> lines{std::string(kEvidenceTitle)};
  // Each line one line whatever a term or an action holds (a command's
  // here-document, say), an action cut with its mark, and a call that
  // failed or the host refused marked as the listing marks it.
  for (const FirstSeen& p : found.pairs) {
    const LedgerRecord& e = *p.first_any;
    std::string line = std::string(views::ITEM) + "'" + p.term + "' first appears at [step " +
                       value_text(member(e, "step")) + "] " + value_text(member(e, "ev")) + ": " +
                       shown_action(e, kTermActionChars) + std::string(failed_mark(e));
    if (p.first_out && member(*p.first_out, "step") != member(e, "step")) {
      line += " — first OBSERVED in an output at [step " + value_text(member(*p.first_out, "step")) + "]";
    }
    lines.push_back(one_line(line));
  }
  if (found.co) {
    lines.push_back(one_line(std::string(views::ITEM) +
                             "FIRST event showing these together (the discovery moment): [step " +
                             value_text(member(*found.co, "step")) + "] " + value_text(member(*found.co, "ev")) +
                             ": " + shown_action(*found.co, kTogetherActionChars) +
                             std::string(failed_mark(*found.co))));
  }
  return base::join(lines, "\n");
}

}  // namespace tamberlow::event_journal
