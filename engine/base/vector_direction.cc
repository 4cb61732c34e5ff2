#include "engine/base/vector_direction.h"

#include <cfloat>
#include <cmath>

namespace tamberlow::base {

namespace {

// The squares as the likeness takes them, in float: a square that vanishes
// there adds nothing, one past a float's range is infinite (and a NaN
// stays one), so the sum says it all; it is added in double, and a sum past
// half a float's range may not survive the float's own adding.
bool directed_sum(double sum) { return sum > 0.0 && sum <= static_cast<double>(FLT_MAX) / 2.0; }

}  // namespace

bool has_direction(std::span<const float> v) {
  double sum = 0.0;
  for (const float f : v) sum += static_cast<double>(f * f);
  return directed_sum(sum);
}

bool has_direction(std::span<const double> v) {
  double sum = 0.0;
  for (const double x : v) {
    // Also false for a NaN; a float could not hold it.
    if (!(std::fabs(x) <= static_cast<double>(FLT_MAX))) return false;
    const float f = static_cast<float>(x);
    sum += static_cast<double>(f * f);
  }
  return directed_sum(sum);
}

}  // namespace tamberlow::base
