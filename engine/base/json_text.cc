/*
 * Writes JSON values as text in a spaced and a compact style, and parses text back. dump_spaced
 * hands one output string down through append_value, which calls itself for nested items, while
 * strings pass through append_string so that append_escaped sees only valid UTF-8.
 * kept_string_size counts what the keep mode would write, so a change to the escapes in
 * append_escaped needs the same change in kept_escape_bytes. parse_json measures the nesting
 * before the library builds anything.
 */
#include "engine/base/json_text.h"

#include "engine/base/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace tamberlow::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low 16 bits as four hex digits; a character above U+FFFF has to be split into two
// units first.
void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

// Escapes valid UTF-8 text the way the original's JSON encoder does
// (lower-case hex; in escape mode DEL and everything above ASCII too).
void append_escaped(std::string& out, std::string_view s, NonAscii mode) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // DEL is left out of this quick path because its form depends on the mode.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (b == 0x7F && mode == NonAscii::kKeep) {
            out.push_back(static_cast<char>(b));
          } else {
            append_u_escape(out, b);
          }
      }
      ++i;
      continue;
    }
    // The length comes from the lead byte alone, and the bytes after it are read unchecked, so s
    // must be valid UTF-8.
    const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (mode == NonAscii::kKeep) {
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    char32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    // Splits the character into a surrogate pair. For U+1F600, v is F600; its upper bits give 3D
    // and its lower ten bits 200, so the units are d83d and de00.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += n;
  }
  out.push_back('"');
}

// Valid text is escaped straight from s; only invalid text pays for a repaired copy.
void append_string(std::string& out, const std::string& s, NonAscii mode) {
  if (is_valid_utf8(s)) {
    append_escaped(out, s, mode);
  } else {
    append_escaped(out, sanitize_utf8(s), mode);
  }
}

// What append_escaped adds to the text's own bytes in kKeep mode: one for
// a character written as a two-character escape, five for one written as
// \uXXXX; non-ASCII and DEL stay as they are.
std::size_t kept_escape_bytes(std::string_view s) {
  std::size_t extra = 0;
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    const bool short_escape = b == '"' || b == '\\' || b == '\n' || b == '\r' || b == '\t' || b == '\b' || b == '\f';
    extra += short_escape ? 1 : 5;
  }
  return extra;
}

}  // namespace

// Bytes, escape surplus and two quotes. For the letter a, a newline and the byte 0x01 that is 3 +
// (1 + 5) + 2 = 11. Invalid text is measured after the same repair that append_string makes.
std::size_t kept_string_size(std::string_view s) {
  if (is_valid_utf8(s)) return s.size() + kept_escape_bytes(s) + 2;
  const std::string clean = sanitize_utf8(s);
  return clean.size() + kept_escape_bytes(clean) + 2;
}

namespace {

template <typename T>
void append_int(std::string& out, T v) {
  // A 64-bit integer takes at most 20 characters, so to_chars cannot run out of room and its error
  // code needs no look.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_value(std::string& out, const Json& v, NonAscii mode) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_int(out, v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_int(out, v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // Caught here because float_repr spells these values in lower case.
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
      } else {
        out += float_repr(d);
      }
      return;
    }
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>(), mode);
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ", ";
        first = false;
        append_value(out, item, mode);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_string(out, it.key(), mode);
        out += ": ";
        append_value(out, it.value(), mode);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
      // Binary has no JSON form of its own, so the library's spelling is used, without the spaces
      // written elsewhere.
      out += dump_compact(v);
      return;
  }
}

// Nesting depth of JSON text, skipping strings; stops early past the limit.
bool nesting_within_limit(std::string_view text) {
  // Counts brackets without matching their kinds. Stray closers can take it below zero, which does
  // no harm as the parser refuses such text anyway.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Minus zero compares equal to zero, so only signbit can tell them apart.
  if (d == 0.0) return std::signbit(d) ? "-0.0" : "0.0";

  // Shortest round-trip digits and exponent, then the original's layout.
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double.
  // 1234.5 becomes 1.2345e+03, from which digits is 12345 and exp10 is 3.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t pos = 0;
  std::string out;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int ndigits = static_cast<int>(digits.size());

  // Exponent form is used outside -4 to 15: 1e16 gives 1e+16, while 1e15 is written out in full.
  // The exponent has at least two digits, as in 1e-05.
  if (exp10 < -4 || exp10 >= 16) {
    out.push_back(digits[0]);
    if (ndigits > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    const int mag = exp10 < 0 ? -exp10 : exp10;
    if (mag < 10) out.push_back('0');
    out += std::to_string(mag);
    return out;
  }
  if (exp10 < 0) {
    out += "0.";
    // Zeros between the point and the first digit: 1.2e-04 needs three and gives 0.00012.
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
    return out;
  }
  // Digits before the point. For 1234.5 it is 4, which splits 12345 into 1234 and 5; for 100 the
  // lone digit 1 is padded to three places and gets .0 after it.
  const int int_len = exp10 + 1;
  if (ndigits <= int_len) {
    out += digits;
    out.append(static_cast<std::size_t>(int_len - ndigits), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(int_len));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(int_len));
  }
  return out;
}

std::string dump_spaced(const Json& v, NonAscii mode) {
  std::string out;
  append_value(out, v, mode);
  return out;
}

std::string dump_compact(const Json& v) {
  // An indent of -1 keeps everything on one line, and the replace handler writes U+FFFD where the
  // default one would throw.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> parse_json(std::string_view text) {
  // Has to run before the parse, so that text nested too deeply is refused before a value is built
  // from it.
  if (!nesting_within_limit(text)) return std::nullopt;
  try {
    // With exceptions off, a syntax error comes back as a discarded value. The catch below covers
    // what can still be thrown, such as a failed allocation.
    Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tamberlow::base
