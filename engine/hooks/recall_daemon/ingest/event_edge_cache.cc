// derive_event_edges: the refresh of event_edges.h, reworking only what
// changed since the last call for the same graph file.
//
// The rule needs three things about the graph: whether any edge is broken
// (the call then does nothing), whether any auto-ledger edge of a ledger
// relation is no longer derived (stale: the file is rewritten without it),
// and which derived identities no edge of the file has (missing: they are
// appended, in derived order). With identities as integers, the cache keeps
// the counts those answers come from, per identity:
//
//   in_graph[k]     edges of a ledger relation with identity k
//   from_ledger[k]  ... of them with provenance source "auto-ledger"
//   stale           sum of from_ledger[k] over the k not derived
//   missing         the derived k with in_graph[k] == 0
//
// and updates them by the differences: the events whose facts changed (the
// ledger's records keep their address while they stay the same), the
// derived identities that came or went, and the graph edges that came or
// went (the graph memo keeps an edge's address while it stays in the file).
#include "engine/base/files.h"
#include "engine/base/keyed_memos.h"
#include "engine/base/path_identity.h"
#include "engine/base/value.h"
#include "engine/hooks/_event_journal/query.h"
#include "engine/hooks/recall_daemon/ingest/event_edges.h"
#include "engine/inhouse/_event_web/ledger_fold.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace tamberlow::recall_daemon {

namespace {

namespace ew = event_web;

// Graph files whose state is kept at most; one more empties the cache.
constexpr std::size_t kCacheCap = 8;
// How far ahead an edge that is no longer at its place is looked for before
// the rest of the old list is indexed by address.
constexpr std::size_t kShortGap = 64;
constexpr std::size_t kSpareNames = 100000;

using Key = std::uint64_t;

Key key_of(std::uint32_t src, std::uint8_t rel, std::uint32_t dst) {
  return (static_cast<Key>(src) << 33) | (static_cast<Key>(dst) << 2) | rel;
}

// What the refresh needs to know of one graph edge.
struct EdgeClass {
  const Json* edge = nullptr;
  Key key = 0;
  bool ledger = false;       // its relation is a ledger relation
  bool from_ledger = false;  // ... and its provenance source is "auto-ledger"
  bool broken = false;
};

const std::string* text_member(const Json& e, std::string_view key) {
  const Json* v = base::find(e, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The same reading of an edge as stale_event_edge and edge_triple: an edge
// they would throw for is broken.
EdgeClass classify(const Json* e, ew::NameTable& names) {
  EdgeClass c;
  c.edge = e;
  const Json* prov = nullptr;
  try {
    prov = edge_provenance(*e);
  } catch (const std::invalid_argument&) {
    c.broken = true;
  }
  const std::string *src = text_member(*e, "src"), *rel = text_member(*e, "rel"), *dst = text_member(*e, "dst");
  if (!src || !rel || !dst) c.broken = true;
  if (c.broken) return c;
  const auto it = std::find(ew::LEDGER_RELS.begin(), ew::LEDGER_RELS.end(), *rel);
  if (it == ew::LEDGER_RELS.end()) return c;
  c.ledger = true;
  c.key = key_of(names.intern(*src), static_cast<std::uint8_t>(it - ew::LEDGER_RELS.begin()), names.intern(*dst));
  if (prov) {
    const std::string* source = text_member(*prov, "source");
    c.from_ledger = source && *source == ew::LEDGER_SOURCE;
  }
  return c;
}

class EdgeState {
 public:
  explicit EdgeState(long long window) : window_(window) {}
  long long window() const { return window_; }
  // Names of events and edges long gone pile up in the table; past this
  // the state is built afresh.
  bool bloated() const { return names_.size() > 4 * (events_.size() + classes_.size()) + kSpareNames; }

  int refresh(const std::string& mem_dir);

 private:
  bool derived(Key k) const { return std::binary_search(derived_.begin(), derived_.end(), k); }
  // False when the event list is the one of the last call.
  bool update_facts(const event_journal::LedgerQueryResult& ledger);
  void update_derived();
  void update_graph(const relation_web::GraphSnapshot& snap);
  void add_edge(const EdgeClass& c);
  void remove_edge(const EdgeClass& c);

  const long long window_;
  ew::NameTable names_;

  // The last event list and the facts of its events; the owner keeps the
  // records, and with them their addresses, alive.
  std::shared_ptr<const void> ledger_owner_;
  ew::EventRecords events_;
  std::vector<ew::EventFacts> facts_;
  // The derived edges of those events, and their identities in derived
  // order and sorted (repeats kept).
  std::vector<ew::LedgerEdgeRef> causal_, precedes_;
  std::vector<Key> keys_;
  std::vector<Key> derived_;

  // The last graph snapshot and its edges' classes, in file order.
  std::shared_ptr<const std::vector<const Json*>> graph_;
  std::vector<EdgeClass> classes_;
  std::unordered_map<Key, std::uint32_t> in_graph_;
  std::unordered_map<Key, std::uint32_t> from_ledger_;
  std::size_t broken_ = 0;
  std::size_t stale_ = 0;
  std::unordered_set<Key> missing_;
};

bool EdgeState::update_facts(const event_journal::LedgerQueryResult& ledger) {
  const ew::EventRecords& now = ledger.events;
  if (now == events_ && !events_.empty()) return false;
  // The window usually moved on by a few events and gained a few at its end:
  // reuse the facts of the stretch both lists share.
  std::size_t from = 0;
  while (from < events_.size() && !now.empty() && events_[from] != now.front()) ++from;
  std::size_t same = 0;
  while (from + same < events_.size() && same < now.size() && events_[from + same] == now[same]) ++same;

  std::vector<ew::EventFacts> facts;
  facts.reserve(now.size());
  facts.insert(facts.end(), facts_.begin() + static_cast<std::ptrdiff_t>(from),
               facts_.begin() + static_cast<std::ptrdiff_t>(from + same));
  for (std::size_t i = same; i < now.size(); ++i) facts.push_back(ew::event_facts(now[i], names_));
  facts_ = std::move(facts);
  events_ = now;
  ledger_owner_ = ledger.owner;
  return true;
}

void EdgeState::update_derived() {
  ew::fold_ledger_edges(facts_, causal_, precedes_);
  keys_.clear();
  keys_.reserve(causal_.size() + precedes_.size());
  for (const auto* refs : {&causal_, &precedes_}) {
    for (const ew::LedgerEdgeRef& r : *refs) keys_.push_back(key_of(r.src, r.rel, r.dst));
  }
  std::vector<Key> old = std::move(derived_);
  derived_ = keys_;
  std::sort(derived_.begin(), derived_.end());
  // Walk both sorted lists; an identity matters only when it comes or goes.
  auto a = old.begin();
  auto b = derived_.begin();
  while (a != old.end() || b != derived_.end()) {
    if (b == derived_.end() || (a != old.end() && *a < *b)) {
      const Key k = *a;
      if (auto it = from_ledger_.find(k); it != from_ledger_.end()) stale_ += it->second;
      missing_.erase(k);
      while (a != old.end() && *a == k) ++a;
    } else if (a == old.end() || *b < *a) {
      const Key k = *b;
      if (auto it = from_ledger_.find(k); it != from_ledger_.end()) stale_ -= it->second;
      if (!in_graph_.count(k)) missing_.insert(k);
      while (b != derived_.end() && *b == k) ++b;
    } else {
      const Key k = *a;
      while (a != old.end() && *a == k) ++a;
      while (b != derived_.end() && *b == k) ++b;
    }
  }
}

void EdgeState::add_edge(const EdgeClass& c) {
  if (c.broken) ++broken_;
  if (!c.ledger) return;
  if (in_graph_[c.key]++ == 0) missing_.erase(c.key);
  if (c.from_ledger) {
    ++from_ledger_[c.key];
    if (!derived(c.key)) ++stale_;
  }
}

void EdgeState::remove_edge(const EdgeClass& c) {
  if (c.broken) --broken_;
  if (!c.ledger) return;
  if (auto it = in_graph_.find(c.key); --it->second == 0) {
    in_graph_.erase(it);
    if (derived(c.key)) missing_.insert(c.key);
  }
  if (c.from_ledger) {
    if (auto it = from_ledger_.find(c.key); --it->second == 0) from_ledger_.erase(it);
    if (!derived(c.key)) --stale_;
  }
}

void EdgeState::update_graph(const relation_web::GraphSnapshot& snap) {
  // Edges keep their order in the file: the new list is the old one less
  // some edges, plus new edges at its end (or, for a file replaced by
  // another, only new edges).
  std::vector<EdgeClass> classes;
  classes.reserve(snap.edges->size());
  std::size_t j = 0;
  std::unordered_map<const Json*, std::size_t> old_at;  // filled only when needed
  for (const Json* e : *snap.edges) {
    if (j < classes_.size() && classes_[j].edge == e) {
      classes.push_back(classes_[j++]);
      continue;
    }
    std::size_t found = classes_.size();
    for (std::size_t m = j; m < classes_.size() && m < j + kShortGap; ++m) {
      if (classes_[m].edge == e) {
        found = m;
        break;
      }
    }
    if (found == classes_.size() && j + kShortGap < classes_.size()) {
      if (old_at.empty()) {
        for (std::size_t m = j; m < classes_.size(); ++m) old_at.emplace(classes_[m].edge, m);
      }
      if (auto it = old_at.find(e); it != old_at.end() && it->second >= j) found = it->second;
    }
    if (found == classes_.size()) {
      classes.push_back(classify(e, names_));
      add_edge(classes.back());
      continue;
    }
    for (; j < found; ++j) remove_edge(classes_[j]);
    classes.push_back(classes_[j++]);
  }
  for (; j < classes_.size(); ++j) remove_edge(classes_[j]);
  classes_ = std::move(classes);
  graph_ = snap.edges;
}

int EdgeState::refresh(const std::string& mem_dir) {
  event_journal::LedgerQuery q;
  q.limit = window_;
  q.drop_scaffold = false;
  const event_journal::LedgerQueryResult ledger = event_journal::query(mem_dir, q);
  if (ledger.coverage.n == 0) return 0;
  const std::string path = relation_web::graph_path(mem_dir);

  if (update_facts(ledger)) update_derived();
  update_graph(relation_web::load_graph_snapshot(path));

  if (broken_ > 0) return 0;
  if (stale_ > 0) {
    // The rewrite re-reads the file under the lock every writer holds, so
    // an edge appended since the snapshot is kept (and judged here).
    std::size_t i = 0;
    relation_web::rewrite_graph(path, [&](const Json& e) {
      const std::size_t at = i++;
      const EdgeClass c = at < classes_.size() && classes_[at].edge == &e ? classes_[at] : classify(&e, names_);
      if (c.broken) throw std::invalid_argument("broken graph edge");
      return !(c.from_ledger && !derived(c.key));
    });
  }

  if (missing_.empty()) return 0;
  int appended = 0;
  std::unordered_set<Key> written;
  for (std::size_t n = 0; n < keys_.size(); ++n) {
    const Key k = keys_[n];
    if (!missing_.count(k) || written.count(k)) continue;
    const ew::LedgerEdgeRef& r = n < causal_.size() ? causal_[n] : precedes_[n - causal_.size()];
    if (relation_web::append_edge(path, ew::ledger_edge_json(r, names_, events_))) {
      written.insert(k);
      ++appended;
    }
  }
  return appended;
}

struct Slot {
  std::mutex mu;
  std::unique_ptr<EdgeState> state;
};

base::KeyedMemos<Slot>& edge_slots() {
  static auto* m = new base::KeyedMemos<Slot>(kCacheCap);  // never destroyed: threads may outlive exit
  return *m;
}

std::shared_ptr<Slot> slot_of(const std::string& path) { return edge_slots().of(base::file_key(path)); }

}  // namespace

int derive_event_edges(const std::string& mem_dir, long long window) {
  base::SyncBatch batch;  // one sync of the graph for all the edges of a refresh
  std::shared_ptr<Slot> slot;
  try {
    slot = slot_of(relation_web::graph_path(mem_dir));
  } catch (...) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(slot->mu);
  try {
    if (!slot->state || slot->state->window() != window || slot->state->bloated()) slot->state = std::make_unique<EdgeState>(window);
    return slot->state->refresh(mem_dir);
  } catch (...) {
    // What was kept may be half updated: start afresh next time.
    slot->state.reset();
    return 0;
  }
}

void _clear_event_edge_cache() { edge_slots().clear(); }

}  // namespace tamberlow::recall_daemon
