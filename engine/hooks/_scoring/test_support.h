// Small helpers shared by this library's tests.
#pragma once

#include <stdexcept>
#include <string>

#include "engine/base/time.h"

namespace tamberlow::scoring::testsupport {

// A time from its ISO text; tests only use texts that parse.
inline base::DateTime at(const std::string& iso) {
  auto t = base::parse_iso(iso);
  if (!t) throw std::invalid_argument("bad test time " + iso);
  return *t;
}

// The clock of the tests that need no time of their own.
inline const base::DateTime kNow = at("2025-03-15T10:20:30+00:00");

}  // namespace tamberlow::scoring::testsupport
