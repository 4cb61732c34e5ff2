// Small Unicode scans over UTF-8 views shared by the capture code: they look
// at one code point or at the ends of a text without copying it.
#pragma once

#include <cstddef>
#include <string_view>

namespace tamberlow::event_journal {

// The code point starting at s[i]; U+FFFD for a broken sequence.
char32_t code_point_at(std::string_view s, std::size_t i);

// Alphabetic or numeric by Unicode, or "_" (a regular expression's \w).
bool is_word_char(char32_t c);

// s without Unicode white space at either end.
std::string_view strip_view(std::string_view s);

}  // namespace tamberlow::event_journal
