// The ledger edges in compact form: names as small integers and edges as
// references into the event list, for a caller that keeps the facts of the
// events it has seen and derives the edges again on every turn.
// derive_causal_edges and derive_precedes_edges are this fold followed by
// ledger_edge_json.
#pragma once

#include "engine/base/hash.h"
#include "engine/inhouse/_event_web/event_web.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamberlow::event_web {

// Texts as ids from 1; the empty text is 0. Equal texts get equal ids.
class NameTable {
 public:
  std::uint32_t intern(std::string_view name);
  std::string_view name(std::uint32_t id) const { return id == 0 ? std::string_view() : *names_[id - 1]; }
  std::size_t size() const { return names_.size(); }

 private:
  using Hash = base::TextHash;
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> ids_;
  // Keys of ids_, whose addresses never change.
  std::vector<const std::string*> names_;
};

enum class EventRole : std::uint8_t { kOther, kCause, kRun };

// What the fold reads of one event.
struct EventFacts {
  std::uint32_t tid = 0;
  EventRole role = EventRole::kOther;
  // Runs only: the outcome and the id of the run signature.
  bool ok = false;
  std::uint32_t sig = 0;
};

// The facts of one event (null and non-objects have none).
EventFacts event_facts(const event_journal::LedgerRecord* ev, NameTable& names);

// Index into LEDGER_RELS.
inline constexpr std::uint8_t REL_FIX = 0, REL_BREAK = 1, REL_PRECEDES = 2;

struct LedgerEdgeRef {
  std::uint32_t src = 0;
  std::uint8_t rel = REL_PRECEDES;
  std::uint32_t dst = 0;
  // Causal edges: the position of the edit in the event list.
  std::uint32_t cause = 0;
};

// The causal and the "precedes" edges of the events whose facts are given,
// each list in the order the derive functions give.
void fold_ledger_edges(const std::vector<EventFacts>& facts, std::vector<LedgerEdgeRef>& causal,
                       std::vector<LedgerEdgeRef>& precedes);

// The edge a reference stands for; `events` are the events of the facts.
Json ledger_edge_json(const LedgerEdgeRef& ref, const NameTable& names, const EventRecords& events);

}  // namespace tamberlow::event_web
