// Reading values of a host's transcript records, which carry whatever types
// the host (or a hand edit) put there: "empty" follows the truthiness rule,
// and a value where a text is expected is turned into text.
#pragma once

#include "engine/base/value.h"

#include <string>
#include <string_view>

namespace tamberlow::event_journal {

// Strings as they are, anything else in its printed form (42, True, ['a']).
std::string as_text(const base::Json& v);

// The value of `key` when present and non-empty (not null, false, 0, "",
// [] or {}), else nullptr.
const base::Json* non_empty(const base::Json& obj, std::string_view key);

// as_text of a non-empty value of `key`, else `dflt`.
std::string non_empty_text(const base::Json& obj, std::string_view key, std::string_view dflt = "");

// The value of `key` when present and not null, else nullptr.
const base::Json* given(const base::Json& obj, std::string_view key);

}  // namespace tamberlow::event_journal
