// Kept apart from testing.cc so that only tests using FakeClock link the
// clock seam of base/time.
#include "engine/base/time.h"
#include "engine/testing/testing.h"

namespace tamberlow::testing {

FakeClock::FakeClock(double start_unix) : now_(start_unix) {
  base::set_clock_for_test([this] { return now_; });
  base::set_monotonic_for_test([this] { return mono_; });
}

FakeClock::~FakeClock() {
  base::set_clock_for_test(nullptr);
  base::set_monotonic_for_test(nullptr);
}

}  // namespace tamberlow::testing
