/*
 * Turns JSON values and record fields into string keys, each a view of the caller's own text or of
 * a form stored in the object.
 */
#include "engine/hooks/_event_journal/graph_keys.h"

#include <cmath>
#include <stdexcept>

namespace tamberlow::event_journal::views {

std::string_view GraphKeys::of(const base::Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  std::string form = "\xff";
  if (v.is_null()) {
    form += "null";
  } else if (v.is_boolean()) {
    form += v.get<bool>() ? "1" : "0";
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // 3.0 gives "3", as the integer 3 does; the bound keeps the cast within long long.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      form += std::to_string(static_cast<long long>(d));
    } else {
      form += v.dump();
    }
  } else if (v.is_number()) {
    form += v.dump();
  } else {
    throw std::invalid_argument("a graph value that is a list or a map cannot name an event");
  }
  // Growing a deque at its end moves no element, so views handed out earlier stay valid.
  return arena_.emplace_back(std::move(form));
}

std::string_view GraphKeys::of(const FieldValue& v) {
  if (v.is_string()) return v.str();
  if (v.kind() == FieldValue::Kind::kOther) return of(v.other_json());
  return of(v.to_json());
}

}  // namespace tamberlow::event_journal::views
