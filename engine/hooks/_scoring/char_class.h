// Code-point classes shared by the hand-written scanners of this library.
#pragma once

#include <cstddef>
#include <string_view>

namespace tamberlow::scoring::detail {

// Decodes the code point at byte `i` and advances `i` past it; an invalid
// or truncated sequence reads as U+FFFD and advances one byte.
char32_t next_cp(std::string_view s, std::size_t& i);

// A letter or a number of any script (Unicode categories L* and N*).
bool is_alnum_cp(char32_t c);

// A word character as the regex engine's Unicode mode sees it: a letter, a
// number or the underscore.
inline bool is_word_cp(char32_t c) { return c == U'_' || is_alnum_cp(c); }

// Value of a decimal digit of any script, -1 for anything else.
int digit_value(char32_t c);

bool is_ascii(std::string_view s);

}  // namespace tamberlow::scoring::detail
