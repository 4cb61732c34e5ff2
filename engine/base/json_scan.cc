/*
 * Checks a JSON text in one strict pass and then walks its parts as views into the caller's
 * buffer, so only the values asked for get built. json_root runs the Checker and yields the span
 * of the root value; json_members and json_elements cut such a span into child spans, with
 * after_value finding where each one ends. The walkers test almost nothing and lean on the check
 * already made, so they need spans that come from json_root or from another walker. Spans own no
 * bytes, so the text must outlive them. Grammar and depth limit have to match parse_json, because
 * json_value and json_string hand spans back to it.
 */
#include "engine/base/json_scan.h"

#include "engine/base/json_text.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tamberlow::base {
namespace {

// Digits and signs of the longest number without exponent that can still be
// finite (DBL_MAX has 309 digits).
constexpr long kLongestFiniteDigits = 300;

// One in each byte, and the top bit of each byte: together they let one subtraction test eight
// bytes at once.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero exactly when some byte of v is zero: taking 1 from a zero byte borrows and sets its top
// bit, and ~v drops bytes that had that bit already. A borrow can also flag a 0x01 byte above a
// real zero, so the result is good as a yes or no, not as a position.
constexpr std::uint64_t has_zero_byte(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// The four whitespace characters of JSON; isspace would also take vertical tab and form feed,
// which parse_json refuses.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool json_digit(char c) { return c >= '0' && c <= '9'; }

// Judges by the first byte alone, so the number default is right only at the start of a value that
// has been checked.
JsonKind kind_of(char c) {
  switch (c) {
    case '{': return JsonKind::kObject;
    case '[': return JsonKind::kArray;
    case '"': return JsonKind::kString;
    case 't': return JsonKind::kTrue;
    case 'f': return JsonKind::kFalse;
    case 'n': return JsonKind::kNull;
    default: return JsonKind::kNumber;
  }
}

// Strict one-pass check of a JSON text.
class Checker {
 public:
  Checker(const char* p, const char* end) : p_(p), end_(end) {}

  const char* pos() const { return p_; }

  void ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  // depth counts the containers already open around this value. json_root starts at 0, so the
  // outermost container is level 1. The limit also bounds the recursion through object and array.
  // A byte that starts no other kind goes to number, which refuses it if it is neither a digit nor
  // a minus.
  bool value(int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

 private:
  bool object(int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    ws();
    // The empty object is accepted only here, before the loop. After a comma the loop insists on a
    // key, which is how {"a":1,} gets refused.
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      // The quote has to be tested first, because string() steps over its opening byte without
      // looking at it.
      if (p_ >= end_ || *p_ != '"' || !string()) return false;
      ws();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      ws();
      if (!value(depth)) return false;
      ws();
      if (p_ >= end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      ws();
    }
  }

  bool array(int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      // A closing bracket after a comma reaches value(), where number() refuses it, so [1,] needs
      // no test of its own.
      if (!value(depth)) return false;
      ws();
      if (p_ >= end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      ws();
    }
  }

  bool literal(std::string_view lit) {
    // The length test comes first so that memcmp stays inside the text. What follows the word is
    // left to the caller: in truex the x fails as neither comma, closing bracket nor end.
    if (static_cast<std::size_t>(end_ - p_) < lit.size() || std::memcmp(p_, lit.data(), lit.size()) != 0) return false;
    p_ += lit.size();
    return true;
  }

  // Demands at least one digit, which is what refuses 1. and 1e in number().
  bool digits() {
    if (p_ >= end_ || !json_digit(*p_)) return false;
    while (p_ < end_ && json_digit(*p_)) ++p_;
    return true;
  }

  bool number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ >= end_) return false;
    // A leading zero stands alone. In 01 the 1 stays unread, and the caller refuses it as an
    // unexpected byte.
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    bool exponent = false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      exponent = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    // The JSON reader refuses a number too large for a double; only a long
    // one or one with an exponent can be.
    if (exponent || p_ - start > kLongestFiniteDigits) {
      // strtod needs a terminating NUL, which a view into a larger text does not offer, hence the
      // copy. Only overflow to infinity is refused; 1e-400 underflows and passes.
      const std::string literal(start, p_);
      if (std::isinf(std::strtod(literal.c_str(), nullptr))) return false;
    }
    return true;
  }

  bool hex4(unsigned* out) {
    const std::optional<unsigned> v = hex4_value(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    if (!v) return false;
    p_ += 4;
    *out = *v;
    return true;
  }

  bool escape() {
    ++p_;  // the backslash
    if (p_ >= end_) return false;
    const char e = *p_++;
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return true;
      case 'u': {
        unsigned unit = 0;
        if (!hex4(&unit)) return false;
        // A low surrogate is legal only as the second half of a pair, and that half is read below
        // together with its high one.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          unsigned low = 0;
          // The second escape must follow at once and lie in the low range: d83d with de00 passes,
          // d800 with 0041 does not.
          return hex4(&low) && low >= 0xDC00 && low <= 0xDFFF;
        }
        return true;
      }
      default:
        return false;
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes.
  bool utf8() {
    const auto b0 = static_cast<unsigned char>(*p_);
    int more;
    // Bounds for the second byte only; later ones use the full 80 to BF. The four narrowed cases
    // shut out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4). ED A0 80
    // would be U+D800 and fails because A0 is above 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      more = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      more = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      more = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The lead byte counts too, so with more = 2 three bytes must be left.
    if (end_ - p_ <= more) return false;
    for (int k = 1; k <= more; ++k) {
      const auto b = static_cast<unsigned char>(p_[k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    }
    p_ += more + 1;
    return true;
  }

  bool string() {
    ++p_;  // the opening quote
    for (;;) {
      // Plain ASCII runs go eight bytes at a time; anything that needs a
      // look (quote, backslash, control or non-ASCII byte) drops to bytes.
      while (end_ - p_ >= 8) {
        std::uint64_t v;
        // memcpy because p_ may stand at any alignment.
        std::memcpy(&v, p_, 8);
        // Four tests in one word: top bit set, below 0x20, equal to a quote, equal to a backslash.
        // The xor turns the byte looked for into zero for has_zero_byte.
        const std::uint64_t special = (v & kHighs) | ((v - 0x2020202020202020ULL) & ~v & kHighs) |
                                      has_zero_byte(v ^ 0x2222222222222222ULL) |
                                      has_zero_byte(v ^ 0x5C5C5C5C5C5C5C5CULL);
        // The code below then handles one byte, escape or sequence before the eight-byte step is
        // tried again.
        if (special != 0) break;
        p_ += 8;
      }
      if (p_ >= end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++p_;
      } else if (!utf8()) {
        return false;
      }
    }
  }

  // Next unread byte. After a failed check it rests somewhere inside the text, so pos() means
  // something only after a success.
  const char* p_;
  const char* end_;
};

// Past the string starting at p (a checked text: the closing quote exists).
const char* after_string(const char* p, const char* end) {
  const char* open = p;
  const char* q = p + 1;
  for (;;) {
    q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
    if (q == nullptr) return end;
    // Walks back over the backslashes before the quote. An even count means they escape each other
    // and the quote closes the string; an odd count means the quote itself is escaped and the
    // search goes on.
    const char* b = q;
    while (b > open + 1 && b[-1] == '\\') --b;
    if ((q - b) % 2 == 0) return q + 1;
    ++q;
  }
}

// Past the value starting at p (a checked text).
const char* after_value(const char* p, const char* end) {
  switch (*p) {
    case '"':
      return after_string(p, end);
    case '{':
    case '[': {
      // One counter serves both bracket kinds, since the check has already paired them. Strings
      // are jumped whole so that brackets inside them do not count.
      int depth = 0;
      while (p < end) {
        const char c = *p;
        if (c == '"') {
          p = after_string(p, end);
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) return p + 1;
        }
        ++p;
      }
      return end;
    }
    default:
      while (p < end && *p != ',' && *p != '}' && *p != ']' && !is_ws(*p)) ++p;
      return p;
  }
}

const char* skip_ws(const char* p, const char* end) {
  while (p < end && is_ws(*p)) ++p;
  return p;
}

// p must point at the first byte of a value and lie before end, because both calls read it
// straight away.
JsonSpan span_at(const char* p, const char* end) {
  const char* e = after_value(p, end);
  return {std::string_view(p, static_cast<std::size_t>(e - p)), kind_of(*p)};
}

}  // namespace

std::optional<JsonSpan> json_root(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  Checker check(begin, end);
  check.ws();
  const char* start = check.pos();
  if (!check.value(0)) return std::nullopt;
  // Taken before the trailing whitespace is skipped, so the span ends with the value's last byte.
  const char* stop = check.pos();
  check.ws();
  // Anything left over, as in {} {}, refuses the whole text.
  if (check.pos() != end) return std::nullopt;
  return JsonSpan{std::string_view(start, static_cast<std::size_t>(stop - start)), kind_of(*start)};
}

void json_members(const JsonSpan& obj, const std::function<void(std::string_view, const JsonSpan&)>& fn) {
  if (obj.kind != JsonKind::kObject) return;
  const char* end = obj.text.data() + obj.text.size();
  const char* p = skip_ws(obj.text.data() + 1, end);
  while (p < end && *p == '"') {
    const char* key_end = after_string(p, end);
    // Less two for the quotes: a key written "ab" spans four bytes and raw holds two.
    const std::string_view raw(p + 1, static_cast<std::size_t>(key_end - p - 2));
    std::string decoded;
    if (raw.find('\\') != std::string_view::npos) {
      decoded = json_string({std::string_view(p, static_cast<std::size_t>(key_end - p)), JsonKind::kString});
    }
    p = skip_ws(key_end, end);
    p = skip_ws(p + 1, end);  // the colon
    const JsonSpan value = span_at(p, end);
    // An escape decodes to at least one byte, so an empty decoded means the key had none and raw
    // serves. The key may view decoded, which dies at the end of this turn: fn must copy a key it
    // wants to keep.
    fn(decoded.empty() ? raw : std::string_view(decoded), value);
    p = skip_ws(value.text.data() + value.text.size(), end);
    if (p < end && *p == ',') p = skip_ws(p + 1, end);
  }
}

// Calls fn in order and to the end, as there is no way to stop early. A span of another kind
// yields no calls, the same as an empty array.
void json_elements(const JsonSpan& arr, const std::function<void(const JsonSpan&)>& fn) {
  if (arr.kind != JsonKind::kArray) return;
  const char* end = arr.text.data() + arr.text.size();
  const char* p = skip_ws(arr.text.data() + 1, end);
  while (p < end && *p != ']') {
    const JsonSpan value = span_at(p, end);
    fn(value);
    p = skip_ws(value.text.data() + value.text.size(), end);
    if (p < end && *p == ',') p = skip_ws(p + 1, end);
  }
}

// Scans the whole object on each call, since a later duplicate replaces the match. To fetch
// several members, one json_members walk is cheaper.
std::optional<JsonSpan> json_member(const JsonSpan& obj, std::string_view key) {
  std::optional<JsonSpan> found;
  json_members(obj, [&](std::string_view k, const JsonSpan& v) {
    if (k == key) found = v;
  });
  return found;
}

// Text without a backslash is copied as it stands; only escapes cost a parse. A span that is no
// string gives an empty result, which looks the same as an empty string.
std::string json_string(const JsonSpan& str) {
  if (str.kind != JsonKind::kString || str.text.size() < 2) return "";
  const std::string_view inner = str.text.substr(1, str.text.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  const std::optional<Json> v = parse_json(str.text);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A span that fails to parse comes back as null, just like a JSON null.
Json json_value(const JsonSpan& span) { return parse_json(span.text).value_or(Json()); }

std::optional<unsigned> hex4_value(std::string_view s) {
  if (s.size() < 4) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Each digit shifts the earlier ones up by four bits: 00e9 gives 14 * 16 + 9 = 233. Characters
    // after the fourth are ignored.
    v = v * 16 + d;
  }
  return v;
}

}  // namespace tamberlow::base
