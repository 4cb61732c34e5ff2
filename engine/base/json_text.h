// JSON text in the original's default style.
#pragma once

#include "engine/base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::base {

enum class NonAscii { kEscape, kKeep };

// ", " between items and ": " after keys; floats in shortest round-trip form
// with ".0" on whole values (1.0, 1e+16, 1000000000000000.0, 0.1); NaN and
// infinities as NaN / Infinity / -Infinity. kEscape writes every non-ASCII
// character as \uXXXX (surrogate pairs above U+FFFF). Invalid UTF-8 in a
// string is written as U+FFFD, never an exception.
std::string dump_spaced(const Json& v, NonAscii mode = NonAscii::kEscape);

// The bytes dump_spaced writes for the text `s` as a string in kKeep mode
// (as the daemon writes its replies), its two quotes included, without
// writing them.
std::size_t kept_string_size(std::string_view s);

// Compact form (nlohmann's dump) that never throws on invalid UTF-8.
std::string dump_compact(const Json& v);

// Shortest round-trip repr of a double: "1.0", "0.1", "1e+16", "1e-05",
// "inf", "nan".
std::string float_repr(double d);

// Parse; nullopt on any error (never throws).
std::optional<Json> parse_json(std::string_view text);
// Deeper nesting than this is refused by parse_json (and by the scanner,
// which must agree): the original's decoder gives up long before, and every
// writer here recurses per level.
inline constexpr int kMaxJsonDepth = 1000;

}  // namespace tamberlow::base
