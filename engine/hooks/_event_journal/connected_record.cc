// The connected record: the steps of the record connected to a question,
// through what it names, the relation graph and the record's own structure.
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/graph_keys.h"
#include "engine/hooks/_event_journal/ledger_store.h"
#include "engine/hooks/_event_journal/ledger_views.h"
#include "engine/hooks/_event_journal/view_text.h"
#include "engine/inhouse/_relation_web/relation_web.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace tamberlow::event_journal {

namespace {

using views::member;

// Relevant events taken as seeds, latest flips taken as seeds, file names of
// the question looked for.
constexpr long long kRelevantSeeds = 8;
// Each flip can give two seeds, its own step and its since_step.
constexpr long long kFlipSeeds = 6;
constexpr std::size_t kFileFragments = 4;
// "precedes" hops walked from the seeds.
constexpr int kPrecedesHops = 3;
// Same-file edits and test runs added per seed, the earliest first.
constexpr std::size_t kSiblingsAdded = 12;

// The default used by graph_edges when no source has been set.
GraphEdges read_graph_file(std::string_view mem_dir) {
  return relation_web::load_graph_snapshot(relation_web::graph_path(mem_dir)).edges;
}

// Guards current_source; both readers and writers of the source must hold it. As a local static it
// is built on first use, so it is ready even for a call made during static initialisation.
std::mutex& source_mutex() {
  static std::mutex mu;
  return mu;
}

GraphSource& current_source() {
  static GraphSource source;
  return source;
}

using KeySet = std::unordered_set<std::string_view>;

// Steps as a sorted list; a repeated step maps to the later event.
struct StepIndex {
  // Must be sorted by step with no repeats, as index_steps leaves it: the binary search in find
  // depends on that order.
  std::vector<std::pair<__int128, const LedgerRecord*>> steps;

  // Gives null for a step that no event holds, such as a number named in the question or the
  // neighbour of a seed.
  const LedgerRecord* find(__int128 s) const {
    auto it = std::lower_bound(steps.begin(), steps.end(), s,
                               [](const auto& p, __int128 v) { return p.first < v; });
    return it != steps.end() && it->first == s ? it->second : nullptr;
  }
};

// Events without an integer step are left out, so an empty index means the record has no step to
// show.
StepIndex index_steps(const EventList& events) {
  StepIndex idx;
  idx.steps.reserve(events.size());
  for (const LedgerRecord* e : events) {
    const auto& step = member(*e, "step");
    if (views::is_int(step)) idx.steps.emplace_back(views::step_key(step), e);
  }
  // Stability matters here: events with equal steps stay in record order, so the loop below can
  // let the later one overwrite the earlier.
  std::stable_sort(idx.steps.begin(), idx.steps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of equal steps the later event stays.
  std::vector<std::pair<__int128, const LedgerRecord*>> kept;
  kept.reserve(idx.steps.size());
  for (const auto& p : idx.steps) {
    if (!kept.empty() && kept.back().first == p.first) {
      kept.back() = p;
    } else {
      kept.push_back(p);
    }
  }
  idx.steps = std::move(kept);
  return idx;
}

// A step that is missing or not an integer is skipped silently, so callers can pass a field
// unchecked.
template <typename V>
void add_step(std::set<__int128>& to, const V& step) {
  if (views::is_int(step)) to.insert(views::step_key(step));
}

// An event's name for graph nodes: `first`, else `second`, trimmed.
std::string name_of(const LedgerRecord& e, std::string_view first, std::string_view second) {
  std::string scratch;
  std::string_view name = views::text_or_empty(member(e, first), scratch);
  if (name.empty()) name = views::text_or_empty(member(e, second), scratch);
  return base::strip(name);
}

// The test is for a substring, so the term "log" also hits "catalog.cc". Only the value is lowered
// here: a term has to arrive in lower case to match. With no terms the answer is false.
bool names_a_term(const std::set<std::string>& terms, const base::Json& v) {
  std::string scratch;
  const std::string lowered = base::lower(views::text_or_empty(v, scratch));
  for (const std::string& t : terms) {
    if (lowered.find(t) != std::string::npos) return true;
  }
  return false;
}

// The steps the relation graph links to the seeds. Any failure ends the
// walk where it happened; what was linked by then stays.
void link_through_graph(std::string_view mem_dir, std::string_view q, const EventList& events,
                        const StepIndex& by_step, const std::set<__int128>& seeds,
                        const std::unordered_map<std::string_view, __int128>& tid_step, views::GraphKeys& keys,
                        std::set<__int128>& linked) {
  try {
    const GraphEdges edges = graph_edges(mem_dir);
    if (!edges) return;
    KeySet seed_tids;
    std::unordered_set<std::string> seed_nodes;
    // Turns the seed steps into the two forms an edge may name: the tid of the call, and the
    // symbol (or else the path) it worked on.
    for (__int128 s : seeds) {
      const LedgerRecord* e = by_step.find(s);
      if (e == nullptr) continue;
      const auto& tid = member(*e, "tid");
      if (truthy(tid)) seed_tids.insert(keys.of(tid));
      std::string node = name_of(*e, "symbol", "path");
      if (!node.empty()) seed_nodes.insert(std::move(node));
    }
    const std::set<std::string> qtok = _terms(q);
    std::unordered_set<std::string> bridge_files;
    std::unordered_map<std::string_view, std::vector<std::string_view>> pre_fwd, pre_back;
    // Steps by symbol-or-path name, made at the first cause that needs it.
    std::optional<std::unordered_map<std::string, std::vector<__int128>>> by_name;

    std::string scratch;
    for (const base::Json* edge : *edges) {
      // One malformed edge ends the whole walk. Steps already linked by cause edges stay, but the
      // bridge files and the "precedes" hops below are then not reached.
      if (edge == nullptr || !edge->is_object()) throw std::invalid_argument("a graph edge is not a record");
      const auto& rel = member(*edge, "rel");
      if (!rel.is_string()) continue;
      const std::string& r = rel.get_ref<const std::string&>();
      const auto& src = member(*edge, "src");
      const auto& dst = member(*edge, "dst");
      // These edges are only collected here, in both directions. The hops need the complete
      // adjacency, since edges may come in any order.
      if (r == "precedes") {
        const std::string_view s = keys.of(src), d = keys.of(dst);
        pre_fwd[s].push_back(d);
        pre_back[d].push_back(s);
      } else if (r == "caused_fix" || r == "caused_break") {
        const std::string_view src_key = keys.of(src);
        // A cause edge counts when it starts at a seed's call, when its node is a seed's symbol or
        // path, or when its target contains a term of the question.
        const bool hit = seed_tids.count(src_key) ||
                         seed_nodes.count(base::strip(views::text_or_empty(member(*edge, "node"), scratch))) ||
                         names_a_term(qtok, dst);
        if (!hit) continue;
        // The source is tried as a tid first, which gives one step. Otherwise it is taken as a
        // symbol or path name, which can link several steps at once.
        if (auto it = tid_step.find(src_key); it != tid_step.end()) {
          linked.insert(it->second);
        } else if (src.is_string()) {
          // Built at most once per walk, as it takes a pass over all events and many walks may
          // never need it.
          if (!by_name) {
            by_name.emplace();
            for (const LedgerRecord* e : events) {
              const auto& step = member(*e, "step");
              if (!views::is_int(step)) continue;
              std::string name = name_of(*e, "symbol", "path");
              if (!name.empty()) (*by_name)[std::move(name)].push_back(views::step_key(step));
            }
          }
          if (auto it = by_name->find(src.get_ref<const std::string&>()); it != by_name->end()) {
            linked.insert(it->second.begin(), it->second.end());
          }
        }
      } else if (r == "implemented_in") {
        // A term found in the source makes the target a bridge file; the events on that file are
        // linked after the loop.
        if (names_a_term(qtok, src)) bridge_files.insert(base::strip(views::text_or_empty(dst, scratch)));
      }
    }

    if (!bridge_files.empty()) {
      for (const LedgerRecord* e : events) {
        // The path comes first here, the reverse of the seed nodes, because the names compared
        // with are files.
        const std::string name = name_of(*e, "path", "symbol");
        if (!name.empty() && bridge_files.count(name)) add_step(linked, member(*e, "step"));
      }
    }

    // Despite its name this set keeps everything reached so far, not just the last ring. That is
    // what stops a cycle from being walked again.
    KeySet frontier = seed_tids;
    // With a chain a, b, c, d, e and only a as seed, the three hops add b, c and d, and e stays
    // out. Edges are followed both ways, so a chain is also walked backwards from its end.
    for (int hop = 0; hop < kPrecedesHops; ++hop) {
      KeySet nxt;
      for (std::string_view t : frontier) {
        for (const auto* adjacency : {&pre_fwd, &pre_back}) {
          auto it = adjacency->find(t);
          if (it == adjacency->end()) continue;
          for (std::string_view n : it->second) {
            if (!frontier.count(n)) nxt.insert(n);
          }
        }
      }
      if (nxt.empty()) break;
      // A tid without a known step links nothing, but it still joins the frontier, so the walk can
      // pass through it.
      for (std::string_view t : nxt) {
        if (auto it = tid_step.find(t); it != tid_step.end()) linked.insert(it->second);
      }
      frontier.insert(nxt.begin(), nxt.end());
    }
  } catch (...) {
    // The graph only adds links; the record's own seeds and growth stand.
  }
}

}  // namespace

// The source is copied under the lock and called after its release, so a slow source does not
// block others, and one that calls set_graph_source does not deadlock.
GraphEdges graph_edges(std::string_view mem_dir) {
  GraphSource source;
  {
    std::lock_guard<std::mutex> lock(source_mutex());
    source = current_source();
  }
  return source ? source(mem_dir) : read_graph_file(mem_dir);
}

// Setting an empty source brings back reading the graph file.
void set_graph_source(GraphSource source) {
  std::lock_guard<std::mutex> lock(source_mutex());
  current_source() = std::move(source);
}

// Works in stages: seeds come from the question and the latest flips, the graph and the record's
// own structure grow them, and the steps that exist are rendered. Returns an empty string when no
// event has an integer step or when there are no seeds.
std::string connected_record(std::string_view mem_dir, std::string_view q, std::optional<long long> cap,
                             long long body_chars) {
  const internal::FieldedQueryResult read = internal::whole_record(mem_dir);
  const EventList& events = read.result.events;
  const StepIndex by_step = index_steps(events);
  if (by_step.steps.empty()) return {};

  // Stage 1: seeds.
  std::set<__int128> seeds;
  // A step named in the question is taken as a seed even if no event holds it; its neighbours may
  // still exist. STEP_PAST_RANGE is a marker, not a step, and must not get in.
  for (long long s : step_nums(base::lower(q))) {
    if (s != STEP_PAST_RANGE) seeds.insert(s);
  }
  const LedgerQueryResult relevant = relevant_events(mem_dir, q, kRelevantSeeds);
  for (const LedgerRecord* e : relevant.events) add_step(seeds, member(*e, "step"));
  const std::vector<std::string> frags = file_fragments(q, kFileFragments);
  if (!frags.empty()) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      const std::string_view path = read.fields[i]->path;
      if (path.empty()) continue;
      for (const std::string& frag : frags) {
        // A fragment may match anywhere in the path, and one match is enough to seed the event.
        if (path.find(frag) != std::string_view::npos) {
          add_step(seeds, member(*events[i], "step"));
          break;
        }
      }
    }
  }
  // Flips are seeds whatever the question says, so even one that names nothing in the record can
  // give a result.
  for (const OutcomeTransition& t : flips(mem_dir, nullptr, kFlipSeeds).transitions) {
    add_step(seeds, member(t, "step"));
    add_step(seeds, member(t, "since_step"));
  }
  if (seeds.empty()) return {};

  views::GraphKeys keys;
  std::unordered_map<std::string_view, __int128> tid_step;
  for (const LedgerRecord* e : events) {
    const auto& tid = member(*e, "tid");
    const auto& step = member(*e, "step");
    if (!truthy(tid) || !views::is_int(step) || tid.kind() == FieldValue::Kind::kOther) continue;
    // When several events share a tid, the last one in record order decides its step.
    tid_step[keys.of(tid)] = views::step_key(step);
  }

  // Stage 2: graph links.
  std::set<__int128> grown;
  // Links go into grown, not into seeds, so linked steps do not bring in neighbours or siblings of
  // their own in stage 3.
  link_through_graph(mem_dir, q, events, by_step, seeds, tid_step, keys, grown);

  // Stage 3: growth.
  for (const LedgerRecord* e : events) {
    const auto& tool = member(*e, "tool");
    // Events of the "think" tool are added whether or not they are near a seed.
    if (tool.is_string() && tool.str() == "think") add_step(grown, member(*e, "step"));
  }
  std::unordered_map<std::string_view, std::vector<__int128>> siblings;
  for (__int128 s : seeds) {
    // This is also where the seeds themselves enter the result. Seed 12 adds 11, 12 and 13; those
    // that no event holds drop out in stage 4.
    grown.insert({s - 1, s, s + 1});
    if (const LedgerRecord* e = by_step.find(s)) {
      const auto& path = member(*e, "path");
      // Only the key is made here; the pass below fills the list. It is kept per path, so two
      // seeds on one file share a single allowance of kSiblingsAdded.
      if (truthy(path) && path.is_string()) siblings.try_emplace(path.str());
    }
  }
  if (!siblings.empty()) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      const internal::RecordFields& f = *read.fields[i];
      if (f.path_is != internal::Presence::kText || f.ev_is != internal::Presence::kText) continue;
      // A test run is a sibling only if it carries the same path as the seed.
      if (f.ev != "file_edit" && f.ev != "file_create" && f.ev != "test_run") continue;
      auto it = siblings.find(f.path);
      const auto& step = member(*events[i], "step");
      if (it == siblings.end() || it->second.size() >= kSiblingsAdded || !views::is_int(step)) continue;
      it->second.push_back(views::step_key(step));
    }
    for (const auto& [path, steps] : siblings) grown.insert(steps.begin(), steps.end());
  }

  // Stage 4: the lowest steps that exist.
  EventList win;
  // The set iterates in ascending order, so the window is in step order and a cap keeps the lowest
  // steps, which may leave out later seeds.
  for (__int128 s : grown) {
    if (const LedgerRecord* e = by_step.find(s)) win.push_back(e);
  }
  if (cap) win.resize(views::first_count(win.size(), *cap));
  return render_step_window(win, body_chars);
}

}  // namespace tamberlow::event_journal
