#include "engine/base/value.h"

#include "engine/base/json_text.h"
#include "engine/base/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tamberlow::base {
namespace {

// Characters the original's repr() writes as escapes: the "Other" and
// "Separator" categories, except the ASCII space.
bool printable(char32_t c) {
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: case U_SPACE_SEPARATOR: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// repr() of a string: single quotes unless the text holds a single quote and
// no double quote.
void append_str_repr(std::string& out, std::string_view s) {
  const std::u32string text = to_u32(s);
  const bool has_single = text.find(U'\'') != std::u32string::npos;
  const bool has_double = text.find(U'"') != std::u32string::npos;
  const char32_t quote = has_single && !has_double ? U'"' : U'\'';
  std::u32string body;
  body.push_back(quote);
  char buf[16];
  for (char32_t c : text) {
    if (c == quote || c == U'\\') {
      body.push_back(U'\\');
      body.push_back(c);
    } else if (c == U'\t') {
      body += U"\\t";
    } else if (c == U'\n') {
      body += U"\\n";
    } else if (c == U'\r') {
      body += U"\\r";
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && !printable(c))) {
      int n;
      if (c < 0x100) {
        n = std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      } else if (c < 0x10000) {
        n = std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      } else {
        n = std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      }
      for (int k = 0; k < n; ++k) body.push_back(static_cast<char32_t>(buf[k]));
    } else {
      body.push_back(c);
    }
  }
  body.push_back(quote);
  out += from_u32(body);
}

void append_repr(std::string& out, const Json& v);

void append_container(std::string& out, const Json& v) {
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const Json& item : v) {
      if (!first) out += ", ";
      first = false;
      append_repr(out, item);
    }
    out.push_back(']');
    return;
  }
  out.push_back('{');
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    append_str_repr(out, it.key());
    out += ": ";
    append_repr(out, it.value());
  }
  out.push_back('}');
}

void append_repr(std::string& out, const Json& v) {
  if (v.is_string()) {
    append_str_repr(out, v.get_ref<const std::string&>());
  } else if (v.is_array() || v.is_object()) {
    append_container(out, v);
  } else {
    out += value_text(v);
  }
}

// The original's int()/float() accept any Unicode decimal digit and any of
// its whitespace around the literal; this maps the digits to ASCII after
// stripping, so the strict ASCII grammar below does the rest. Returns false
// on a character that can never appear in a numeric literal.
bool normalize_numeric(std::string_view text, std::string* out) {
  const std::string trimmed = strip(text);
  out->clear();
  for (char32_t c : to_u32(trimmed)) {
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
      continue;
    }
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return false;
    out->push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c))));
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them ("1_000"); the underscores
// are dropped into *digits. Returns the end position, or npos when no digit.
std::size_t scan_digits(const std::string& s, std::size_t pos, std::string* digits) {
  if (pos >= s.size() || !is_digit(s[pos])) return std::string::npos;
  while (pos < s.size()) {
    if (is_digit(s[pos])) {
      digits->push_back(s[pos++]);
    } else if (s[pos] == '_' && pos + 1 < s.size() && is_digit(s[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return pos;
}

std::optional<long long> double_to_int(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  // 2^63 is exact as a double; anything at or above it does not fit.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  return static_cast<long long>(t);
}

// Value of a checked decimal literal (sign, digits, point, exponent, no
// underscores). from_chars reports both overflow and underflow as out of
// range; the original gives 0.0 for underflow, and overflow is infinite,
// which fails here like every non-finite value.
std::optional<double> decimal_value(const std::string& lit, bool mantissa_zero, long long order) {
  double d = 0.0;
  const auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (mantissa_zero || order < 0) return lit[0] == '-' ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (ec != std::errc() || ptr != lit.data() + lit.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;  // NaN is true, as in the original
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    case Json::value_t::binary:
      return !v.get_binary().empty();
  }
  return false;
}

std::string repr(const Json& v) {
  std::string out;
  append_repr(out, v);
  return out;
}

std::string value_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "None";
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return float_repr(v.get<double>());
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::array:
    case Json::value_t::object: {
      std::string out;
      append_container(out, v);
      return out;
    }
    case Json::value_t::binary:
      return dump_compact(v);
  }
  return "";
}

std::string text_or_empty(const Json& v) {
  if (!truthy(v)) return "";
  return v.is_string() ? v.get<std::string>() : value_text(v);
}

std::string field_text(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  return v != nullptr ? text_or_empty(*v) : std::string();
}

std::optional<long long> parse_int(std::string_view text) {
  std::string s;
  if (!normalize_numeric(text, &s) || s.empty()) return std::nullopt;
  std::size_t pos = 0;
  std::string digits;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') digits.push_back('-');
    pos = 1;
  }
  pos = scan_digits(s, pos, &digits);
  if (pos != s.size()) return std::nullopt;
  long long out = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return out;
}

std::optional<double> parse_real(std::string_view text) {
  std::string s;
  if (!normalize_numeric(text, &s) || s.empty()) return std::nullopt;
  std::size_t pos = 0;
  std::string lit;
  if (s[pos] == '+' || s[pos] == '-') {
    if (s[pos] == '-') lit.push_back('-');
    ++pos;
  }
  // Mantissa: digits[.digits] or .digits ("5." and "-.5" are fine).
  std::string int_part, frac_part;
  bool any = false;
  if (const std::size_t p = scan_digits(s, pos, &int_part); p != std::string::npos) {
    pos = p;
    any = true;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (const std::size_t p = scan_digits(s, pos, &frac_part); p != std::string::npos) {
      pos = p;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  long long exponent = 0;
  std::string exp_digits;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    std::string sign;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
      if (s[pos] == '-') sign = "-";
      ++pos;
    }
    pos = scan_digits(s, pos, &exp_digits);
    if (pos == std::string::npos) return std::nullopt;
    // A huge exponent only matters by its sign; keep it in range.
    const std::size_t nz = exp_digits.find_first_not_of('0');
    exp_digits = nz == std::string::npos ? "0" : exp_digits.substr(nz);
    const std::string clipped = exp_digits.size() > 9 ? "999999999" : exp_digits;
    exponent = std::stoll(clipped) * (sign.empty() ? 1 : -1);
    exp_digits = sign + clipped;
  }
  if (pos != s.size()) return std::nullopt;

  lit += int_part.empty() ? "0" : int_part;
  if (!frac_part.empty()) lit += "." + frac_part;
  if (!exp_digits.empty()) lit += "e" + exp_digits;

  // Decimal order of the leading significant digit, to tell overflow from
  // underflow when the value is out of range.
  const std::string mantissa = int_part + frac_part;
  const std::size_t lead = mantissa.find_first_not_of('0');
  const bool zero = lead == std::string::npos;
  const long long order = zero ? 0
                               : static_cast<long long>(int_part.size()) - static_cast<long long>(lead) - 1 + exponent;
  return decimal_value(lit, zero, order);
}

std::optional<long long> to_int(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(u);
    }
    case Json::value_t::number_float:
      return double_to_int(v.get<double>());
    case Json::value_t::string:
      return parse_int(v.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::optional<double> to_real(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
      return static_cast<double>(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      return d;
    }
    case Json::value_t::string:
      return parse_real(v.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::optional<bool> to_flag(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) {
    const std::optional<double> d = to_real(v);
    if (d == 1.0) return true;
    if (d == 0.0) return false;
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string word = lower(strip(v.get_ref<const std::string&>()));
    if (word == "true") return true;
    if (word == "false") return false;
  }
  return std::nullopt;
}

const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The members in order, compared in place: views read a few members of
  // every record of a ledger, and making a key text per read showed.
  for (const auto& [k, v] : obj.get_ref<const Json::object_t&>()) {
    if (k.size() == key.size() && std::string_view(k) == key) return &v;
  }
  return nullptr;
}

std::string get_str(const Json& obj, std::string_view key, std::string_view dflt) {
  const Json* v = find(obj, key);
  if (v == nullptr || !v->is_string()) return std::string(dflt);
  return v->get<std::string>();
}

// Numbers and booleans only: a string is another kind here, even one that
// would parse (callers that want text conversion use to_real).
double get_real(const Json& obj, std::string_view key, double dflt) {
  const Json* v = find(obj, key);
  if (v == nullptr || !(v->is_number() || v->is_boolean())) return dflt;
  return to_real(*v).value_or(dflt);
}

long long get_int(const Json& obj, std::string_view key, long long dflt) {
  const Json* v = find(obj, key);
  if (v == nullptr || !(v->is_number() || v->is_boolean())) return dflt;
  return to_int(*v).value_or(dflt);
}

bool get_bool(const Json& obj, std::string_view key, bool dflt) {
  const Json* v = find(obj, key);
  if (v == nullptr || v->is_null()) return dflt;
  return truthy(*v);
}

Json get_or(const Json& obj, std::string_view key, const Json& dflt) {
  const Json* v = find(obj, key);
  if (v == nullptr || !truthy(*v)) return dflt;
  return *v;
}

}  // namespace tamberlow::base
