// Folding the uses and co-use files into roll-up records, and reading the
// records back.
#include "engine/inhouse/_entry_vault/rollup.h"

#include "engine/base/json_scan.h"
#include "engine/base/json_text.h"
#include "engine/base/line_rewrite.h"
#include "engine/base/time.h"
#include "engine/inhouse/_entry_vault/internal.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace tamberlow::entry_vault {

namespace internal {

namespace {

constexpr std::size_t kDayChars = 10;  // "YYYY-MM-DD"

std::int64_t first_day() { return base::days_from_civil(0, 1, 1); }
std::int64_t last_day() { return base::days_from_civil(9999, 12, 31); }

// A number span written as a whole number (no fraction, no exponent).
std::optional<long long> span_int(const base::JsonSpan& s) {
  if (s.kind != base::JsonKind::kNumber) return std::nullopt;
  long long v = 0;
  const char* end = s.text.data() + s.text.size();
  auto [p, ec] = std::from_chars(s.text.data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// The value of the one member of an object line, when it is exactly
// {`key`: value}. The key is looked for in the bytes first, so other lines
// cost a search, not a parse.
std::optional<base::JsonSpan> sole_member(std::string_view line, std::string_view key) {
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted.append(1, '"').append(key).append(1, '"');
  if (line.find(quoted) == std::string_view::npos) return std::nullopt;
  const std::optional<base::JsonSpan> root = base::json_root(line);
  if (!root || root->kind != base::JsonKind::kObject) return std::nullopt;
  int members = 0;
  std::optional<base::JsonSpan> value;
  base::json_members(*root, [&](std::string_view k, const base::JsonSpan& v) {
    ++members;
    if (k == key) value = v;
  });
  if (members != 1) return std::nullopt;
  return value;
}

std::string quoted_text(const std::string& s) { return base::dump_spaced(base::Json(s), base::NonAscii::kKeep); }

}  // namespace

std::optional<std::int64_t> day_number(std::string_view at) {
  if (at.size() < kDayChars) return std::nullopt;
  const std::string_view d = at.substr(0, kDayChars);
  for (std::size_t i = 0; i < kDayChars; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? d[i] != '-' : (d[i] < '0' || d[i] > '9')) return std::nullopt;
  }
  const int y = std::stoi(std::string(d.substr(0, 4)));
  const int m = std::stoi(std::string(d.substr(5, 2)));
  const int dd = std::stoi(std::string(d.substr(8, 2)));
  if (m < 1 || m > 12 || dd < 1 || dd > 31) return std::nullopt;
  const std::int64_t n = base::days_from_civil(y, m, dd);
  if (day_text(n) != d) return std::nullopt;  // the 30th of February and the like
  return n;
}

std::string day_text(std::int64_t day) {
  const base::CivilDate c = base::civil_from_days(day);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

std::optional<UsesRollup> parse_uses_rollup(std::string_view line) {
  const std::optional<base::JsonSpan> body = sole_member(line, kUsesRollupKey);
  if (!body || body->kind != base::JsonKind::kObject) return std::nullopt;
  UsesRollup out;
  bool ok = true;
  base::json_members(*body, [&](std::string_view id, const base::JsonSpan& v) {
    if (!ok) return;
    if (id.empty() || v.kind != base::JsonKind::kArray) {
      ok = false;
      return;
    }
    RolledUses r;
    std::size_t i = 0;
    std::int64_t day = 0;
    base::json_elements(v, [&](const base::JsonSpan& el) {
      if (!ok) return;
      if (i == 0) {
        ok = el.kind == base::JsonKind::kString && el.text.size() > 2;
        if (ok) r.last_at = base::json_string(el);
      } else {
        const std::optional<long long> n = span_int(el);
        if (!n) {
          ok = false;
        } else if (i % 2 == 1) {
          // The first day as it is, every later one as the gap from the one before.
          if (i > 1 && *n <= 0) ok = false;
          day = i == 1 ? *n : day + *n;
          if (day < first_day() || day > last_day()) ok = false;
        } else {
          if (*n <= 0) ok = false;
          else r.days.emplace_back(day, *n);
        }
      }
      ++i;
    });
    if (i < 3 || i % 2 == 0) ok = false;
    if (ok) out.emplace_back(std::string(id), std::move(r));
  });
  if (!ok) return std::nullopt;
  return out;
}

std::string encode_uses_rollup(const UsesRollup& rollup) {
  std::string line = "{";
  line += quoted_text(std::string(kUsesRollupKey));
  line += ": {";
  bool first = true;
  for (const auto& [id, r] : rollup) {
    if (!first) line += ", ";
    first = false;
    line += quoted_text(id);
    line += ": [";
    line += quoted_text(r.last_at);
    std::int64_t prev = 0;
    for (std::size_t i = 0; i < r.days.size(); ++i) {
      line += ", ";
      line += std::to_string(i == 0 ? r.days[i].first : r.days[i].first - prev);
      line += ", ";
      line += std::to_string(r.days[i].second);
      prev = r.days[i].first;
    }
    line += "]";
  }
  line += "}}";
  return line;
}

std::vector<std::string> row_ids(const base::JsonSpan& co) {
  std::vector<std::string> ids;
  base::json_elements(co, [&](const base::JsonSpan& v) {
    if (v.kind != base::JsonKind::kString) return;
    std::string id = base::json_string(v);
    if (!id.empty()) ids.push_back(std::move(id));
  });
  return ids;
}

std::uint32_t PairCounter::number(const std::string& id) {
  auto [it, fresh] = number_.try_emplace(id, static_cast<std::uint32_t>(ids_.size()));
  if (fresh) ids_.push_back(id);
  return it->second;
}

void PairCounter::add(std::uint32_t a, std::uint32_t b, long long n) {
  auto [it, fresh] = index_.try_emplace(std::uint64_t{a} << 32 | b, pairs_.size());
  if (fresh) pairs_.push_back({a, b, 0});
  pairs_[it->second].n += n;
}

void PairCounter::add(const std::string& a, const std::string& b, long long n) { add(number(a), number(b), n); }

void PairCounter::add_row(const std::vector<std::string>& ids) {
  std::vector<std::uint32_t> nums;
  nums.reserve(ids.size());
  for (const std::string& id : ids) nums.push_back(number(id));
  for (std::size_t i = 0; i < nums.size(); ++i) {
    for (std::size_t j = i + 1; j < nums.size(); ++j) {
      if (nums[i] != nums[j]) add(nums[i], nums[j], 1);
    }
  }
}

void PairCounter::add(const AssocRecord& record) {
  add_row(record.row);
  for (const AssocCount& p : record.counted) add(p.a, p.b, p.n);
}

std::vector<AssocCount> PairCounter::counts() const {
  std::vector<AssocCount> out;
  out.reserve(pairs_.size());
  for (const Pair& p : pairs_) out.push_back({ids_[p.a], ids_[p.b], p.n});
  return out;
}

std::optional<std::vector<AssocCount>> parse_co_counts(std::string_view line) {
  const std::optional<base::JsonSpan> body = sole_member(line, kCoCountsKey);
  if (!body || body->kind != base::JsonKind::kObject) return std::nullopt;
  const std::optional<base::JsonSpan> ids_span = base::json_member(*body, "ids");
  const std::optional<base::JsonSpan> pairs_span = base::json_member(*body, "pairs");
  if (!ids_span || ids_span->kind != base::JsonKind::kArray || !pairs_span ||
      pairs_span->kind != base::JsonKind::kArray) {
    return std::nullopt;
  }
  bool ok = true;
  std::vector<std::string> ids;
  base::json_elements(*ids_span, [&](const base::JsonSpan& el) {
    if (el.kind != base::JsonKind::kString || el.text.size() <= 2) ok = false;
    else ids.push_back(base::json_string(el));
  });
  std::vector<long long> nums;
  base::json_elements(*pairs_span, [&](const base::JsonSpan& el) {
    const std::optional<long long> n = span_int(el);
    if (!n || *n < 0) ok = false;
    else nums.push_back(*n);
  });
  if (!ok || nums.size() % 3 != 0) return std::nullopt;
  std::vector<AssocCount> out;
  out.reserve(nums.size() / 3);
  for (std::size_t k = 0; k < nums.size(); k += 3) {
    const auto a = static_cast<std::size_t>(nums[k]), b = static_cast<std::size_t>(nums[k + 1]);
    if (a >= ids.size() || b >= ids.size() || ids[a] == ids[b] || nums[k + 2] <= 0) return std::nullopt;
    out.push_back({ids[a], ids[b], nums[k + 2]});
  }
  return out;
}

std::string encode_co_counts(const std::vector<AssocCount>& counts) {
  std::unordered_map<std::string, std::size_t> at;
  std::string ids, pairs;
  auto index_of = [&](const std::string& id) {
    auto [it, fresh] = at.emplace(id, at.size());
    if (fresh) {
      if (!ids.empty()) ids += ", ";
      ids += quoted_text(id);
    }
    return it->second;
  };
  for (const AssocCount& c : counts) {
    const std::size_t a = index_of(c.a), b = index_of(c.b);
    if (!pairs.empty()) pairs += ", ";
    pairs += std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(c.n);
  }
  std::string line = "{";
  line += quoted_text(std::string(kCoCountsKey));
  line += ": {\"ids\": [";
  line += ids;
  line += "], \"pairs\": [";
  line += pairs;
  line += "]}}";
  return line;
}

}  // namespace internal

namespace {

using internal::day_number;

std::int64_t fold_day(std::string_view before_day) {
  const std::optional<std::int64_t> d = day_number(before_day);
  if (!d || before_day.size() != 10) throw std::invalid_argument("not a day (YYYY-MM-DD): " + std::string(before_day));
  return *d;
}

// The uses file's fold: plain use lines dated before the cut and every
// roll-up record go into one roll-up record.
class UsesFold : public base::LineFold {
 public:
  explicit UsesFold(std::int64_t before) : before_(before) {}

  void start() override { by_id_.clear(); }

  bool take(std::string_view line) override {
    if (std::optional<internal::UsesRollup> r = internal::parse_uses_rollup(line)) {
      for (auto& [id, rolled] : *r) {
        Acc& a = by_id_[id];
        if (rolled.last_at > a.last_at) a.last_at = rolled.last_at;
        for (const auto& [day, n] : rolled.days) a.days[day] += n;
      }
      return true;
    }
    // Only a line every reader reads the same way, as one use of the id on
    // the day of its time: exactly {"use": id, "at": time}.
    if (line.find("\"use\"") == std::string_view::npos) return false;
    const std::optional<base::JsonSpan> root = base::json_root(line);
    if (!root || root->kind != base::JsonKind::kObject) return false;
    int members = 0;
    std::optional<base::JsonSpan> use, at;
    base::json_members(*root, [&](std::string_view k, const base::JsonSpan& v) {
      ++members;
      if (k == internal::kUseKey) use = v;
      if (k == "at") at = v;
    });
    if (members != 2 || !use || !at || use->kind != base::JsonKind::kString || use->text.size() <= 2 ||
        at->kind != base::JsonKind::kString) {
      return false;
    }
    const std::string when = base::json_string(*at);
    const std::optional<std::int64_t> day = day_number(when);
    if (!day || *day >= before_) return false;
    Acc& a = by_id_[base::json_string(*use)];
    if (when > a.last_at) a.last_at = when;
    ++a.days[*day];
    return true;
  }

  std::string head() override {
    if (by_id_.empty()) return {};
    internal::UsesRollup r;
    r.reserve(by_id_.size());
    for (auto& [id, a] : by_id_) {
      internal::RolledUses u;
      u.last_at = a.last_at;
      u.days.assign(a.days.begin(), a.days.end());
      r.emplace_back(id, std::move(u));
    }
    return internal::encode_uses_rollup(r) + "\n";
  }

 private:
  struct Acc {
    std::string last_at;
    std::map<std::int64_t, long long> days;
  };
  std::int64_t before_;
  std::map<std::string, Acc> by_id_;
};

// The co-use file's fold: the rows from the start of the file up to the
// first one dated on or after the cut (pairs count in order of first
// appearance, so only a leading run can be folded without reordering), and
// any counts record among them, into one counts record.
class CoUseFold : public base::LineFold {
 public:
  explicit CoUseFold(std::int64_t before) : before_(before) {}

  void start() override {
    counter_ = {};
    done_ = false;
  }

  bool take(std::string_view line) override {
    if (done_) return false;
    if (std::optional<std::vector<AssocCount>> c = internal::parse_co_counts(line)) {
      for (const AssocCount& p : *c) counter_.add(p.a, p.b, p.n);
      return true;
    }
    const std::optional<base::JsonSpan> rec = internal::object_line(line);
    if (!rec) return false;  // counts nothing: stays, after the record
    const std::optional<base::JsonSpan> co = base::json_member(*rec, internal::kCoKey);
    if (!co || co->kind != base::JsonKind::kArray) return false;
    if (const std::optional<std::string> at = internal::text_member(*rec, "at")) {
      const std::optional<std::int64_t> day = day_number(*at);
      if (day && *day >= before_) {
        done_ = true;
        return false;
      }
    }
    counter_.add_row(internal::row_ids(*co));
    return true;
  }

  std::string head() override {
    if (counter_.empty()) return {};
    return internal::encode_co_counts(counter_.counts()) + "\n";
  }

 private:
  std::int64_t before_;
  internal::PairCounter counter_;
  bool done_ = false;
};

}  // namespace

bool fold_uses(const std::string& jp, std::string_view before_day) {
  UsesFold fold(fold_day(before_day));
  return base::fold_lines(uses_path(jp), fold) == base::RewriteResult::kRewritten;
}

bool fold_assoc(const std::string& path, std::string_view before_day) {
  CoUseFold fold(fold_day(before_day));
  return base::fold_lines(path, fold) == base::RewriteResult::kRewritten;
}

void fold_use_files(const std::string& dir, double now) {
  if (!std::isfinite(now)) throw std::invalid_argument("time is not finite");
  const std::string day = base::iso_from_unix(now - USES_FOLD_DAYS * base::kSecondsPerDay, false).substr(0, 10);
  fold_uses(jsonl_path(dir), day);
  fold_assoc(assoc_path(dir), day);
}

std::optional<std::string> rollup_without(std::string_view line, std::string_view id) {
  if (std::optional<internal::UsesRollup> r = internal::parse_uses_rollup(line)) {
    std::erase_if(*r, [&](const auto& p) { return p.first == id; });
    return r->empty() ? std::string() : internal::encode_uses_rollup(*r);
  }
  if (std::optional<std::vector<AssocCount>> c = internal::parse_co_counts(line)) {
    std::erase_if(*c, [&](const AssocCount& p) { return p.a == id || p.b == id; });
    return c->empty() ? std::string() : internal::encode_co_counts(*c);
  }
  return std::nullopt;
}

std::map<std::string, long long> load_uses_rollup(const std::string& jp) {
  std::map<std::string, long long> out;
  const std::optional<std::string> data = internal::read_lines_if_exists(uses_path(jp));
  if (!data) return out;
  std::string_view rest(*data);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (std::optional<internal::UsesRollup> r = internal::parse_uses_rollup(line)) {
      for (const auto& [id, rolled] : *r) {
        for (const auto& [day, n] : rolled.days) out[internal::day_text(day)] += n;
      }
    }
  }
  return out;
}

}  // namespace tamberlow::entry_vault
