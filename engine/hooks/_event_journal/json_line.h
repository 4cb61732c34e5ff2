// A fast reader for one JSON line of a ledger. Reading the whole ledger is on
// the path of every question about state, causes or steps, and the general
// parser spends most of its time in its character-at-a-time lexer; this one
// scans the line in place and builds the same values.
#pragma once

#include "engine/base/value.h"

#include <optional>
#include <string_view>

namespace tamberlow::event_journal {

// The value of `text` (surrounding JSON white space allowed), or nullopt when
// it is not exactly one valid JSON value. Accepts and rejects what
// base::parse_json does for UTF-8 input: the same number kinds (non-negative
// integers unsigned, negative ones signed, the rest double; an overflowing
// double is an error), escapes and surrogate pairs checked, raw control
// characters and invalid UTF-8 in strings refused, nesting limited to the
// same depth, and a repeated key keeping its first place with the last value.
std::optional<base::Json> parse_json_line(std::string_view text);

}  // namespace tamberlow::event_journal
