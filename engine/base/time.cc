#include "engine/base/time.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace tamberlow::base {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;
constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;

// ---- clocks --------------------------------------------------------------

// The real clocks are read without a lock; a replaced clock is held in a
// shared_ptr so a test can swap it while other threads are reading it.
struct ClockSeam {
  std::mutex mu;
  std::shared_ptr<const std::function<double()>> fn;
  std::atomic<bool> replaced{false};

  void set(std::function<double()> f) {
    std::lock_guard<std::mutex> lock(mu);
    if (f) {
      fn = std::make_shared<const std::function<double()>>(std::move(f));
      replaced.store(true);
    } else {
      fn.reset();
      replaced.store(false);
    }
  }

  // The test clock is called outside the lock, so it may itself read time.
  std::optional<double> read() {
    if (!replaced.load()) return std::nullopt;
    std::shared_ptr<const std::function<double()>> f;
    {
      std::lock_guard<std::mutex> lock(mu);
      f = fn;
    }
    if (!f) return std::nullopt;
    return (*f)();
  }
};

ClockSeam& wall_seam() {
  static ClockSeam s;
  return s;
}

ClockSeam& mono_seam() {
  static ClockSeam s;
  return s;
}

// ---- calendar ------------------------------------------------------------

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// ---- parsing -------------------------------------------------------------

// A cursor over ASCII text; every reader consumes only on success.
struct Reader {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  // Exactly n ASCII digits.
  bool number(int n, int& out) {
    if (s.size() - i < static_cast<std::size_t>(n)) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (!digit(c)) return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
};

struct Clock {
  int hour = 0, minute = 0, second = 0, micro = 0;
};

// "HH", "HH:MM", "HH:MM:SS" or "HH:MM:SS.f" with any number of fraction
// digits of which the first six count. When `basic` is allowed the same
// without colons ("HHMM", "HHMMSS"); the two forms cannot be mixed.
bool read_clock(Reader& r, bool allow_fraction, bool allow_basic, Clock& c) {
  if (!r.number(2, c.hour)) return false;
  bool colon = r.peek(':');
  if (r.done() || (!colon && !(allow_basic && Reader::digit(r.s[r.i])))) return true;
  if (colon) r.eat(':');
  if (!r.number(2, c.minute)) return false;
  if (r.done()) return true;
  if (colon ? !r.peek(':') : !Reader::digit(r.s[r.i])) return true;
  if (colon) r.eat(':');
  if (!r.number(2, c.second)) return false;
  if (allow_fraction && r.eat('.')) {
    std::size_t start = r.i;
    int micro = 0, digits = 0;
    while (!r.done() && Reader::digit(r.s[r.i])) {
      if (digits < 6) {
        micro = micro * 10 + (r.s[r.i] - '0');
        ++digits;
      }
      ++r.i;
    }
    if (r.i == start) return false;
    for (int k = digits; k < 6; ++k) micro *= 10;
    c.micro = micro;
  }
  return true;
}

// "Z", or a sign and "HH", "HH:MM", "HHMM", "HH:MM:SS" or "HHMMSS"; the
// offset must be less than a day, like the original's timezone.
bool read_offset(Reader& r, int& offset_seconds) {
  if (r.eat('Z')) {
    offset_seconds = 0;
    return true;
  }
  int sign = 0;
  if (r.eat('+')) {
    sign = 1;
  } else if (r.eat('-')) {
    sign = -1;
  } else {
    return false;
  }
  Clock c;
  if (!read_clock(r, false, true, c)) return false;
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return false;
  offset_seconds = sign * (c.hour * 3600 + c.minute * 60 + c.second);
  return true;
}

// ---- formatting ----------------------------------------------------------

void append_2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

std::string format_fields(std::int64_t local_micros) {
  std::int64_t days = floor_div(local_micros, kMicrosPerDay);
  std::int64_t in_day = local_micros - days * kMicrosPerDay;
  const CivilDate d = civil_from_days(days);
  int secs = static_cast<int>(in_day / kMicrosPerSecond);
  int micro = static_cast<int>(in_day % kMicrosPerSecond);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", d.year, d.month, d.day,
                secs / 3600, secs / 60 % 60, secs % 60);
  std::string out(buf);
  if (micro != 0) {
    std::snprintf(buf, sizeof buf, ".%06d", micro);
    out += buf;
  }
  return out;
}

// The original writes an offset as +HH:MM, with :SS only when needed.
void append_offset(std::string& out, int offset_seconds) {
  out.push_back(offset_seconds < 0 ? '-' : '+');
  int a = std::abs(offset_seconds);
  append_2(out, a / 3600);
  out.push_back(':');
  append_2(out, a / 60 % 60);
  if (a % 60 != 0) {
    out.push_back(':');
    append_2(out, a % 60);
  }
}

// Unix seconds as whole seconds and microseconds, the fraction rounded half
// to even the way the original turns a float timestamp into a datetime.
std::int64_t unix_to_micros(double seconds) {
  double intpart = 0;
  double frac = std::modf(seconds, &intpart);
  frac = std::nearbyint(frac * 1e6);
  if (frac >= 1e6) {
    frac -= 1e6;
    intpart += 1;
  } else if (frac < 0) {
    frac += 1e6;
    intpart -= 1;
  }
  return static_cast<std::int64_t>(intpart) * kMicrosPerSecond + static_cast<std::int64_t>(frac);
}

}  // namespace

double now_unix() {
  if (std::optional<double> t = wall_seam().read()) return *t;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(us.count()) / 1e6;
}

double monotonic() {
  if (std::optional<double> t = mono_seam().read()) return *t;
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void set_clock_for_test(std::function<double()> wall) { wall_seam().set(std::move(wall)); }
void set_monotonic_for_test(std::function<double()> mono) { mono_seam().set(std::move(mono)); }

void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

std::optional<DateTime> parse_iso(std::string_view text) {
  Reader r{text};
  int year = 0, month = 0, day = 0;
  if (!r.number(4, year) || !r.eat('-') || !r.number(2, month) || !r.eat('-') || !r.number(2, day)) {
    return std::nullopt;
  }
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month)) {
    return std::nullopt;
  }
  Clock c;
  DateTime out;
  if (!r.done()) {
    if (!r.eat('T') && !r.eat(' ')) return std::nullopt;
    if (!read_clock(r, true, false, c)) return std::nullopt;
    if (c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
    if (!r.done()) {
      if (!read_offset(r, out.offset_seconds)) return std::nullopt;
      out.aware = true;
    }
    if (!r.done()) return std::nullopt;
  }
  std::int64_t local = days_from_civil(year, month, day) * kMicrosPerDay +
                       (static_cast<std::int64_t>(c.hour) * 3600 + c.minute * 60 + c.second) * kMicrosPerSecond +
                       c.micro;
  out.micros = local - static_cast<std::int64_t>(out.offset_seconds) * kMicrosPerSecond;
  return out;
}

std::string format_iso(const DateTime& t) {
  if (!t.aware) return format_fields(t.micros);
  std::string out = format_fields(t.micros + static_cast<std::int64_t>(t.offset_seconds) * kMicrosPerSecond);
  append_offset(out, t.offset_seconds);
  return out;
}

std::string iso_from_unix(double seconds, bool keep_micros) {
  // Years 1..9999, as the original's datetime allows.
  static const double kLow = static_cast<double>(days_from_civil(kMinYear, 1, 1)) * 86400.0;
  static const double kHigh = static_cast<double>(days_from_civil(kMaxYear + 1, 1, 1)) * 86400.0;
  if (!std::isfinite(seconds) || seconds < kLow || seconds >= kHigh) {
    throw std::out_of_range("timestamp out of range for a date: " + std::to_string(seconds));
  }
  DateTime t;
  t.aware = true;
  t.micros = unix_to_micros(seconds);
  if (!keep_micros) t.micros = floor_div(t.micros, kMicrosPerSecond) * kMicrosPerSecond;
  return format_iso(t);
}

std::string now_iso() {
  // The clock is cut to the second, not rounded: 10:20:30.9 is still 10:20:30.
  return iso_from_unix(std::floor(now_unix()), false);
}

double round_half_even(double x, int ndigits) {
  // The limits beyond which the original returns x itself or a signed zero.
  constexpr int kMaxDigits = 323;
  constexpr int kMinDigits = -308;
  if (!std::isfinite(x) || x == 0.0) return x;
  if (ndigits > kMaxDigits) return x;
  if (ndigits < kMinDigits) return 0.0 * x;

  if (ndigits >= 0) {
    // glibc prints the exact binary value correctly rounded, ties to even,
    // which is the original's correctly rounded decimal: 2.675 is really
    // 2.67499999... and so becomes 2.67, while 0.125 is a true tie -> 0.12.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    return std::strtod(buf, nullptr);
  }

  // Rounding to tens, hundreds...: round the exact integer digits by hand,
  // with whatever fraction the value has deciding a seeming tie.
  double intpart = 0;
  bool has_fraction = std::modf(std::fabs(x), &intpart) != 0.0;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", intpart);  // exact: intpart is whole
  std::string digits(buf);
  const std::size_t drop = static_cast<std::size_t>(-ndigits);
  std::string kept;
  bool round_up = false;
  if (digits.size() < drop) {
    round_up = false;  // below half a unit of the kept place
  } else {
    kept = digits.substr(0, digits.size() - drop);
    std::string_view tail = std::string_view(digits).substr(digits.size() - drop);
    char first = tail[0];
    bool rest_nonzero = has_fraction || tail.substr(1).find_first_not_of('0') != std::string_view::npos;
    if (first > '5' || (first == '5' && rest_nonzero)) {
      round_up = true;
    } else if (first == '5') {
      int last = kept.empty() ? 0 : kept.back() - '0';
      round_up = (last % 2) == 1;
    }
  }
  if (kept.empty()) kept.push_back('0');
  if (round_up) {
    int k = static_cast<int>(kept.size()) - 1;
    while (k >= 0 && kept[k] == '9') kept[k--] = '0';
    if (k < 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[k];
    }
  }
  std::string text = (x < 0 ? "-" : "") + kept + std::string(drop, '0');
  return std::strtod(text.c_str(), nullptr);
}

// Days/civil conversions after H. Hinnant's public-domain algorithms.
std::int64_t days_from_civil(int year, int month, int day) {
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  return {year, month, day};
}

CivilDate local_date(const DateTime& t) {
  const std::int64_t local = t.aware ? t.micros + static_cast<std::int64_t>(t.offset_seconds) * kMicrosPerSecond : t.micros;
  return civil_from_days(floor_div(local, kMicrosPerDay));
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace tamberlow::base
