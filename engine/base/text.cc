#include "engine/base/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace tamberlow::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_cont(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// The sequence at s[i] when its first byte is not ASCII; see decode_at.
[[gnu::noinline]] std::size_t decode_multi(std::string_view s, std::size_t i, char32_t* cp, bool* ok) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *ok = true;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *ok = false;
    *cp = kReplacement;
    return 1;
  }
  std::size_t n = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + n >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i + n]);
    const bool fits = k == 0 ? (b >= lo && b <= hi) : is_cont(b);
    if (!fits) break;
    value = (value << 6) | (b & 0x3F);
    ++n;
  }
  if (n != need + 1) {
    *ok = false;
    *cp = kReplacement;
    return n;
  }
  *cp = value;
  return n;
}

// Decodes the sequence starting at s[i]. Returns the number of bytes consumed
// and stores the code point (U+FFFD for an ill-formed sequence) in *cp and
// whether it was well formed in *ok. Ill-formed input is consumed one
// "maximal subpart" at a time, so each broken sequence becomes exactly one
// U+FFFD, as the original's "replace" error handler does.
// ASCII, the common case, is read here; the rest out of line.
inline std::size_t decode_at(std::string_view s, std::size_t i, char32_t* cp, bool* ok) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *ok = true;
    *cp = b0;
    return 1;
  }
  return decode_multi(s, i, cp, ok);
}

// The length of the run of ASCII bytes that starts at s[i], read eight
// bytes at a time.
std::size_t ascii_run(std::string_view s, std::size_t i) {
  const std::size_t start = i;
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i - start;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Code points [from, to) of s as UTF-8, each ill-formed sequence written as
// U+FFFD; the rest is copied byte for byte.
std::string code_points(std::string_view s, std::size_t from, std::size_t to) {
  std::string out;
  if (to <= from) return out;
  out.reserve(std::min(s.size(), to - from));
  std::size_t index = 0;
  for (std::size_t i = 0; i < s.size() && index < to; ++index) {
    char32_t cp;
    bool ok;
    const std::size_t len = decode_at(s, i, &cp, &ok);
    if (index >= from) {
      if (ok) {
        out.append(s.data() + i, len);
      } else {
        append_utf8(out, kReplacement);
      }
    }
    i += len;
  }
  return out;
}

bool all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Python-style slice bound: negative counts from the end, then clamp.
std::size_t slice_bound(long long i, std::size_t n) {
  const auto len = static_cast<long long>(n);
  if (i < 0) i += len;
  if (i < 0) return 0;
  if (i > len) return n;
  return static_cast<std::size_t>(i);
}

// Line breaks of splitlines(); \r\n is handled by the caller.
bool is_line_break(char32_t c) {
  switch (c) {
    case '\n': case '\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// Runs an ICU UTF-16 case mapping over valid UTF-8 text.
std::string icu_map(std::string_view s, int32_t (*map)(UChar*, int32_t, const UChar*, int32_t, UErrorCode*)) {
  const std::string clean = sanitize_utf8(s);
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, clean.data(), static_cast<int32_t>(clean.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return clean;
  std::u16string src(static_cast<std::size_t>(len16), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8(src.data(), len16, nullptr, clean.data(), static_cast<int32_t>(clean.size()), &err);
  if (U_FAILURE(err)) return clean;

  // Full mappings can grow the text (ß -> SS), so size the buffer by asking.
  std::u16string dst(src.size() + 16, u'\0');
  err = U_ZERO_ERROR;
  int32_t got = map(dst.data(), static_cast<int32_t>(dst.size()), src.data(), len16, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dst.assign(static_cast<std::size_t>(got), u'\0');
    err = U_ZERO_ERROR;
    got = map(dst.data(), got, src.data(), len16, &err);
  }
  if (U_FAILURE(err)) return clean;

  int32_t len8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &len8, dst.data(), got, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return clean;
  std::string out(static_cast<std::size_t>(len8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, nullptr, dst.data(), got, &err);
  if (U_FAILURE(err)) return clean;
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    i += ascii_run(s, i);
    if (i == s.size()) break;
    char32_t cp;
    bool ok;
    i += decode_at(s, i, &cp, &ok);
    if (!ok) return false;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) { return code_points(s, 0, s.size()); }

std::string printable_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {  // the common case, one byte at a time
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp;
    bool ok;
    const std::size_t n = decode_at(s, i, &cp, &ok);
    if (!ok) {
      for (std::size_t k = 0; k < n; ++k) out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i + k]));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
    } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    bool ok;
    i += decode_at(s, i, &cp, &ok);
    out.push_back(cp);
  }
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::size_t cp_len(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t run = ascii_run(s, i);  // one code point a byte
    i += run;
    n += run;
    if (i == s.size()) break;
    char32_t cp;
    bool ok;
    i += decode_at(s, i, &cp, &ok);
    ++n;
  }
  return n;
}

std::string cp_slice(std::string_view s, long long start, long long end) {
  const std::size_t n = cp_len(s);
  return code_points(s, slice_bound(start, n), slice_bound(end, n));
}

std::string cp_head(std::string_view s, std::size_t n) { return code_points(s, 0, n); }

bool is_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x1C && c <= 0x20) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

// Strip helpers work on byte offsets of the original text, so nothing but the
// stripped ends changes (invalid bytes count as non-space and are kept).
namespace {

// Where the leading white space of `s` ends.
std::size_t space_head(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    bool ok;
    const std::size_t n = decode_at(s, i, &cp, &ok);
    if (!ok || !is_space(cp)) break;
    i += n;
  }
  return i;
}

// Where the last character of s[from..] that is no white space ends (`from`
// when there is none). An ASCII byte is a character of its own wherever it
// stands (no sequence of several bytes holds one), so the white space at the
// end is read from the back while it is ASCII; what ends in another
// character is read from `from` on, as a broken sequence reads only so.
std::size_t kept_end(std::string_view s, std::size_t from) {
  std::size_t end = s.size();
  while (end > from) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b >= 0x80) break;
    if (!is_space(b)) return end;
    --end;
  }
  std::size_t keep = from;
  for (std::size_t i = from; i < end;) {
    char32_t cp;
    bool ok;
    const std::size_t n = decode_at(s, i, &cp, &ok);
    i += n;
    if (!ok || !is_space(cp)) keep = i;
  }
  return keep;
}

}  // namespace

std::string lstrip(std::string_view s) { return std::string(s.substr(space_head(s))); }

std::string rstrip(std::string_view s) { return std::string(s.substr(0, kept_end(s, 0))); }

std::string strip(std::string_view s) {
  const std::size_t head = space_head(s);
  return std::string(s.substr(head, kept_end(s, head) - head));
}

std::string strip_chars(std::string_view s, std::string_view chars) {
  const std::size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return "";
  const std::size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  std::size_t word_start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    bool ok;
    const std::size_t n = decode_at(s, i, &cp, &ok);
    const bool space = ok && is_space(cp);
    if (space && word_start != std::string_view::npos) {
      out.emplace_back(s.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = i;
    }
    i += n;
  }
  if (word_start != std::string_view::npos) out.emplace_back(s.substr(word_start));
  return out;
}

// An empty separator (an error in the original) yields the text whole.
std::vector<std::string> split_on(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(sep, pos);
    if (hit == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, hit - pos));
    pos = hit + sep.size();
  }
}

std::vector<std::string> split_lf(std::string_view s) { return split_on(s, "\n"); }

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 && !is_line_break(b)) {  // the common byte, one character
      ++i;
      continue;
    }
    char32_t cp;
    bool ok;
    std::size_t n = decode_at(s, i, &cp, &ok);
    if (ok && is_line_break(cp)) {
      out.emplace_back(s.substr(line_start, i - line_start));
      if (cp == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++n;
      line_start = i + n;
    }
    i += n;
  }
  if (line_start < s.size()) out.emplace_back(s.substr(line_start));
  return out;
}

namespace {

using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, UErrorCode*);

// ASCII text maps byte by byte (casefold equals lower there); anything else
// goes through ICU's full mappings.
std::string map_case(std::string_view s, char from, char to, CaseMap icu) {
  if (!all_ascii(s)) return icu_map(s, icu);
  std::string out(s);
  for (char& c : out) {
    if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
  }
  return out;
}

}  // namespace

std::string lower(std::string_view s) {
  return map_case(s, 'A', 'a', [](UChar* d, int32_t cap, const UChar* src, int32_t len, UErrorCode* err) {
    return u_strToLower(d, cap, src, len, "", err);
  });
}

std::string upper(std::string_view s) {
  return map_case(s, 'a', 'A', [](UChar* d, int32_t cap, const UChar* src, int32_t len, UErrorCode* err) {
    return u_strToUpper(d, cap, src, len, "", err);
  });
}

std::string casefold(std::string_view s) {
  return map_case(s, 'A', 'a', [](UChar* d, int32_t cap, const UChar* src, int32_t len, UErrorCode* err) {
    return u_strFoldCase(d, cap, src, len, U_FOLD_CASE_DEFAULT, err);
  });
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool ends_with(std::string_view s, std::string_view p) { return s.ends_with(p); }

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // As the original: the replacement goes before every character and at the end.
    for (std::size_t i = 0; i < s.size();) {
      char32_t cp;
      bool ok;
      const std::size_t n = decode_at(s, i, &cp, &ok);
      out.append(to);
      out.append(s.substr(i, n));
      i += n;
    }
    out.append(to);
    return out;
  }
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string one_line(std::string_view s) {
  // Two scans for one byte each: the common text holds no break, and a
  // search for one of a set looks at every byte in turn.
  const std::size_t first = std::min(s.find('\n'), s.find('\r'));
  if (first == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, first));
  out.reserve(s.size() + 8);
  for (std::size_t i = first; i < s.size(); ++i) {
    if (s[i] != '\r' && s[i] != '\n') {
      out += s[i];
      continue;
    }
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    out += LINE_BREAK_MARK;
  }
  return out;
}

std::size_t decode_cp(std::string_view s, std::size_t i, char32_t* cp) {
  bool ok = true;
  return decode_at(s, i, cp, &ok);
}

}  // namespace tamberlow::base
