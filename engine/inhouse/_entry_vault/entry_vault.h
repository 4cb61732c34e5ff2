// The entry store: where memory entries live in a memory directory and how
// the store itself renders them.
#pragma once

#include <string>

#include "engine/base/value.h"

namespace tamberlow::entry_vault {

// Default character budget of an injected context block (code points).
// Roughly a dozen one-line memories with a little room for sub-lines.
inline constexpr long long DEFAULT_BUDGET = 1500;

// The store's own one-line rendering of an entry, used when there is no
// reference moment to date it by: "- " and the trimmed text, then the id tag
// " [m:<id>]" when the entry has an id, so every injected line can still be
// traced back to its entry.
std::string _fmt_entry(const base::Json& e);

}  // namespace tamberlow::entry_vault
