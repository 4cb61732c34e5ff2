// Unicode text helpers: code points, the original's whitespace, lines, case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::base {

bool is_valid_utf8(std::string_view s);
// Replace every invalid sequence with U+FFFD.
std::string sanitize_utf8(std::string_view s);
std::u32string to_u32(std::string_view s);        // invalid bytes -> U+FFFD
std::string from_u32(std::u32string_view s);
// The code point starting at byte `i` of `s` (i < s.size()) and the number of
// bytes it takes; an ill-formed sequence reads as U+FFFD, one maximal
// subpart at a time, as to_u32 reads it.
std::size_t decode_cp(std::string_view s, std::size_t i, char32_t* cp);

// `s` fit to stand in one line of a log whatever it holds: line feed,
// carriage return and tab read "\n", "\r", "\t"; every other control
// (U+0000..U+001F, U+007F, U+0080..U+009F) and the line and paragraph
// separators U+2028, U+2029 read "\xHH" or "\uHHHH"; each byte of an
// ill-formed UTF-8 sequence reads "\xHH". Everything else, backslashes
// included, stays as it is: the escapes keep a text from breaking or
// forging lines, they are not meant to be read back.
std::string printable_line(std::string_view s);

// Lengths and cuts in code points. Indices follow slice rules: negative
// counts from the end, out of range is clamped.
std::size_t cp_len(std::string_view s);
std::string cp_slice(std::string_view s, long long start, long long end);
std::string cp_head(std::string_view s, std::size_t n);   // first n code points

// The original's whitespace: \t\n\v\f\r, U+001C..U+001F, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c);
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
std::string strip_chars(std::string_view s, std::string_view chars);  // ASCII set
std::vector<std::string> split_ws(std::string_view s);               // split() with no separator
std::vector<std::string> split_on(std::string_view s, std::string_view sep);  // split(sep)

// split("\n") keeps a trailing empty piece; this is the "\n only" form.
std::vector<std::string> split_lf(std::string_view s);
// splitlines(): every line break (\n \r \r\n \v \f \x1c-\x1e \x85 U+2028 U+2029), no trailing empty.
std::vector<std::string> split_lines(std::string_view s);

// Full Unicode mappings through ICU ("ΑΣ" -> "ας", "ß" casefolds to "ss").
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string casefold(std::string_view s);

std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool starts_with(std::string_view s, std::string_view p);
bool ends_with(std::string_view s, std::string_view p);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// The mark a line break inside a one-line excerpt is shown as (U+23CE).
inline constexpr std::string_view LINE_BREAK_MARK = "\u23CE";
// `s` as one line: every line break ("\n", "\r\n" or a lone "\r") shown
// as LINE_BREAK_MARK.
std::string one_line(std::string_view s);

}  // namespace tamberlow::base
