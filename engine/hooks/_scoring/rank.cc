// The hybrid score: semantic similarity blended with recency, salience and a
// type prior, pinned entries lifted far above the rest.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/hooks/_scoring/scoring.h"

namespace tamberlow::scoring {

namespace {

using base::Json;

// Each element is widened to double before it is multiplied, so float input gives the same result
// as its double copy. Empty vectors and vectors of different lengths score 0 instead of throwing,
// which also keeps b[i] in range.
template <typename T>
double cosine_of(std::span<const T> a, std::span<const T> b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return 0.0;
  double dot = 0.0;
  double sa = 0.0;
  double sb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double x = a[i];
    const double y = b[i];
    dot += x * y;
    sa += x * x;
    sb += y * y;
  }
  const double na = std::sqrt(sa);
  const double nb = std::sqrt(sb);
  // An all-zero vector has no direction; without this exit the division would be 0/0 and give NaN.
  if (na == 0.0 || nb == 0.0) return 0.0;
  return dot / (na * nb);
}

// The fields the score reads, found in one pass over the entry's keys: an
// entry has some twenty keys and ranking runs over every candidate on every
// prompt, so six separate linear look-ups would dominate the cost.
struct ScoreFields {
  // A null pointer means the key is absent, while a JSON null is a non-null pointer to a null
  // value. The two score differently: absent salience counts 0.5, null salience 0. The pointers
  // borrow from the entry, which must outlive this struct.
  const Json* valid_from = nullptr;
  const Json* created_at = nullptr;
  const Json* salience = nullptr;
  const Json* type = nullptr;
  const Json* pinned = nullptr;
  const Json* id = nullptr;
};

ScoreFields read_fields(const Json& entry) {
  if (!entry.is_object()) throw std::invalid_argument("entry is not a map");
  ScoreFields f;
  for (const auto& [key, value] : entry.get_ref<const Json::object_t&>()) {
    // Comparing lengths first spares most keys a string comparison. A new field has to go under
    // the case for its exact key length, or it is never found.
    switch (key.size()) {
      case 2:
        if (key == "id") f.id = &value;
        break;
      case 4:
        if (key == "type") f.type = &value;
        break;
      case 6:
        if (key == "pinned") f.pinned = &value;
        break;
      case 8:
        if (key == "salience") f.salience = &value;
        break;
      case 10:
        if (key == "valid_from") {
          f.valid_from = &value;
        } else if (key == "created_at") {
          f.created_at = &value;
        }
        break;
      default:
        break;
    }
  }
  return f;
}

std::int64_t now_micros(const std::optional<base::DateTime>& now) {
  if (!now) return _now_dt().micros;
  if (!now->aware) throw std::invalid_argument("recency needs a reference time with a zone");
  return now->micros;
}

double recency_of(const std::optional<base::DateTime>& t, const std::optional<base::DateTime>& now,
                  double half_life_days) {
  if (!t) return 0.0;
  // A time without zone is read as UTC: its micros as written are the instant.
  double age = static_cast<double>(now_micros(now) - t->micros) / 1e6 / base::kSecondsPerDay;
  // A timestamp in the future counts as age 0 and scores 1, so recency cannot exceed 1.
  if (!(age > 0.0)) age = 0.0;
  // The floor keeps a zero or negative half-life from dividing by zero or making the score grow
  // with age. With half-life 0, an age of one day gives 0.5 to the power 1000000, which underflows
  // to 0.
  const double h = half_life_days > 0.000001 ? half_life_days : 0.000001;
  return std::pow(0.5, age / h);
}

// Absent salience is neutral at 0.5, but a falsy value such as null or false is an explicit 0.
// Anything else must read as a number, text like "1" included, or the call throws; the result is
// not clamped.
double salience_of(const Json* sal) {
  if (sal == nullptr) return 0.5;
  if (!base::truthy(*sal)) return 0.0;
  std::optional<double> v = base::to_real(*sal);
  if (!v) throw std::invalid_argument("salience is not a number: " + base::value_text(*sal));
  return *v;
}

double prior_of(const Json* type) {
  if (type == nullptr || !type->is_string()) return 0.5;
  return lookup(kTypePrior, type->get_ref<const std::string&>()).value_or(0.5);
}

double score_fields(const ScoreFields& f, double semantic, const std::optional<base::DateTime>& now, const Weights& w) {
  // created_at steps in only when valid_from is absent or falsy. A valid_from that is present but
  // unreadable, such as "soon", is still chosen and gives recency 0.
  const Json* ts = (f.valid_from != nullptr && base::truthy(*f.valid_from)) ? f.valid_from : f.created_at;
  const double rec = ts == nullptr ? 0.0 : recency_of(_parse_ts(*ts), now, RECENCY_HALFLIFE_DAYS);
  const double sal = salience_of(f.salience);
  const double prior = prior_of(f.type);
  // Keep the order of these terms: floating-point sums depend on it, and the tests compare the
  // result exactly.
  double s = w.semantic * semantic + w.recency * rec + w.salience * sal + w.type_prior * prior;
  // Added outside the weighted sum, so no choice of weights scales it. Truthiness decides, so the
  // text "no" also pins.
  if (f.pinned != nullptr && base::truthy(*f.pinned)) s += PINNED_BOOST;
  return s;
}

// Both rank_entries overloads share this loop and differ only in how `get` turns an index into a
// pointer. The result points at the caller's entries, which must outlive it. One bad entry throws
// out of the whole call, with no partial ranking.
template <typename Get>
RankedEntries rank_with(std::size_t n, Get get, const SemanticById& semantic_by_id,
                        const std::optional<base::DateTime>& now) {
  RankedEntries out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Json* entry = get(i);
    if (entry == nullptr) throw std::invalid_argument("entry is not a map");
    const ScoreFields f = read_fields(*entry);
    double semantic = 0.0;
    // An entry without a string id, or whose id is not in the map, is still ranked, with semantic
    // 0.
    if (f.id != nullptr && f.id->is_string()) {
      auto it = semantic_by_id.find(f.id->get_ref<const std::string&>());
      if (it != semantic_by_id.end()) semantic = it->second;
    }
    out.push_back({entry, score_fields(f, semantic, now, WEIGHTS)});
  }
  // Stable, so entries with equal scores keep their input order.
  std::stable_sort(out.begin(), out.end(),
                   [](const RankedEntry& a, const RankedEntry& b) { return a.score > b.score; });
  return out;
}

}  // namespace

double _cosine(std::span<const double> a, std::span<const double> b) { return cosine_of(a, b); }
double _cosine(std::span<const float> a, std::span<const float> b) { return cosine_of(a, b); }

std::optional<base::DateTime> _parse_ts(std::string_view ts) {
  if (ts.empty()) return std::nullopt;
  return base::parse_iso(ts);
}

// Null, numbers and other non-strings count as unreadable rather than as errors, so such an entry
// merely loses its recency.
std::optional<base::DateTime> _parse_ts(const base::Json& ts) {
  if (!ts.is_string()) return std::nullopt;
  return _parse_ts(std::string_view(ts.get_ref<const std::string&>()));
}

double recency_score(const base::Json& iso_ts, const std::optional<base::DateTime>& now, double half_life_days) {
  return recency_of(_parse_ts(iso_ts), now, half_life_days);
}

// Unlike rank_entries, which is fixed to WEIGHTS, this takes the caller's weights.
double hybrid_score(const base::Json& entry, double semantic, const std::optional<base::DateTime>& now,
                    const Weights& weights) {
  return score_fields(read_fields(entry), semantic, now, weights);
}

RankedEntries rank_entries(std::span<const base::Json> entries, const SemanticById& semantic_by_id,
                           const std::optional<base::DateTime>& now) {
  return rank_with(
      entries.size(), [&](std::size_t i) { return &entries[i]; }, semantic_by_id, now);
}

RankedEntries rank_entries(std::span<const base::Json* const> entries, const SemanticById& semantic_by_id,
                           const std::optional<base::DateTime>& now) {
  return rank_with(
      entries.size(), [&](std::size_t i) { return entries[i]; }, semantic_by_id, now);
}

}  // namespace tamberlow::scoring
