// Whether a vector points anywhere: one whose components, held as the
// float32 the caches and the likeness keep, give a length that is neither
// zero nor beyond a float's range. A vector of zeros (a broken or
// half-loaded model's), one of components too small to survive the float,
// or one too large for its length to be taken, is like no other vector and
// says nothing of its text: it is no vector.
#pragma once

#include <span>

namespace tamberlow::base {

bool has_direction(std::span<const float> v);
bool has_direction(std::span<const double> v);

}  // namespace tamberlow::base
