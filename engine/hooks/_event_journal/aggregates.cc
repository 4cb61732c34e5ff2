// Record aggregates: counts over the whole record, for questions that ask
// how many, how often or which ones.
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/ledger_store.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/view_text.h"

#include <algorithm>
#include <unordered_map>

namespace tamberlow::event_journal {

// The branch for plural nouns takes a word ending in s after "which" or "what", so "which files"
// matches; its lookahead keeps out verbs that end in s too, such as "is" and "does". "frequen" has
// no closing word boundary, so both "frequent" and "frequency" match.
const base::Regex kAggQueryRe(
    R"((?i)\bhow (?:many|often|much)\b|\bnumber of\b|\bcount\b|\bin total\b|\bthe total\b|\baltogether\b|\bfrequen|\blist all\b|\b(?:which|what) (?!was\b|is\b|does\b|has\b|this\b|happens\b|means\b|needs\b|takes\b|goes\b|says\b|comes\b)[a-z]+s\b|\bwhat .{0,40}(?:changes|changed)\b|\ball (?:the |of the )?[a-z]+s\b|\bevery\b|\beach\b|\bthroughout\b|\bhistor(?:y|ies)\b|\bhow did .{0,50}chang|\bbetween steps? \d+ and\b|\b(?:last|first) step\b|\bfirst appear|\bacross the\b)");

namespace {

using views::member;

constexpr std::string_view kAggregatesTitle =
    "## Record aggregates (mechanical tallies over the ENTIRE record — for how-many/how-often questions TRUST THESE "
    "COUNTS over any excerpt):";
// Fewer events than this give no block.
constexpr std::size_t kMinEvents = 8;
// Words are cut to this length before they are counted, so two that differ only further on share
// one tally.
constexpr std::size_t kVerbChars = 24;
constexpr std::size_t kVerbsShown = 14;
constexpr std::size_t kTouchesShown = 12;

// The target of an event without a path: matched at the start of its text.
const base::Regex& target_re() {
  // The captured text stops at the first character outside the class, and a slash is outside it:
  // "go to kitchen 2" gives "kitchen 2", while "cat src/main.cc" gives "src". A lone word such as
  // "ls" has no match.
  static const base::Regex re(R"([A-Za-z_]+\s+(?:to\s+)?([\w\[\] .'-]{2,40}))");
  return re;
}

struct Touch {
  FieldValue step;
  std::size_t verb;  // index into the verb list
  // "ok" false: a run that failed, or a call the host refused.
  bool failed;
};

// Touches stay in record order, because the one pass over the events appends them.
struct Entity {
  std::string target;
  std::vector<Touch> touches;
};

// What one command text gives: its verb and its target (both may repeat
// over many events, so each text is worked out once per call).
struct TextFacts {
  std::string verb;
  std::string target;
};

// Either field may stay empty; an empty target means the text did not match, and the caller then
// counts the verb without making an entity.
TextFacts facts_of(std::string_view raw) {
  TextFacts f;
  const std::vector<std::string> words = base::split_ws(raw);
  if (!words.empty()) f.verb = base::cp_head(words[0], kVerbChars);
  if (std::optional<base::Match> m = target_re().match_at_start(raw)) f.target = base::strip(m->str(1));
  return f;
}

}  // namespace

bool wants_aggregates(std::string_view question) { return !question.empty() && kAggQueryRe.contains(question); }

// One pass over the record numbers verbs and targets in order of first appearance and collects
// their counts and touches; the rest ranks those lists and prints the head of each. A record below
// kMinEvents gives an empty string, without even the title.
std::string activity_aggregates(std::string_view mem_dir, long long max_entities) {
  const internal::FieldedQueryResult read = internal::whole_record(mem_dir);
  const EventList& events = read.result.events;
  if (events.size() < kMinEvents) return {};

  // verbs and verb_count share one index, which verb_id looks up and each Touch stores. The lists
  // must therefore keep their order; the ranking below sorts indices instead.
  std::vector<std::string> verbs;
  std::vector<long long> verb_count;
  std::unordered_map<std::string, std::size_t> verb_id;
  std::vector<Entity> entities;
  std::unordered_map<std::string, std::size_t> entity_id;
  std::unordered_map<std::string, TextFacts> text_facts;
  long long ok_t = 0, ok_f = 0;
  std::string scratch;

  auto verb_index = [&](const std::string& verb) {
    // The size is read before the push, so a new verb's id is the slot it is about to fill.
    auto [it, fresh] = verb_id.try_emplace(verb, verbs.size());
    if (fresh) {
      verbs.push_back(verb);
      verb_count.push_back(0);
    }
    return it->second;
  };

  for (std::size_t i = 0; i < events.size(); ++i) {
    const LedgerRecord& e = *events[i];
    // fields runs parallel to events: entry i holds the fields of event i.
    const internal::RecordFields& f = *read.fields[i];
    // The first of cmd, tool, ev that is given, stripped.
    std::string_view first = f.cmd;
    if (first.empty()) first = views::text_or_empty(member(e, "tool"), scratch);
    if (first.empty()) first = f.ev;
    const std::string raw = base::strip(first);

    const TextFacts* facts = nullptr;
    std::size_t verb;
    // A cmd of nothing but spaces ends up here too: it was not empty when the source was chosen,
    // but stripping leaves nothing, so the event kind is counted instead.
    if (raw.empty()) {
      verb = verb_index(f.ev.empty() ? std::string("?") : std::string(f.ev));
    } else {
      auto it = text_facts.find(raw);
      if (it == text_facts.end()) it = text_facts.emplace(raw, facts_of(raw)).first;
      // The pointer stays good while the map grows, since an unordered_map does not move its
      // elements on a rehash.
      facts = &it->second;
      verb = verb_index(facts->verb);
    }
    ++verb_count[verb];
    // An ok that is neither 1 nor 0 counts on neither side, so the two totals may add up to less
    // than the number of events.
    if (f.ok == 1) ++ok_t;
    if (f.ok == 0) ++ok_f;

    std::string target(f.path);
    // A recorded path wins over a target guessed from the text. With neither, the event stays in
    // the verb tally but belongs to no entity.
    if (target.empty() && facts) target = facts->target;
    if (target.empty()) continue;
    auto [it, fresh] = entity_id.try_emplace(target, entities.size());
    if (fresh) entities.push_back({target, {}});
    entities[it->second].touches.push_back({member(e, "step"), verb, f.ok == 0});
  }

  std::vector<std::size_t> top(verbs.size());
  for (std::size_t v = 0; v < top.size(); ++v) top[v] = v;
  // The sort is stable, so verbs with equal counts keep the order in which they first appeared.
  std::stable_sort(top.begin(), top.end(), [&](std::size_t a, std::size_t b) { return verb_count[a] > verb_count[b]; });
  top.resize(std::min(top.size(), kVerbsShown));

  std::vector<std::string> lines{std::string(kAggregatesTitle)};
  std::vector<std::string> shown;
  for (std::size_t v : top) shown.push_back(verbs[v] + " (" + std::to_string(verb_count[v]) + " times)");
  lines.push_back(std::string(views::ITEM) + "actions by type: " + base::join(shown, ", "));
  if (ok_t != 0 || ok_f != 0) {
    lines.push_back(std::string(views::ITEM) + "recorded outcomes: " + std::to_string(ok_t) + " ok, " +
                    std::to_string(ok_f) + " failed");
  }

  std::vector<const Entity*> ranked;
  ranked.reserve(entities.size());
  for (const Entity& en : entities) ranked.push_back(&en);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Entity* a, const Entity* b) { return a->touches.size() > b->touches.size(); });
  ranked.resize(views::first_count(ranked.size(), max_entities));
  for (const Entity* en : ranked) {
    std::vector<std::string> touches;
    // The touches shown are the earliest ones, while the interaction count below covers them all:
    // 15 touches print as "15 interactions", 12 steps and "+3 more".
    for (std::size_t t = 0; t < en->touches.size() && t < kTouchesShown; ++t) {
      const Touch& touch = en->touches[t];
      touches.push_back("step " + value_text(touch.step) + ": " + verbs[touch.verb] +
                        std::string(touch.failed ? FAILED_MARK : std::string_view()));
    }
    std::string line = std::string(views::ITEM) + one_line(en->target) + " — " + std::to_string(en->touches.size()) +
                       " interactions (" + base::join(touches, ", ");
    if (en->touches.size() > kTouchesShown) line += " … +" + std::to_string(en->touches.size() - kTouchesShown) + " more";
    lines.push_back(line + ")");
  }
  return base::join(lines, "\n");
}

}  // namespace tamberlow::event_journal
