/*
 * Derives edges between ledger events in three stages: each record becomes an EventFacts, one
 * forward pass over the facts fills two lists of compact references, and the wanted list is
 * rendered as JSON. Names travel as ids, so the NameTable that interned them must also serve the
 * rendering. A causal reference names its edit by position, so the rendering needs the same event
 * list, in the same order, as the facts came from.
 */
#include "engine/base/value.h"
#include "engine/hooks/_event_journal/run_signature.h"
#include "engine/inhouse/_event_web/event_web.h"
#include "engine/inhouse/_event_web/ledger_fold.h"

#include <algorithm>
#include <optional>

namespace tamberlow::event_web {

namespace {

// The text at `key`, or the empty text when absent or not a text.
std::string_view text_at(const event_journal::LedgerRecord& ev, std::string_view key) { return ev.get(key).str(); }

std::vector<Json> to_json(const std::vector<LedgerEdgeRef>& refs, const NameTable& names, const EventRecords& events) {
  std::vector<Json> out;
  out.reserve(refs.size());
  for (const LedgerEdgeRef& r : refs) out.push_back(ledger_edge_json(r, names, events));
  return out;
}

std::vector<EventFacts> facts_of(const EventRecords& events, NameTable& names) {
  std::vector<EventFacts> facts;
  facts.reserve(events.size());
  // A null event gets an entry too, so position i in the facts is position i in the events, as
  // LedgerEdgeRef::cause needs.
  for (const event_journal::LedgerRecord* ev : events) facts.push_back(event_facts(ev, names));
  return facts;
}

}  // namespace

std::uint32_t NameTable::intern(std::string_view name) {
  if (name.empty()) return 0;
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  // Taken before the push_back, the id is one past the slot its pointer gets: the first name has
  // id 1 and slot 0, which name() finds as id - 1.
  const auto id = static_cast<std::uint32_t>(names_.size() + 1);
  names_.push_back(&ids_.emplace(std::string(name), id).first->first);
  return id;
}

EventFacts event_facts(const event_journal::LedgerRecord* ev, NameTable& names) {
  EventFacts f;
  if (!ev) return f;
  f.tid = names.intern(text_at(*ev, "tid"));
  const std::string_view kind = text_at(*ev, "ev");
  if (kind == "file_edit" || kind == "file_create") {
    if (f.tid != 0 && !ev->get("scaffold").truthy()) f.role = EventRole::kCause;
  } else if (kind == "test_run" || kind == "command") {
    const event_journal::FieldValue ok = ev->get("ok");
    const std::string_view cmd = text_at(*ev, "cmd");
    // A run whose `ok` is not a boolean stays kOther, so it neither flips an outcome nor replaces
    // the run remembered for its signature.
    if (ok.is_boolean() && !cmd.empty() && !event_journal::_oneoff_stdin(cmd)) {
      f.role = EventRole::kRun;
      f.ok = ok.get_bool();
      f.sig = names.intern(event_journal::norm_run_sig(cmd));
    }
  }
  return f;
}

void fold_ledger_edges(const std::vector<EventFacts>& facts, std::vector<LedgerEdgeRef>& causal,
                       std::vector<LedgerEdgeRef>& precedes) {
  causal.clear();
  precedes.clear();
  precedes.reserve(facts.size());
  // Positions of the cause candidates, ascending, to find the latest ones
  // before a run without walking back over the whole gap.
  std::vector<std::uint32_t> causes;
  // Run signature -> (position, ok) of its last run.
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, bool>> last_run;
  std::uint32_t prev_tid = 0;
  for (std::uint32_t i = 0; i < facts.size(); ++i) {
    const EventFacts& f = facts[i];
    if (f.tid != 0) {
      // Events without a tid leave prev_tid alone, and a repeated tid makes no edge to itself: a,
      // none, b, b, c gives a to b and b to c.
      if (prev_tid != 0 && prev_tid != f.tid) precedes.push_back({prev_tid, REL_PRECEDES, f.tid, 0});
      prev_tid = f.tid;
    }
    if (f.role == EventRole::kCause) {
      causes.push_back(i);
      continue;
    }
    if (f.role != EventRole::kRun) continue;
    auto [it, fresh] = last_run.try_emplace(f.sig, i, f.ok);
    if (fresh) continue;
    const auto [prev_pos, prev_ok] = it->second;
    // Replaced even when the outcome is the same or the run has no tid, so the next flip looks
    // only at edits after the latest run. The old pair had to be copied out first.
    it->second = {i, f.ok};
    if (prev_ok == f.ok) continue;
    const std::uint8_t rel = f.ok ? REL_FIX : REL_BREAK;
    // Every candidate recorded so far lies before this run.
    const auto after_prev = std::upper_bound(causes.begin(), causes.end(), prev_pos);
    // With a cap of 3 and edits at 1, 2, 3 and 4 after a run at 0, `from` points at 2. With no
    // edit in between, `from` is the end and the loop adds nothing.
    const auto from = causes.end() - std::min(static_cast<std::ptrdiff_t>(MAX_CAUSES_PER_FLIP), causes.end() - after_prev);
    // The edge leads from the edit to the run that flipped, both events of
    // the ledger, so the views can walk from a fix to what caused it.
    if (f.tid == 0) continue;
    for (auto c = from; c != causes.end(); ++c) causal.push_back({facts[*c].tid, rel, f.tid, *c});
  }
}

Json ledger_edge_json(const LedgerEdgeRef& ref, const NameTable& names, const EventRecords& events) {
  Json e = Json::object();
  e["src"] = std::string(names.name(ref.src));
  e["rel"] = std::string(LEDGER_RELS[ref.rel]);
  e["dst"] = std::string(names.name(ref.dst));
  // A precedes reference leaves `cause` at 0 without meaning event 0. For the other two the entry
  // is not null, since only a real record gets the kCause role.
  if (ref.rel != REL_PRECEDES) {
    const event_journal::LedgerRecord& edit = *events[ref.cause];
    std::string_view node = text_at(edit, "symbol");
    if (node.empty()) node = text_at(edit, "path");
    if (!node.empty()) e["node"] = std::string(node);
  }
  e["provenance"] = Json{{"source", LEDGER_SOURCE}};
  return e;
}

std::vector<Json> derive_causal_edges(const EventRecords& events) {
  NameTable names;
  std::vector<LedgerEdgeRef> causal, precedes;
  fold_ledger_edges(facts_of(events, names), causal, precedes);
  return to_json(causal, names, events);
}

std::vector<Json> derive_precedes_edges(const EventRecords& events) {
  NameTable names;
  std::vector<LedgerEdgeRef> causal, precedes;
  fold_ledger_edges(facts_of(events, names), causal, precedes);
  return to_json(precedes, names, events);
}

}  // namespace tamberlow::event_web
