// What a reader is shown of a memory's text.
//
// A memory is a sentence or a few, but nothing keeps a client from storing
// a pasted log as one, and every listing, search and block that showed it
// would carry it whole into an agent's context, again at every later call.
// So every text made for a reader shows a memory text longer than
// SHOWN_TEXT_CHARS code points cut to its head, closed by a marker that
// names the whole length and the entry's id. The store keeps the text
// whole, and `get` of the id answers it whole; nothing here writes.
#pragma once

#include "engine/base/value.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::entry_vault {

using base::Json;

// Code points of a memory text a reader is shown at most; far above a fact,
// which is one self-contained sentence (its detail and command have keys
// of their own, each cut when stored).
inline constexpr std::size_t SHOWN_TEXT_CHARS = 1000;

// The key a listed entry whose text is shown cut carries: the length of the
// whole text, trimmed, in code points.
inline constexpr std::string_view TEXT_CHARS_KEY = "text_chars";

// The entry's text as a reader is shown it on the one line of its entry:
// its "text" (a text as it is, another given value in its printed form,
// else ""), trimmed; when that is longer than SHOWN_TEXT_CHARS code points,
// its first SHOWN_TEXT_CHARS, trimmed again, then " … [cut: 1000 of <whole
// length> characters; get <id> for the whole text]" (without the get part
// for an entry without an id); every line break in it shown as
// base::LINE_BREAK_MARK, so the id that closes the line stands on it.
std::string shown_text(const Json& entry);

// The entry as a listing shows it: nullopt when its text shows whole (the
// record serves as it is), else a copy whose "text" is shown_text's and
// whose TEXT_CHARS_KEY holds the whole text's length.
std::optional<Json> cut_entry(const Json& entry);

// cut_entry applied to every entry of `entries` (a list; anything else is
// left alone), in place.
void cut_entries(Json& entries);

}  // namespace tamberlow::entry_vault
