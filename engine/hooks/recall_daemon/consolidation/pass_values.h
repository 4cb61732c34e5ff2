// How the consolidation pass reads the fields of an entry record.
#pragma once

#include "engine/base/value.h"
#include "engine/hooks/_scoring/scoring.h"

#include <stdexcept>
#include <string>

namespace tamberlow::recall_daemon::pass_values {

using base::Json;

inline bool pinned(const Json& e) {
  const Json* v = base::find(e, "pinned");
  return v != nullptr && base::truthy(*v);
}

// `salience` as a real number, 0.5 when absent; a value that is no number
// is an error that ends the pass.
inline double salience(const Json& e) {
  const Json* v = base::find(e, "salience");
  if (v == nullptr) return 0.5;
  const std::optional<double> d = base::to_real(*v);
  if (!d) throw std::invalid_argument("salience is not a number: " + base::value_text(*v));
  return *d;
}

// A text field as text; "" when absent, empty or not text.
inline std::string text_of(const Json& e, std::string_view key) { return base::get_str(e, key); }

inline std::string id(const Json& e) { return text_of(e, "id"); }

inline bool retired(const Json& e) {
  const Json* v = base::find(e, "valid_to");
  return v != nullptr && base::truthy(*v);
}

// `valid_to` as the text compared with the retention cutoff.
inline std::string valid_to(const Json& e) {
  const Json* v = base::find(e, "valid_to");
  return v == nullptr ? std::string() : base::value_text(*v);
}

// Age in days at `now` of `valid_from`, else `created_at`; 0.0 when neither
// reads as a zoned time in the past.
inline double age_days(const Json& e, const base::DateTime& now) {
  const Json* from = base::find(e, "valid_from");
  if (from != nullptr && base::truthy(*from)) return scoring::_age_days(*from, now);
  const Json* created = base::find(e, "created_at");
  return scoring::_age_days(created != nullptr ? *created : Json(nullptr), now);
}

}  // namespace tamberlow::recall_daemon::pass_values
