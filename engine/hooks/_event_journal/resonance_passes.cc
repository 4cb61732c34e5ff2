// The resonance profile's optional passes, each on the activation the one
// before left: the eigen-prior (a dominant-eigenvector share over a graph of
// nearby steps, spine pairs and same-file events), the standing wave (a
// backward activation from the record's end points, raising the steps where
// the two meet) and the pulse echo (steps whose text echoes the rare terms of
// the strongest steps, then one short pulse).
//
// Maps keep insertion order and every walk follows it, so sums are added in
// one fixed order.
#include "engine/hooks/_event_journal/resonance.h"
#include "engine/hooks/_event_journal/substring_set.h"
#include "engine/hooks/_event_journal/view_text.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace tamberlow::event_journal::resonance {

namespace {

using views::member;

// Eigen-prior: steps linked on each side with weight 0.5^d, spine pairs,
// same-file partners and their weight, iterations, share added.
constexpr int EIGEN_TIME_REACH = 3;
constexpr double EIGEN_DECAY = 0.5;
constexpr double EIGEN_SPINE_W = 0.6;
constexpr std::size_t SAME_FILE_PARTNERS = 5;
constexpr double SAME_FILE_W = 0.2;
constexpr int EIGEN_ITERATIONS = 20;
constexpr double EIGEN_SHARE = 0.9;

// Standing wave: backward sources, spreading, meeting gain.
constexpr double LAST_EDIT_SOURCE = 2.0;
constexpr double FIX_SOURCE = 1.6;
constexpr double LAST_TEST_SOURCE = 1.5;
constexpr int BACK_ITERATIONS = 2;
constexpr int BACK_REACH = 3;
constexpr double BACK_DECAY = 0.5;
constexpr double BACK_SPINE_W = 0.6;
constexpr double BACK_GAIN_CAP = 3.0;
constexpr double MEETING_W = 0.8;
constexpr double MEETING_CAP = 2.5;

// Pulse echo: peaks, terms per peak and their shortest length, the rarity
// bound (at most max(ECHO_DF_FLOOR, events / ECHO_DF_DIVISOR) texts), gain
// per echo term and its cap, final pulse reach and cap.
constexpr std::size_t ECHO_PEAKS = 8;
constexpr std::size_t ECHO_TERMS_PER_PEAK = 3;
constexpr std::size_t ECHO_TERM_CHARS = 5;
constexpr std::size_t ECHO_DF_FLOOR = 3;
constexpr std::size_t ECHO_DF_DIVISOR = 12;
constexpr double ECHO_GAIN = 0.5;
constexpr double ECHO_GAIN_CAP = 1.2;
constexpr int FINAL_REACH = 2;
constexpr double FINAL_DECAY = 0.5;
constexpr double FINAL_GAIN_CAP = 2.0;

bool kind_is(const internal::RecordFields& f, std::string_view kind) {
  return f.ev_is == internal::Presence::kText && f.ev == kind;
}
bool is_edit(const internal::RecordFields& f) { return kind_is(f, "file_edit") || kind_is(f, "file_create"); }

// The neighbour graph of the eigen-prior, its sources and each source's
// targets in the order they were first linked, weights summed in the order
// the links were made.
struct NeighbourGraph {
  std::vector<std::uint32_t> sources;
  std::vector<std::size_t> begin;  // per source, into targets; one extra at the end
  std::vector<std::uint32_t> targets;
  std::vector<double> weights;
};

struct Link {
  std::uint32_t u;
  std::uint32_t t;
  double w;
};

NeighbourGraph group_links(const std::vector<Link>& links, std::size_t nodes) {
  // Sources in order of their first link.
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint32_t> rank(nodes, kNone);
  NeighbourGraph g;
  for (const Link& l : links) {
    if (rank[l.u] == kNone) {
      rank[l.u] = static_cast<std::uint32_t>(g.sources.size());
      g.sources.push_back(l.u);
    }
  }
  // Links bucketed by source rank, keeping their order.
  std::vector<std::size_t> start(g.sources.size() + 1, 0);
  for (const Link& l : links) ++start[rank[l.u] + 1];
  for (std::size_t r = 0; r < g.sources.size(); ++r) start[r + 1] += start[r];
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  std::vector<std::uint32_t> order(links.size());
  for (std::uint32_t i = 0; i < links.size(); ++i) order[fill[rank[links[i].u]]++] = i;
  // Within a source, one entry per target at its first link.
  std::vector<std::size_t> at(nodes, SIZE_MAX);
  g.begin.reserve(g.sources.size() + 1);
  for (std::size_t r = 0; r < g.sources.size(); ++r) {
    g.begin.push_back(g.targets.size());
    for (std::size_t k = start[r]; k < start[r + 1]; ++k) {
      const Link& l = links[order[k]];
      if (at[l.t] == SIZE_MAX) {
        at[l.t] = g.targets.size();
        g.targets.push_back(l.t);
        g.weights.push_back(0.0);
      }
      g.weights[at[l.t]] += l.w;
    }
    for (std::size_t k = g.begin.back(); k < g.targets.size(); ++k) at[g.targets[k]] = SIZE_MAX;
  }
  g.begin.push_back(g.targets.size());
  return g;
}

// One short pulse from every active step, the echo gains included.
void final_pulse(StepMap& act) {
  StepMap wave = StepMap::empty_like(act);
  time_wave(act, FINAL_REACH, FINAL_DECAY, wave);
  apply_wave(act, wave, FINAL_GAIN_CAP);
}

}  // namespace

bool eigen_prior(StepMap& act, const Ordered& rec, const Spine& spine) {
  const Step smin = rec.smin(), smax = rec.smax();
  // Node ids for the steps in play, in order of first sight.
  StepMap nodes(smin, smax, rec.events.size());
  auto id = [&](Step s) { return static_cast<std::uint32_t>(nodes.insert(s)); };
  for (Step s : rec.steps) id(s);

  std::vector<Link> links;
  links.reserve(rec.events.size() * (2 * EIGEN_TIME_REACH + 2 * SAME_FILE_PARTNERS) + 2 * spine.size());
  auto add = [&](Step u, Step t, double w) {
    if (u != t) links.push_back({id(u), id(t), w});
  };
  double decay[EIGEN_TIME_REACH + 1];
  for (int d = 1; d <= EIGEN_TIME_REACH; ++d) decay[d] = std::pow(EIGEN_DECAY, static_cast<double>(d));
  for (Step s : rec.steps) {
    for (int d = 1; d <= EIGEN_TIME_REACH; ++d) {
      if (s - d >= smin) add(s, s - d, decay[d]);
      if (s + d <= smax) add(s, s + d, decay[d]);
    }
  }
  for (const auto& [a, b] : spine) {
    add(a, b, EIGEN_SPINE_W);
    add(b, a, EIGEN_SPINE_W);
  }
  std::vector<std::vector<Step>> path_steps;
  std::unordered_map<std::string_view, std::size_t> path_at;
  for (std::size_t i = 0; i < rec.events.size(); ++i) {
    const std::string_view p = rec.fields[i]->path;
    if (p.empty()) continue;
    auto [it, fresh] = path_at.try_emplace(p, path_steps.size());
    if (fresh) path_steps.emplace_back();
    path_steps[it->second].push_back(rec.steps[i]);
  }
  for (const std::vector<Step>& ss : path_steps) {
    for (std::size_t i = 0; i < ss.size(); ++i) {
      for (std::size_t j = i + 1; j < std::min(i + 1 + SAME_FILE_PARTNERS, ss.size()); ++j) {
        add(ss[i], ss[j], SAME_FILE_W);
        add(ss[j], ss[i], SAME_FILE_W);
      }
    }
  }
  const NeighbourGraph g = group_links(links, nodes.size());
  if (g.targets.empty()) return false;  // no largest value to divide by

  // The iterate's keys after the first round are the targets in the order
  // they are first reached, the same every round.
  std::vector<std::uint32_t> reached;
  std::vector<char> is_reached(nodes.size(), 0);
  for (std::uint32_t t : g.targets) {
    if (!is_reached[t]) {
      is_reached[t] = 1;
      reached.push_back(t);
    }
  }
  std::vector<double> v(nodes.size(), 0.0), nv(nodes.size(), 0.0);
  for (Step s : rec.steps) v[static_cast<std::size_t>(nodes.index(s))] = 1.0;
  for (int round = 0; round < EIGEN_ITERATIONS; ++round) {
    for (std::uint32_t t : reached) nv[t] = 0.0;
    for (std::size_t r = 0; r < g.sources.size(); ++r) {
      const double a = v[g.sources[r]];
      for (std::size_t k = g.begin[r]; k < g.begin[r + 1]; ++k) nv[g.targets[k]] += a * g.weights[k];
    }
    double norm = nv[reached.front()];
    for (std::uint32_t t : reached) norm = std::max(norm, nv[t]);
    if (norm == 0.0) norm = 1.0;
    std::fill(v.begin(), v.end(), 0.0);
    for (std::uint32_t t : reached) v[t] = nv[t] / norm;
  }
  for (std::uint32_t t : reached) bump(act, nodes.key(t), EIGEN_SHARE * v[t]);
  return true;
}

void standing_wave(StepMap& act, const Ordered& rec, const Spine& spine,
                   const std::vector<OutcomeTransition>& transitions) {
  StepMap back(rec.smin(), rec.smax(), rec.events.size());
  std::vector<std::string_view> paths;
  std::unordered_map<std::string_view, Step> last_edit;
  std::optional<Step> last_test;
  for (std::size_t i = 0; i < rec.events.size(); ++i) {
    const internal::RecordFields& f = *rec.fields[i];
    if (is_edit(f) && !f.path.empty()) {
      auto [it, fresh] = last_edit.insert_or_assign(f.path, rec.steps[i]);
      if (fresh) paths.push_back(f.path);
    }
    if (kind_is(f, "test_run")) last_test = rec.steps[i];
  }
  for (std::string_view p : paths) bump(back, last_edit[p], LAST_EDIT_SOURCE);
  for (const OutcomeTransition& t : transitions) {
    const auto& to = member(t, "to");
    if (!to.is_string() || to.get_ref<const std::string&>() != "pass") continue;
    bump(back, member(t, "step"), FIX_SOURCE);
    bump(back, member(t, "since_step"), FIX_SOURCE);
  }
  if (last_test) bump(back, *last_test, LAST_TEST_SOURCE);

  StepMap w2 = StepMap::empty_like(back);
  for (int round = 0; round < BACK_ITERATIONS; ++round) {
    time_wave(back, BACK_REACH, BACK_DECAY, w2);
    spine_wave(back, spine, BACK_SPINE_W, w2);
    apply_wave(back, w2, BACK_GAIN_CAP);
  }

  // Only steps already in `act` are raised.
  const std::size_t keys = act.size();
  for (std::size_t i = 0; i < keys; ++i) {
    const double w = act.value(i) * back.get(act.key(i));
    if (w > 0) act.value(i) += std::min(MEETING_W * w, MEETING_CAP);
  }
}

void pulse_echo(StepMap& act, const Ordered& rec) {
  // The echo peaks: the strongest steps, ties in key order.
  std::vector<std::size_t> by_strength(act.size());
  for (std::size_t i = 0; i < by_strength.size(); ++i) by_strength[i] = i;
  const std::size_t n_peaks = std::min(ECHO_PEAKS, by_strength.size());
  std::partial_sort(by_strength.begin(), by_strength.begin() + static_cast<std::ptrdiff_t>(n_peaks), by_strength.end(),
                    [&](std::size_t a, std::size_t b) {
                      return act.value(a) > act.value(b) || (act.value(a) == act.value(b) && a < b);
                    });
  std::vector<Step> peaks;
  for (std::size_t i = 0; i < n_peaks; ++i) peaks.push_back(act.key(by_strength[i]));
  auto is_peak = [&](Step s) { return std::find(peaks.begin(), peaks.end(), s) != peaks.end(); };

  // A step's text is that of its last event; `unit` numbers the steps.
  std::vector<std::size_t> last_of;
  std::vector<std::size_t> unit_of(rec.events.size());
  for (std::size_t i = 0; i < rec.events.size(); ++i) {
    if (i == 0 || rec.steps[i] != rec.steps[i - 1]) {
      last_of.push_back(i);
    } else {
      last_of.back() = i;
    }
    unit_of[i] = last_of.size() - 1;
  }
  auto unit_at = [&](Step s) -> std::optional<std::size_t> {
    const auto it = std::lower_bound(rec.steps.begin(), rec.steps.end(), s);
    if (it == rec.steps.end() || *it != s) return std::nullopt;
    return unit_of[static_cast<std::size_t>(it - rec.steps.begin())];
  };

  // Terms the peaks could echo, in order of first appearance per peak.
  std::vector<std::string> peak_texts(peaks.size());
  std::vector<std::string> cands;
  std::unordered_map<std::string_view, std::size_t> cand_id;
  std::vector<std::vector<std::size_t>> peak_terms(peaks.size());
  for (std::size_t p = 0; p < peaks.size(); ++p) {
    const std::optional<std::size_t> u = unit_at(peaks[p]);
    if (!u) continue;
    peak_texts[p] = views::event_text(*rec.events[last_of[*u]], rec.fields[last_of[*u]]);
    std::unordered_set<std::string_view> seen;
    views::for_each_term(peak_texts[p], [&](std::string_view t) {
      if (t.size() < ECHO_TERM_CHARS || kFsStop.count(t) || !seen.insert(t).second) return;
      auto [it, fresh] = cand_id.try_emplace(t, cands.size());
      if (fresh) cands.emplace_back(t);
      peak_terms[p].push_back(it->second);
    });
  }
  if (cands.empty()) return final_pulse(act);

  // One pass over the step texts: in how many each candidate is a term, and
  // which candidates each holds as a substring (the echo test).
  std::vector<std::size_t> df(cands.size(), 0);
  std::vector<std::uint32_t> hits;
  std::vector<std::size_t> hit_start(last_of.size() + 1, 0);
  {
    std::vector<bool> term_length(256, false);
    for (const std::string& t : cands) term_length[std::min<std::size_t>(t.size(), 255)] = true;
    const views::SubstringSet matcher(cands);
    std::vector<std::size_t> term_in(cands.size(), SIZE_MAX), sub_in(cands.size(), SIZE_MAX);
    for (std::size_t u = 0; u < last_of.size(); ++u) {
      const std::string text = views::event_text(*rec.events[last_of[u]], rec.fields[last_of[u]]);
      views::for_each_term(text, [&](std::string_view t) {
        if (!term_length[std::min<std::size_t>(t.size(), 255)]) return;
        auto it = cand_id.find(t);
        if (it != cand_id.end() && term_in[it->second] != u) {
          term_in[it->second] = u;
          ++df[it->second];
        }
      });
      hit_start[u] = hits.size();
      matcher.scan(text, [&](std::int32_t id) {
        const auto c = static_cast<std::size_t>(id);
        if (sub_in[c] != u) {
          sub_in[c] = u;
          hits.push_back(static_cast<std::uint32_t>(c));
        }
      });
    }
    hit_start[last_of.size()] = hits.size();
  }

  const std::size_t df_bound = std::max(ECHO_DF_FLOOR, rec.events.size() / ECHO_DF_DIVISOR);
  std::vector<char> is_echo(cands.size(), 0);
  bool any_echo = false;
  for (std::vector<std::size_t>& toks : peak_terms) {
    std::erase_if(toks, [&](std::size_t c) { return df[c] == 0 || df[c] > df_bound; });
    std::stable_sort(toks.begin(), toks.end(), [&](std::size_t a, std::size_t b) { return df[a] < df[b]; });
    for (std::size_t k = 0; k < std::min(ECHO_TERMS_PER_PEAK, toks.size()); ++k) is_echo[toks[k]] = any_echo = true;
  }

  if (any_echo) {
    for (std::size_t i = 0; i < rec.events.size(); ++i) {
      if (is_peak(rec.steps[i])) continue;
      const std::size_t u = unit_of[i];
      std::size_t n_hit = 0;
      for (std::size_t k = hit_start[u]; k < hit_start[u + 1]; ++k) n_hit += is_echo[hits[k]] != 0;
      if (n_hit > 0) bump(act, rec.steps[i], std::min(ECHO_GAIN * static_cast<double>(n_hit), ECHO_GAIN_CAP));
    }
  }

  final_pulse(act);
}

}  // namespace tamberlow::event_journal::resonance
