// The phases of the resonance profile (resonant_record): the record in step
// order, the activation map and its seeding and spreading, the optional
// passes, and the budgeted rendering. Internal to the view; the tests drive
// each phase on its own.
#pragma once

#include "engine/hooks/_event_journal/ledger_store.h"
#include "engine/hooks/_event_journal/ledger_views.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamberlow::event_journal::resonance {

// Wide enough for any integer JSON holds, and for steps a few past either end.
using Step = __int128;

struct StepHash {
  std::size_t operator()(Step s) const {
    const auto u = static_cast<unsigned __int128>(s);
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(u) ^ static_cast<std::uint64_t>(u >> 64) * 0x9e3779b97f4a7c15ULL);
  }
};

// The integer step a value names; nullopt for anything else (a fraction, a
// text, a boolean, null).
std::optional<Step> step_of(const base::Json& v);
std::optional<Step> step_of(const FieldValue& v);

// A map from the steps lo..hi to doubles that remembers the order in which
// its keys were first inserted (the order every walk over it follows). A
// read never inserts. Over a range not much wider than the record the keys
// are found through a dense table; a record whose stored steps lie far apart
// gets a hash table instead.
class StepMap {
 public:
  StepMap(Step lo, Step hi, std::size_t events);
  // An empty map over the same range, found the same way.
  static StepMap empty_like(const StepMap& other) { return StepMap(other.lo_, other.hi_, other.dense_); }

  bool in_range(Step s) const { return s >= lo_ && s <= hi_; }
  // The value at s, or nullptr / 0.0 when s has no entry.
  const double* find(Step s) const {
    const std::int32_t i = index(s);
    return i < 0 ? nullptr : &vals_[static_cast<std::size_t>(i)];
  }
  double get(Step s) const {
    const double* v = find(s);
    return v ? *v : 0.0;
  }
  // The entry of s (in range), appended with 0.0 when it has none.
  double& slot(Step s) { return vals_[insert(s)]; }
  // The position of s in insertion order, appending it with 0.0 when it
  // has no entry (s in range); -1 from index() when it has none.
  std::size_t insert(Step s);
  std::int32_t index(Step s) const {
    if (!in_range(s)) return -1;
    if (dense_) return table_[static_cast<std::size_t>(s - lo_)];
    auto it = sparse_.find(s);
    return it == sparse_.end() ? -1 : it->second;
  }

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  // The i-th key in insertion order, and its value.
  Step key(std::size_t i) const { return keys_[i]; }
  double value(std::size_t i) const { return vals_[i]; }
  double& value(std::size_t i) { return vals_[i]; }
  // Forgets every entry (the range stays).
  void clear();

  Step lo() const { return lo_; }
  Step hi() const { return hi_; }

 private:
  StepMap(Step lo, Step hi, bool dense);

  Step lo_;
  Step hi_;
  bool dense_;
  std::vector<std::int32_t> table_;
  std::unordered_map<Step, std::int32_t, StepHash> sparse_;
  std::vector<Step> keys_;
  std::vector<double> vals_;
};

// `bump`: adds a to the activation of s when s lies in the map's range
// (zero and negative amounts too; a new key goes last); else nothing.
inline void bump(StepMap& act, Step s, double a) {
  if (act.in_range(s)) act.slot(s) += a;
}
inline void bump(StepMap& act, const base::Json& s, double a) {
  if (const std::optional<Step> st = step_of(s)) bump(act, *st, a);
}
inline void bump(StepMap& act, const FieldValue& s, double a) {
  if (const std::optional<Step> st = step_of(s)) bump(act, *st, a);
}

// A pulse in three moves. time_wave empties `wave`, then for each entry s
// of `from` in order and d = 1..reach adds its value times decay^d at s - d,
// then at s + d; spine_wave adds from[x] * w at y, then from[y] * w at x,
// per pair; apply_wave bumps `to` by each entry of `wave` in order, capped
// at `cap`. Steps outside the wave's range are left out, as applying would
// drop them.
void time_wave(const StepMap& from, int reach, double decay, StepMap& wave);
void spine_wave(const StepMap& from, const std::vector<std::pair<Step, Step>>& spine, double w, StepMap& wave);
void apply_wave(StepMap& to, const StepMap& wave, double cap);

// The events with an integer step, stably sorted by it, with their fields.
struct Ordered {
  // Members the phases read that the fields do not hold, found in the same
  // walk over each record as its step: null when absent.
  struct More {
    // Null when absent.
    FieldValue result;
    FieldValue obs;
    bool think = false;  // `tool` is "think"
  };
  EventList events;
  std::vector<const internal::RecordFields*> fields;
  std::vector<Step> steps;
  std::vector<More> more;
  // Keeps the records alive.
  std::shared_ptr<const void> owner;

  bool empty() const { return events.empty(); }
  Step smin() const { return steps.front(); }
  Step smax() const { return steps.back(); }
};
Ordered order_record(const internal::FieldedQueryResult& read);

// Pairs of steps the relation graph's cause-and-effect edges join.
using Spine = std::vector<std::pair<Step, Step>>;
// The pairs of "precedes", "caused_fix" and "caused_break" edges whose two
// ends are tool-call ids of the record; a failure of the graph keeps the
// pairs found before it.
Spine event_spine(std::string_view mem_dir, const Ordered& rec);

// The seeds of the question, in the order that fixes the map's key order.
void seed(StepMap& act, std::string_view mem_dir, std::string_view q, const Ordered& rec,
          const std::vector<OutcomeTransition>& transitions);

// The synchronous pulses over time and along the spine.
void spread(StepMap& act, const Spine& spine, bool relational);

// (step, path) of every edit or creation with a path, in step order.
using EditSteps = std::vector<std::pair<Step, std::string_view>>;
EditSteps edit_steps(const Ordered& rec);
// Activation carried between files edited together (guarded by the caller).
void induction(StepMap& act, const EditSteps& edits);

// The optional passes. eigen_prior returns false when the pass ended
// without touching `act` (nothing to iterate); the other two are unguarded.
bool eigen_prior(StepMap& act, const Ordered& rec, const Spine& spine);
void standing_wave(StepMap& act, const Ordered& rec, const Spine& spine,
                   const std::vector<OutcomeTransition>& transitions);
void pulse_echo(StepMap& act, const Ordered& rec);

// The text of the profile from the final activation.
std::string render(const Ordered& rec, const StepMap& act, std::string_view q, const ResonanceOptions& options);

// `txt` whole when it has at most `cap` characters, else its head and tail
// around " …[N chars omitted]… ".
std::string _head_tail(std::string_view txt, long long cap);

}  // namespace tamberlow::event_journal::resonance
