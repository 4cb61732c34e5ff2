#include "engine/hooks/_model_runtime/embed_reply.h"

#include "engine/base/json_scan.h"
#include "engine/base/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <string>

namespace tamberlow::model_runtime {

namespace {

// Deeper nesting than any reply has; the bound keeps hostile input from
// exhausting the stack.
constexpr int kMaxDepth = 256;

constexpr std::uint64_t kMaxMantissa = ~std::uint64_t{0};
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A strict reader of JSON text (RFC 8259, no NaN or Infinity). Every
// function returns false on a syntax error, which ends the whole parse;
// what a well-formed value means is the caller's business.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // The next significant character, or '\0' at the end.
  char peek() {
    ws();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  bool at_end() { return peek() == '\0' && i_ == s_.size(); }

  // A string at the cursor; its decoded text goes to `out` when given.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    // Runs of raw bytes between escapes are checked as UTF-8 in one go: a
    // multi-byte character never holds a quote or a backslash byte.
    std::size_t run = i_;
    auto take_run = [&] {
      const std::string_view piece = s_.substr(run, i_ - run);
      if (!base::is_valid_utf8(piece)) return false;
      if (out) out->append(piece);
      return true;
    };
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (!take_run()) return false;
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!take_run() || !escape(out)) return false;
        run = i_;
      } else {
        ++i_;
      }
    }
    return false;
  }

  // A number at the cursor, converted into `out` when given. A value beyond
  // the range of a double converts to an infinity (or, below it, to zero),
  // as strtod gives it.
  bool number(double* out) {
    ws();
    const std::size_t start = i_;
    const bool negative = i_ < s_.size() && s_[i_] == '-';
    if (negative) ++i_;
    // Digits are gathered on the way for the exact short form below.
    std::uint64_t mantissa = 0;
    int exp10 = 0;
    bool exact = true;
    auto gather = [&](char c) {
      if (mantissa > (kMaxMantissa - 9) / 10) {
        exact = false;
      } else {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
      }
    };
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (i_ < s_.size() && is_digit(s_[i_])) {
      while (i_ < s_.size() && is_digit(s_[i_])) gather(s_[i_++]);
    } else {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      const std::size_t frac = i_;
      while (i_ < s_.size() && is_digit(s_[i_])) {
        gather(s_[i_++]);
        --exp10;
      }
      if (i_ == frac) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      const bool minus = i_ < s_.size() && s_[i_] == '-';
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      const std::size_t digits = i_;
      int e = 0;
      while (i_ < s_.size() && is_digit(s_[i_])) {
        if (e < 100000) e = e * 10 + (s_[i_] - '0');
        ++i_;
      }
      if (i_ == digits) return false;
      exp10 += minus ? -e : e;
    }
    if (!out) return true;
    // Most numbers a model server writes have few digits: a mantissa below
    // 2^53 and a power of ten up to 1e22 are both exact doubles, so one
    // multiplication or division rounds correctly. Longer ones take the
    // general conversion.
    if (exact && mantissa <= (std::uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
      double v = static_cast<double>(mantissa);
      v = exp10 < 0 ? v / kPow10[-exp10] : v * kPow10[exp10];
      *out = negative ? -v : v;
      return true;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    auto [end, ec] = std::from_chars(first, last, *out);
    if (ec == std::errc::result_out_of_range) {
      *out = std::strtod(std::string(first, last).c_str(), nullptr);
      return true;
    }
    return ec == std::errc() && end == last;
  }

  bool skip_value(int depth) {
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '"':
        return string(nullptr);
      case '{':
        return object(depth, [&](const std::string&) { return skip_value(depth + 1); });
      case '[':
        return array(depth, [&] { return skip_value(depth + 1); });
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number(nullptr);
    }
  }

  // Calls member(key) with the cursor on each member's value; member must
  // consume the value.
  template <class F>
  bool object(int depth, F&& member) {
    if (depth > kMaxDepth || !eat('{')) return false;
    if (eat('}')) return true;
    std::string key;
    for (;;) {
      key.clear();
      if (peek() != '"' || !string(&key) || !eat(':') || !member(key)) return false;
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  template <class F>
  bool array(int depth, F&& element) {
    if (depth > kMaxDepth || !eat('[')) return false;
    if (eat(']')) return true;
    for (;;) {
      if (!element()) return false;
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }

 private:
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool hex4(char32_t* cp) {
    if (i_ > s_.size()) return false;
    const std::optional<unsigned> v = base::hex4_value(s_.substr(i_));
    if (!v) return false;
    i_ += 4;
    *cp = static_cast<char32_t>(*v);
    return true;
  }

  bool escape(std::string* out) {
    if (++i_ >= s_.size()) return false;
    const char e = s_[i_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        char32_t cp = 0;
        if (!hex4(&cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
          const std::size_t save = i_;
          i_ += 2;
          char32_t low = 0;
          if (hex4(&low) && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else {
            i_ = save;
          }
        }
        // A lone surrogate is valid JSON but no character; it can never be
        // part of a key we look for.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = U'\uFFFD';
        if (out) *out += base::from_u32(std::u32string_view(&cp, 1));
        return true;
      }
      default:
        return false;
    }
    if (out) *out += plain;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

using Vector = std::vector<double>;

// A list of numbers into `out`; anything else, and a list holding a value
// that is not a finite number, leaves it empty. All vectors of a reply have
// one length, so the previous one's length (`hint`) saves the regrowing.
bool read_vector(Reader& r, int depth, std::size_t hint, std::optional<Vector>& out) {
  out.reset();
  if (r.peek() != '[') return r.skip_value(depth);
  Vector v;
  v.reserve(hint);
  bool finite_only = true;
  const bool ok = r.array(depth, [&] {
    const char c = r.peek();
    if (c == '-' || is_digit(c)) {
      double d = 0;
      if (!r.number(&d)) return false;
      if (!std::isfinite(d)) finite_only = false;
      v.push_back(d);
      return true;
    }
    finite_only = false;
    return r.skip_value(depth + 1);
  });
  if (ok && finite_only) out = std::move(v);
  return ok;
}

// "index" as a whole number of zero or more, else -1.
bool read_index(Reader& r, int depth, std::optional<long long>& out) {
  const char c = r.peek();
  if (c != '-' && !is_digit(c)) {
    out = -1;
    return r.skip_value(depth);
  }
  double d = 0;
  if (!r.number(&d)) return false;
  const bool whole = d >= 0 && d <= 9007199254740992.0 && d == static_cast<double>(static_cast<long long>(d));
  out = whole ? static_cast<long long>(d) : -1;
  return true;
}

// One element of "data": an object's last "index" and last "embedding".
bool read_element(Reader& r, int depth, std::size_t hint, EmbedItem& out) {
  out = EmbedItem();
  if (r.peek() != '{') return r.skip_value(depth);
  return r.object(depth, [&](const std::string& key) {
    if (key == "embedding") return read_vector(r, depth + 1, hint, out.vector);
    if (key == "index") return read_index(r, depth + 1, out.index);
    return r.skip_value(depth + 1);
  });
}

bool read_data(Reader& r, int depth, std::optional<std::vector<EmbedItem>>& out) {
  out.reset();
  if (r.peek() != '[') return r.skip_value(depth);
  std::vector<EmbedItem> items;
  std::size_t hint = 0;
  const bool ok = r.array(depth, [&] {
    EmbedItem item;
    if (!read_element(r, depth + 1, hint, item)) return false;
    if (item.vector) hint = item.vector->size();
    items.push_back(std::move(item));
    return true;
  });
  if (ok) out = std::move(items);
  return ok;
}

}  // namespace

std::optional<std::vector<EmbedItem>> parse_embedding_reply(std::string_view text) {
  Reader r(text);
  if (r.peek() != '{') return std::nullopt;
  std::optional<std::vector<EmbedItem>> data;
  const bool ok = r.object(0, [&](const std::string& key) {
    if (key == "data") return read_data(r, 1, data);
    return r.skip_value(1);
  });
  if (!ok || !r.at_end()) return std::nullopt;
  return data;
}

}  // namespace tamberlow::model_runtime
