// The store's own texts made from entries: the rendered view of a directory
// and the fallback context block used when nothing can be ranked.
#pragma once

#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/store.h"

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tamberlow::entry_vault {

// The view file's text: a heading, then one `_fmt_entry` line per entry in
// the order given.
std::string render_view(std::span<const Record> entries);

// A context block chosen without ranking: the trimmed core text, then one
// `_fmt_entry` line per entry, pinned entries first, then those in
// `boost_ids`, then by salience (0.5 when unreadable) and the newer time
// (`valid_from`, else `created_at`), ties in the order given. Lines go in
// while the block stays within `budget` code points (the core text counts
// but always goes in; each line counts one more for its line break); pinned
// entries always go in. No input or output; the same arguments give the
// same text.
std::string select_for_injection(std::span<const Record> entries, std::string_view core_text = "",
                                 long long budget = DEFAULT_BUDGET,
                                 const std::unordered_set<std::string>& boost_ids = {});

}  // namespace tamberlow::entry_vault
