// The resonance profile's first phase: the record in step order, the seeds a
// question gives, the event spine of the relation graph, the pulses that
// spread activation over time and along the spine, and the induction pass;
// and the view itself, which runs the phases in their order.
//
// The activation map's key order is part of the result: the spreading walks
// it, and the passes after it break ties by it. Every amount is added in the
// order stated here, so sums come out to the same last bit.
#include "engine/hooks/_event_journal/graph_keys.h"
#include "engine/hooks/_event_journal/resonance.h"
#include "engine/hooks/_event_journal/view_text.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tamberlow::event_journal {

namespace resonance {

namespace {

using views::member;

// Seeds: a step the question names, the relevant events (the i-th from 0
// gets RELEVANT_SEED * (1 - i / RELEVANT_TAPER), no floor), both steps of
// each latest flip, a reasoning turn, an event on a file the question names.
constexpr double NAMED_STEP_SEED = 3.0;
constexpr long long RELEVANT_SEEDS = 10;
constexpr double RELEVANT_SEED = 1.6;
constexpr double RELEVANT_TAPER = 12.0;
constexpr double FLIP_SEED = 1.2;
constexpr double THINK_SEED = 1.0;
constexpr double FILE_SEED = 0.9;
constexpr std::size_t FILE_FRAGMENTS = 4;

// Spreading: factor per step of distance, share crossing a spine pair,
// pulses, steps reached on each side, most a step gains in one pulse.
struct Spreading {
  double t_decay;
  double edge_w;
  int n_pulses;
};
constexpr Spreading PLAIN_SPREADING{0.5, 0.6, 2};
constexpr Spreading RELATIONAL_SPREADING{0.35, 1.0, 3};
constexpr int TIME_REACH = 3;
constexpr double PULSE_GAIN_CAP = 3.0;

// Induction: edits at most this many steps apart pair up; a pair of files
// needs this many co-edits; the weight per co-edit and its cap; the most one
// step gains.
constexpr Step CO_EDIT_REACH = 4;
constexpr int CO_EDITS_NEEDED = 2;
constexpr double COUPLING_PER_CO_EDIT = 0.2;
constexpr double COUPLING_CAP = 0.6;
constexpr double INDUCTION_GAIN_CAP = 1.0;

// A dense table serves ranges up to this many slots per event (plus a floor).
constexpr std::size_t DENSE_SLOTS_PER_EVENT = 4;
constexpr std::size_t DENSE_SLOTS_FLOOR = 4096;

bool is_cause_effect(const base::Json& rel) {
  if (!rel.is_string()) return false;
  const std::string& r = rel.get_ref<const std::string&>();
  return r == "precedes" || r == "caused_fix" || r == "caused_break";
}

}  // namespace

std::optional<Step> step_of(const base::Json& v) {
  if (!views::is_int(v)) return std::nullopt;
  return views::step_key(v);
}

std::optional<Step> step_of(const FieldValue& v) {
  if (!views::is_int(v)) return std::nullopt;
  return views::step_key(v);
}

StepMap::StepMap(Step lo, Step hi, std::size_t events) : lo_(lo), hi_(hi) {
  const Step width = hi >= lo ? hi - lo + 1 : 0;
  dense_ = width <= static_cast<Step>(events * DENSE_SLOTS_PER_EVENT + DENSE_SLOTS_FLOOR);
  if (dense_) table_.assign(static_cast<std::size_t>(width), -1);
}

StepMap::StepMap(Step lo, Step hi, bool dense) : lo_(lo), hi_(hi), dense_(dense) {
  if (dense_) table_.assign(static_cast<std::size_t>(hi - lo + 1), -1);
}

std::size_t StepMap::insert(Step s) {
  std::int32_t& i = dense_ ? table_[static_cast<std::size_t>(s - lo_)] : sparse_.try_emplace(s, -1).first->second;
  if (i < 0) {
    i = static_cast<std::int32_t>(keys_.size());
    keys_.push_back(s);
    vals_.push_back(0.0);
  }
  return static_cast<std::size_t>(i);
}

void StepMap::clear() {
  if (dense_) {
    for (Step s : keys_) table_[static_cast<std::size_t>(s - lo_)] = -1;
  } else {
    sparse_.clear();
  }
  keys_.clear();
  vals_.clear();
}

Ordered order_record(const internal::FieldedQueryResult& read) {
  const EventList& events = read.result.events;
  std::vector<std::size_t> at;
  std::vector<Step> step_at(events.size());
  std::vector<Ordered::More> more(events.size());
  at.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!read.fields[i]->has_step) continue;
    // One walk over the record's members finds everything the phases read
    // beyond the fields (a record is a short list of members).
    FieldValue step;
    events[i]->each([&](std::string_view k, const FieldValue& value) {
      if (k.size() == 4) {
        if (k == "step") {
          step = value;
        } else if (k == "tool") {
          more[i].think = value.is_string() && value.str() == "think";
        }
      } else if (k.size() == 6 && k == "result") {
        more[i].result = value;
      } else if (k.size() == 3 && k == "obs") {
        more[i].obs = value;
      }
    });
    step_at[i] = views::step_key(step);
    at.push_back(i);
  }
  std::stable_sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) { return step_at[a] < step_at[b]; });
  Ordered rec;
  rec.owner = read.result.owner;
  rec.events.reserve(at.size());
  rec.fields.reserve(at.size());
  rec.steps.reserve(at.size());
  rec.more.reserve(at.size());
  for (std::size_t i : at) {
    rec.events.push_back(events[i]);
    rec.fields.push_back(read.fields[i]);
    rec.steps.push_back(step_at[i]);
    rec.more.push_back(more[i]);
  }
  return rec;
}

namespace {

// The spines of the latest few (record, graph) pairs. Both are snapshots
// that never change (a ledger or graph file that changes gives new ones),
// so a question over an unchanged record reuses the pairs instead of
// matching every edge to the record's tool calls again. Entries hold the
// snapshots weakly: one that is gone can never match.
class SpineMemo {
 public:
  std::shared_ptr<const Spine> find(const std::shared_ptr<const void>& records, const GraphEdges& edges) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Entry& e : entries_) {
      if (e.records.lock() == records && e.edges.lock() == edges) return e.spine;
    }
    return nullptr;
  }
  void store(const std::shared_ptr<const void>& records, const GraphEdges& edges, std::shared_ptr<const Spine> spine) {
    std::lock_guard<std::mutex> lock(mu_);
    if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
    entries_.push_back({records, edges, std::move(spine)});
  }

 private:
  static constexpr std::size_t kEntries = 4;
  struct Entry {
    std::weak_ptr<const void> records;
    std::weak_ptr<const std::vector<const base::Json*>> edges;
    std::shared_ptr<const Spine> spine;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

SpineMemo& spine_memo() {
  static SpineMemo memo;
  return memo;
}

// Appends the pairs of `edges` to `spine`; throws at an edge that is not a
// record or whose end is a list or a map.
void walk_edges(const Ordered& rec, const std::vector<const base::Json*>& edges, Spine& spine) {
  views::GraphKeys keys;
  std::unordered_map<std::string_view, Step> tid_step;
  tid_step.reserve(rec.events.size());
  for (std::size_t i = 0; i < rec.events.size(); ++i) {
    // A text tid is the field as it is; others are looked up as the graph
    // ends are, and a list or a map names no end.
    const std::string_view tid = rec.fields[i]->tid;
    if (tid.empty()) continue;
    if (tid.front() != '\x01') {
      tid_step[tid] = rec.steps[i];
      continue;
    }
    const auto& value = member(*rec.events[i], "tid");
    if (value.kind() != FieldValue::Kind::kOther) tid_step[keys.of(value)] = rec.steps[i];
  }
  for (const base::Json* edge : edges) {
    if (edge == nullptr || !edge->is_object()) throw std::invalid_argument("a graph edge is not a record");
    if (!is_cause_effect(member(*edge, "rel"))) continue;
    const auto from = tid_step.find(keys.of(member(*edge, "src")));
    const auto to = tid_step.find(keys.of(member(*edge, "dst")));
    if (from != tid_step.end() && to != tid_step.end()) spine.emplace_back(from->second, to->second);
  }
}

}  // namespace

Spine event_spine(std::string_view mem_dir, const Ordered& rec) {
  Spine spine;
  try {
    const GraphEdges edges = graph_edges(mem_dir);
    if (!edges) return spine;
    if (std::shared_ptr<const Spine> known = spine_memo().find(rec.owner, edges)) return *known;
    walk_edges(rec, *edges, spine);
    spine_memo().store(rec.owner, edges, std::make_shared<const Spine>(spine));
  } catch (...) {
    // The graph only adds links: the pairs found so far stand.
  }
  return spine;
}

void seed(StepMap& act, std::string_view mem_dir, std::string_view q, const Ordered& rec,
          const std::vector<OutcomeTransition>& transitions) {
  for (long long s : step_nums(q)) {
    if (s != STEP_PAST_RANGE) bump(act, s, NAMED_STEP_SEED);
  }
  const LedgerQueryResult relevant = relevant_events(mem_dir, q, RELEVANT_SEEDS);
  for (std::size_t i = 0; i < relevant.events.size(); ++i) {
    bump(act, member(*relevant.events[i], "step"),
         RELEVANT_SEED * (1.0 - static_cast<double>(i) / RELEVANT_TAPER));
  }
  for (const OutcomeTransition& t : transitions) {
    bump(act, member(t, "step"), FLIP_SEED);
    bump(act, member(t, "since_step"), FLIP_SEED);
  }
  for (std::size_t i = 0; i < rec.events.size(); ++i) {
    if (rec.more[i].think) bump(act, rec.steps[i], THINK_SEED);
  }
  const std::vector<std::string> frags = file_fragments(q, FILE_FRAGMENTS);
  if (frags.empty()) return;
  for (std::size_t i = 0; i < rec.events.size(); ++i) {
    const std::string_view path = rec.fields[i]->path;
    if (path.empty()) continue;
    for (const std::string& frag : frags) {
      if (path.find(frag) != std::string_view::npos) {
        bump(act, rec.steps[i], FILE_SEED);
        break;
      }
    }
  }
}

void time_wave(const StepMap& from, int reach, double decay, StepMap& wave) {
  wave.clear();
  std::vector<double> factor(static_cast<std::size_t>(reach) + 1);
  for (int d = 1; d <= reach; ++d) factor[static_cast<std::size_t>(d)] = std::pow(decay, static_cast<double>(d));
  auto add = [&](Step t, double v) {
    if (wave.in_range(t)) wave.slot(t) += v;
  };
  for (std::size_t i = 0; i < from.size(); ++i) {
    const Step s = from.key(i);
    const double a = from.value(i);
    for (int d = 1; d <= reach; ++d) {
      add(s - d, a * factor[static_cast<std::size_t>(d)]);
      add(s + d, a * factor[static_cast<std::size_t>(d)]);
    }
  }
}

void spine_wave(const StepMap& from, const Spine& spine, double w, StepMap& wave) {
  for (const auto& [x, y] : spine) {
    if (wave.in_range(y)) wave.slot(y) += from.get(x) * w;
    if (wave.in_range(x)) wave.slot(x) += from.get(y) * w;
  }
}

void apply_wave(StepMap& to, const StepMap& wave, double cap) {
  for (std::size_t i = 0; i < wave.size(); ++i) bump(to, wave.key(i), std::min(wave.value(i), cap));
}

void spread(StepMap& act, const Spine& spine, bool relational) {
  const Spreading& k = relational ? RELATIONAL_SPREADING : PLAIN_SPREADING;
  StepMap wave = StepMap::empty_like(act);
  for (int pulse = 0; pulse < k.n_pulses; ++pulse) {
    // `act` is only read until the wave is applied: a synchronous update.
    time_wave(act, TIME_REACH, k.t_decay, wave);
    spine_wave(act, spine, k.edge_w, wave);
    apply_wave(act, wave, PULSE_GAIN_CAP);
  }
}

EditSteps edit_steps(const Ordered& rec) {
  EditSteps out;
  for (std::size_t i = 0; i < rec.events.size(); ++i) {
    const internal::RecordFields& f = *rec.fields[i];
    if (f.ev_is != internal::Presence::kText || (f.ev != "file_edit" && f.ev != "file_create")) continue;
    if (!f.path.empty()) out.emplace_back(rec.steps[i], f.path);
  }
  return out;
}

void induction(StepMap& act, const EditSteps& edits) {
  // Pairs of distinct files (smaller path first) in order of first co-edit.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  std::map<std::pair<std::string_view, std::string_view>, int> co;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const auto& [s1, p1] = edits[i];
    for (std::size_t j = i + 1; j < edits.size(); ++j) {
      const auto& [s2, p2] = edits[j];
      if (s2 - s1 > CO_EDIT_REACH) break;
      if (p1 == p2) continue;
      const auto key = p1 < p2 ? std::make_pair(p1, p2) : std::make_pair(p2, p1);
      if (co[key]++ == 0) pairs.push_back(key);
    }
  }
  std::vector<std::pair<std::pair<std::string_view, std::string_view>, double>> coupled;
  for (const auto& key : pairs) {
    const int n = co[key];
    if (n >= CO_EDITS_NEEDED) coupled.emplace_back(key, std::min(COUPLING_CAP, COUPLING_PER_CO_EDIT * n));
  }
  if (coupled.empty()) return;
  std::unordered_map<std::string_view, std::vector<Step>> by_file;
  for (const auto& [s, p] : edits) by_file[p].push_back(s);

  auto total = [&](const std::vector<Step>& steps) {
    double sum = 0.0;
    for (Step s : steps) sum += act.get(s);
    return sum;
  };
  for (const auto& [key, w] : coupled) {
    const std::vector<Step>& steps1 = by_file[key.first];
    const std::vector<Step>& steps2 = by_file[key.second];
    const double a1 = total(steps1);
    const double a2 = total(steps2);
    const double n1 = static_cast<double>(std::max<std::size_t>(1, steps1.size()));
    const double n2 = static_cast<double>(std::max<std::size_t>(1, steps2.size()));
    for (Step s : steps2) bump(act, s, std::min(INDUCTION_GAIN_CAP, w * a1 / n2));
    for (Step s : steps1) bump(act, s, std::min(INDUCTION_GAIN_CAP, w * a2 / n1));
  }
}

}  // namespace resonance

std::string resonant_record(std::string_view mem_dir, std::string_view q, const ResonanceOptions& options) {
  using namespace resonance;
  const Ordered rec = order_record(internal::whole_record(mem_dir));
  if (rec.empty()) return {};
  StepMap act(rec.smin(), rec.smax(), rec.events.size());
  // The latest flips seed the map and, with standing_wave, are its fixes.
  const std::vector<OutcomeTransition> transitions = flips(mem_dir, nullptr, 8).transitions;
  seed(act, mem_dir, q, rec, transitions);
  const Spine spine = event_spine(mem_dir, rec);
  spread(act, spine, options.relational);
  if (options.induction) {
    try {
      induction(act, edit_steps(rec));
    } catch (...) {
      // What the pass added stays.
    }
  }
  if (options.eigen_prior) {
    try {
      eigen_prior(act, rec, spine);
    } catch (...) {
      // The pass changes `act` only at its end: it stays as it was.
    }
  }
  if (options.standing_wave && !act.empty()) standing_wave(act, rec, spine, transitions);
  if (options.pulse_echo && !act.empty()) pulse_echo(act, rec);
  return render(rec, act, q, options);
}

}  // namespace tamberlow::event_journal
