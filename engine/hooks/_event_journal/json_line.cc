#include "engine/hooks/_event_journal/json_line.h"

#include "engine/base/json_scan.h"
#include "engine/base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace tamberlow::event_journal {

namespace {

// The same nesting bound as base::parse_json, so both refuse the same lines.
constexpr int kMaxDepth = 1000;

class LineParser {
 public:
  explicit LineParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool parse(base::Json& out) {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool value(base::Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      default:
        return number(out);
    }
  }

  bool object(base::Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;  // '{'
    out = base::Json::object();
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    auto& members = out.get_ref<base::Json::object_t&>();
    if (depth == 1) return record_members(members, depth);
    for (bool done = false; !done;) {
      std::string key;
      if (!member_key(key)) return false;
      // A repeated key keeps its first place and takes the last value, as in
      // the general parser.
      if (!value(members.emplace(std::move(key), nullptr).first->second, depth)) return false;
      if (!member_end(done)) return false;
    }
    return true;
  }

  // A record's members are parsed aside and then moved into a list of
  // exactly their number (one more when "step" is missing, since the reader
  // numbers every record): a memo holds many thousands of records, and a
  // list grown or reserved for a dozen members would hold room for several
  // that never come. Moving a parsed value is cheap; growing the list later
  // would copy every member, as its keys cannot be moved.
  bool record_members(base::Json::object_t& members, int depth) {
    std::vector<std::pair<std::string, base::Json>>& aside = record_scratch();
    aside.clear();
    for (bool done = false; !done;) {
      std::string key;
      bool ok = member_key(key);
      if (ok) {
        auto same = std::find_if(aside.begin(), aside.end(), [&](const auto& m) { return m.first == key; });
        if (same == aside.end()) {
          aside.emplace_back(std::move(key), nullptr);
          same = aside.end() - 1;
        }
        ok = value(same->second, depth) && member_end(done);
      }
      if (!ok) {
        aside.clear();  // nothing of a refused line stays with the thread
        return false;
      }
    }
    const bool has_step = std::any_of(aside.begin(), aside.end(), [](const auto& m) { return m.first == "step"; });
    members.reserve(aside.size() + (has_step ? 0 : 1));
    for (auto& [key, v] : aside) members.emplace_back(std::move(key), std::move(v));
    aside.clear();
    return true;
  }

  // A member's key and its ":".
  bool member_key(std::string& key) {
    skip_ws();
    if (p_ == end_ || *p_ != '"') return false;
    if (!string(key)) return false;
    skip_ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_ws();
    return true;
  }

  // What follows a member's value: "," (more to come) or "}" (`done`).
  bool member_end(bool& done) {
    skip_ws();
    if (p_ == end_) return false;
    done = *p_ == '}';
    if (*p_ != ',' && *p_ != '}') return false;
    ++p_;
    return true;
  }

  static std::vector<std::pair<std::string, base::Json>>& record_scratch() {
    thread_local std::vector<std::pair<std::string, base::Json>> aside;
    return aside;
  }

  bool array(base::Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;  // '['
    out = base::Json::array();
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      skip_ws();
      out.push_back(nullptr);
      if (!value(out.back(), depth)) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool hex4(unsigned& unit) {
    const std::optional<unsigned> v = base::hex4_value(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    if (!v) return false;
    unit = *v;
    p_ += 4;
    return true;
  }

  // Length of the valid UTF-8 sequence at p_ (lead byte >= 0x80), 0 when invalid.
  std::size_t utf8_seq() const {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    auto cont = [&](std::size_t i) { return i < left && (u[i] & 0xC0) == 0x80; };
    const unsigned char b = u[0];
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b == 0xE0) return (left > 1 && u[1] >= 0xA0 && u[1] <= 0xBF && cont(2)) ? 3 : 0;
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return (cont(1) && cont(2)) ? 3 : 0;
    if (b == 0xED) return (left > 1 && u[1] >= 0x80 && u[1] <= 0x9F && cont(2)) ? 3 : 0;
    if (b == 0xF0) return (left > 1 && u[1] >= 0x90 && u[1] <= 0xBF && cont(2) && cont(3)) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return (cont(1) && cont(2) && cont(3)) ? 4 : 0;
    if (b == 0xF4) return (left > 1 && u[1] >= 0x80 && u[1] <= 0x8F && cont(2) && cont(3)) ? 4 : 0;
    return 0;
  }

  bool string(std::string& s) {
    ++p_;  // opening quote
    while (true) {
      // Copy the plain run up to the next quote, backslash, control or
      // non-ASCII byte in one go.
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      s.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_seq();
        if (n == 0) return false;
        s.append(p_, n);
        p_ += n;
        continue;
      }
      // Backslash.
      ++p_;
      if (p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          unsigned unit = 0;
          if (!hex4(unit)) return false;
          char32_t cp = unit;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
          }
          s += base::from_u32(std::u32string_view(&cp, 1));
          break;
        }
        default:
          return false;
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool number(base::Json& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto [ptr, ec] = std::from_chars(start, p_, v);
        if (ec == std::errc() && ptr == p_) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto [ptr, ec] = std::from_chars(start, p_, v);
        if (ec == std::errc() && ptr == p_) {
          out = v;
          return true;
        }
      }
      // Too large for a 64-bit integer: read as a double, like the general parser.
    }
    double d = 0.0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      // from_chars leaves the value unset both for overflow (an error here, as
      // in the general parser) and for underflow (a tiny or zero value there);
      // strtod tells them apart.
      const std::string digits(start, p_);
      d = std::strtod(digits.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != p_) {
      return false;
    }
    if (!std::isfinite(d)) return false;
    out = d;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<base::Json> parse_json_line(std::string_view text) {
  base::Json out;
  LineParser parser(text);
  if (!parser.parse(out)) return std::nullopt;
  return out;
}

}  // namespace tamberlow::event_journal
