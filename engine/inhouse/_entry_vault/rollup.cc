// The records of the uses and co-use files, read and written; a hard
// erase's edit of them; the uses per day they hold.
#include "engine/inhouse/_entry_vault/rollup.h"

#include "engine/base/json_scan.h"
#include "engine/base/json_text.h"
#include "engine/base/time.h"
#include "engine/inhouse/_entry_vault/entry_ids.h"
#include "engine/inhouse/_entry_vault/id_sets.h"
#include "engine/inhouse/_entry_vault/internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_set>

namespace tamberlow::entry_vault {

namespace internal {

namespace {

constexpr std::size_t kDayChars = 10;  // "YYYY-MM-DD"

// These bounds keep years to four digits, the width day_text prints and day_number reads back.
// parse_uses_rollup refuses a day outside them.
std::int64_t first_day() { return base::days_from_civil(0, 1, 1); }
std::int64_t last_day() { return base::days_from_civil(9999, 12, 31); }

// A number span written as a whole number (no fraction, no exponent).
std::optional<long long> span_int(const base::JsonSpan& s) {
  if (s.kind != base::JsonKind::kNumber) return std::nullopt;
  long long v = 0;
  const char* end = s.text.data() + s.text.size();
  // from_chars stops at a point or an exponent, so "12.0" leaves p short of the end and is
  // refused, as is a number too large for long long.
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
  // A line that holds the key beside another member is a different kind of record, so it is turned
  // away here even though the key was found.
  if (members != 1) return std::nullopt;
  return value;
}

// Goes through the JSON writer so that quotes, backslashes and control characters in an id are
// escaped; non-ASCII text stays as it is.
std::string quoted_text(const std::string& s) { return base::dump_spaced(base::Json(s), base::NonAscii::kKeep); }

}  // namespace

// Reads only the first ten characters, so a full timestamp gives the day it is written with, and
// any time or offset after it is ignored. A shorter text, a misplaced dash or a day the calendar
// lacks gives no number.
std::optional<std::int64_t> day_number(std::string_view at) {
  if (at.size() < kDayChars) return std::nullopt;
  const std::string_view d = at.substr(0, kDayChars);
  for (std::size_t i = 0; i < kDayChars; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? d[i] != '-' : (d[i] < '0' || d[i] > '9')) return std::nullopt;
  }
  const auto digits = [&](std::size_t from, std::size_t n) {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (d[i] - '0');
    return v;
  };
  const int y = digits(0, 4), m = digits(5, 2), dd = digits(8, 2);
  if (m < 1 || m > 12 || dd < 1 || dd > 31) return std::nullopt;
  const std::int64_t n = base::days_from_civil(y, m, dd);
  const base::CivilDate back = base::civil_from_days(n);
  if (back.year != y || back.month != m || back.day != dd) return std::nullopt;  // the 30th of February and the like
  return n;
}

// True when the text stands in JSON exactly as its raw bytes: printable ASCII with no quote or
// backslash. The plain parsers rely on this to take the bytes between two quotes as the value
// without unescaping. Empty text counts as plain.
bool plain_text(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  // A zero byte borrows when one is subtracted, which sets its high bit: 0x00 becomes 0xFF, while
  // 0x01 becomes 0x00. The borrow can also flag the byte above a real zero, so the result tells
  // whether there is a zero byte, not where.
  const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t v;
    // Copied rather than read through a cast pointer, since the text may start at any alignment.
    // The byte order doesn't matter, as the tests ask only whether some byte matches.
    std::memcpy(&v, text.data() + i, 8);
    // Any byte of 0x80 or more, below 0x20, 0x7f, a quote or a backslash.
    const std::uint64_t special = (v & kHighs) | ((v - 0x2020202020202020ULL) & ~v & kHighs) |
                                  zero_byte(v ^ 0x7F7F7F7F7F7F7F7FULL) | zero_byte(v ^ 0x2222222222222222ULL) |
                                  zero_byte(v ^ 0x5C5C5C5C5C5C5C5CULL);
    // A borrow between bytes starts only at a byte that is itself special, so a non-zero result is
    // no false alarm for the word as a whole.
    if (special != 0) return false;
  }
  // The last bytes, fewer than eight, get the same test one at a time; c >= 0x7f covers both 0x7f
  // and the non-ASCII bytes.
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7f || c == '\\' || c == '"') return false;
  }
  return true;
}

// A quick reader for one exact spelling of a use line, spaces included. False means only that the
// line isn't spelled this way, not that it is broken. On success the two views point into `line`
// and live no longer than its bytes; on failure they may already have been overwritten. An empty
// id is refused, an empty time is not.
bool parse_plain_use(std::string_view line, std::string_view& id, std::string_view& at) {
  constexpr std::string_view kLead = "{\"use\": \"", kMid = "\", \"at\": \"", kEnd = "\"}";
  if (!line.starts_with(kLead) || !line.ends_with(kEnd)) return false;
  const std::size_t id_end = line.find('"', kLead.size());
  if (id_end == std::string_view::npos || id_end == kLead.size()) return false;
  if (line.substr(id_end, kMid.size()) != kMid) return false;
  const std::size_t at_from = id_end + kMid.size();
  // The closing text may overlap the middle one: in {"use": "a", "at": "} the same quote would
  // both open and close the time. Without this check the length taken below would wrap around.
  if (at_from > line.size() - kEnd.size()) return false;
  id = line.substr(kLead.size(), id_end - kLead.size());
  at = line.substr(at_from, line.size() - kEnd.size() - at_from);
  return plain_text(id) && plain_text(at);
}

// The quick reader for a co-use row in its exact plain spelling. It reuses the strings already in
// into.row, so a caller that passes the same record again saves allocations. A failure after the
// first check leaves `into` blank, without its former contents.
bool parse_plain_row(std::string_view line, AssocRecord& into) {
  constexpr std::string_view kLead = "{\"co\": [", kNext = ", ", kAt = "], \"at\": \"", kEnd = "\"}";
  if (!line.starts_with(kLead) || !line.ends_with(kEnd)) return false;
  std::vector<std::string> texts = std::move(into.row);
  into = AssocRecord();
  std::size_t n = 0;
  std::size_t at = kLead.size();
  // An empty list goes straight to the check of kAt, which begins with the closing bracket.
  if (line.substr(at, 1) != "]") {
    for (;;) {
      if (line.substr(at, 1) != "\"") return false;
      const std::size_t end = line.find('"', at + 1);
      if (end == std::string_view::npos) return false;
      const std::string_view id = line.substr(at + 1, end - at - 1);
      if (!plain_text(id)) return false;
      // Empty ids are dropped, as row_ids drops them, so a row reads the same by either route.
      if (!id.empty()) {
        if (n < texts.size()) texts[n].assign(id);
        else texts.emplace_back(id);
        ++n;
      }
      at = end + 1;
      // Without a separator the list must end here, which the check of kAt decides. After a
      // separator the loop demands another quoted id, so a trailing comma is refused.
      if (line.substr(at, kNext.size()) != kNext) break;
      at += kNext.size();
    }
  }
  if (line.substr(at, kAt.size()) != kAt) return false;
  at += kAt.size();
  // As in parse_plain_use, one quote must not serve as both the opening and the closing one.
  if (at > line.size() - kEnd.size()) return false;
  const std::string_view stamp = line.substr(at, line.size() - kEnd.size() - at);
  if (!plain_text(stamp)) return false;
  // Cuts off strings left from a longer earlier row: with five reused and three ids read, the last
  // two go.
  texts.resize(n);
  into.row = std::move(texts);
  into.at = std::string(stamp);
  return true;
}

// The reverse of day_number for days between first_day and last_day; the text it gives is also the
// key under which load_uses_rollup sums.
std::string day_text(std::int64_t day) {
  const base::CivilDate c = base::civil_from_days(day);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

// Reads names mapped to [last_at, day, n, gap, n, ...]. An array of a time followed by 100, 2, 3,
// 1 gives two uses on day 100 and one on day 103. One unsound member voids the whole record, so a
// caller doesn't get part of its counts. A record with no members is valid and gives an empty
// roll-up, which differs from nullopt.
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
        // The span still has its quotes, so a size of two is an empty string.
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
    // A sound array has the time and then whole pairs, so its length is odd and at least three. An
    // even length means a day without its count.
    if (i < 3 || i % 2 == 0) ok = false;
    if (ok) out.emplace_back(std::string(id), std::move(r));
  });
  if (!ok) return std::nullopt;
  return out;
}

namespace {

// One member of a uses roll-up record: `"id": [last_at, day, n, gap, n, ...]`.
std::string rollup_member(const std::string& id, const RolledUses& r) {
  // Days must be in strictly rising order, because they are written as gaps and the parser refuses
  // a gap of zero or less. Days 100 and 103 with counts 2 and 1 come out as 100, 2, 3, 1.
  std::string out = quoted_text(id);
  out += ": [";
  out += quoted_text(r.last_at);
  std::int64_t prev = 0;
  for (std::size_t i = 0; i < r.days.size(); ++i) {
    out += fmt::format(", {}, {}", i == 0 ? r.days[i].first : r.days[i].first - prev, r.days[i].second);
    prev = r.days[i].first;
  }
  out += "]";
  return out;
}

std::string rollup_line(std::string_view members) {
  std::string line = "{";
  line += quoted_text(std::string(kUsesRollupKey));
  line += ": {";
  line += members;
  line += "}}";
  return line;
}

}  // namespace

// Puts everything on one line whatever its length; encode_uses_rollups is the one that splits. An
// empty roll-up still gives a record here, with an empty object in it.
std::string encode_uses_rollup(const UsesRollup& rollup) {
  std::string members;
  for (const auto& [id, r] : rollup) {
    if (!members.empty()) members += ", ";
    members += rollup_member(id, r);
  }
  return rollup_line(members);
}

// Splits between names, not within one name's days, so each line is a complete record that parses
// by itself. An empty roll-up gives no lines at all.
std::vector<std::string> encode_uses_rollups(const UsesRollup& rollup, std::size_t max_bytes) {
  std::vector<std::string> lines;
  std::string members;
  for (const auto& [id, r] : rollup) {
    std::string member = rollup_member(id, r);
    // With a limit of 1000, 600 bytes gathered and a member of 340 make 1004 with the margin, so a
    // new line starts. A member over the limit is still written, on a line of its own, so
    // max_bytes is a target and not a hard cap.
    if (!members.empty() && members.size() + member.size() + 64 > max_bytes) {
      lines.push_back(rollup_line(members));
      members.clear();
    }
    if (!members.empty()) members += ", ";
    members += member;
  }
  if (!members.empty()) lines.push_back(rollup_line(members));
  return lines;
}

// Elements that aren't strings, and empty ids, are skipped rather than voiding the row. Order and
// repeats stay as written.
std::vector<std::string> row_ids(const base::JsonSpan& co) {
  std::vector<std::string> ids;
  base::json_elements(co, [&](const base::JsonSpan& v) {
    if (v.kind != base::JsonKind::kString) return;
    std::string id = base::json_string(v);
    if (!id.empty()) ids.push_back(std::move(id));
  });
  return ids;
}

namespace {

// Places a fold writes stay below this; a larger one is no fold's.
constexpr std::uint64_t kMaxPlace = std::uint64_t{1} << 40;

// Refuses fractions, negative numbers and anything from kMaxPlace up, so sums and comparisons of
// places stay well within 64 bits.
std::optional<std::uint64_t> span_place(const base::JsonSpan& s) {
  const std::optional<long long> v = span_int(s);
  if (!v || *v < 0 || static_cast<std::uint64_t>(*v) >= kMaxPlace) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// The first places of a fold's counts record, in runs of pairs that stand
// one after another: the run's place as the step from the last run's (the
// first run's as it is), then n > 0 for n pairs in the order of their ids'
// texts, or -n and the places i, j of each of n pairs.
std::optional<std::vector<FoldPlace>> parse_first(const base::JsonSpan& span, std::size_t pairs) {
  // For three pairs, 5, 2, 4, -1, 0, 1 reads as two pairs at place 5 in text order, then one pair
  // at place 5 + 4 = 9 with its own places 0 and 1.
  std::vector<long long> nums;
  bool ok = span.kind == base::JsonKind::kArray;
  if (ok) {
    base::json_elements(span, [&](const base::JsonSpan& el) {
      const std::optional<long long> n = span_int(el);
      if (!n) ok = false;
      else nums.push_back(*n);
    });
  }
  if (!ok) return std::nullopt;
  std::vector<FoldPlace> out;
  out.reserve(pairs);
  std::uint64_t at = 0;
  for (std::size_t k = 0; k < nums.size();) {
    if (k + 1 >= nums.size() || nums[k] < 0 || nums[k + 1] == 0) return std::nullopt;
    // The step may be zero: a run in text order and a run with its own places can share one place.
    // `at` was below kMaxPlace before the step, so the unsigned sum can't wrap before it is
    // checked.
    at += static_cast<std::uint64_t>(nums[k]);
    const long long n = nums[k + 1];
    k += 2;
    // Comes before any negation of n, since negating the smallest long long would overflow.
    if (n < -static_cast<long long>(pairs)) return std::nullopt;
    // Bounding the run by the pairs still without a place also keeps a damaged count from asking
    // for a huge insert.
    if (at >= kMaxPlace || static_cast<std::size_t>(n > 0 ? n : -n) > pairs - out.size()) return std::nullopt;
    if (n > 0) {
      // An i of -1 marks a pair placed by its text; encode_co_counts tests for that sign when it
      // groups runs.
      out.insert(out.end(), static_cast<std::size_t>(n), FoldPlace{at, -1, 0});
      continue;
    }
    if (nums.size() - k < static_cast<std::size_t>(-2 * n)) return std::nullopt;
    for (long long p = 0; p < -n; ++p, k += 2) {
      if (nums[k] < 0 || nums[k + 1] < 0) return std::nullopt;
      out.push_back({at, nums[k], nums[k + 1]});
    }
  }
  // Places match the counts by index, so a list that is too short would leave pairs without one
  // and is refused whole.
  if (out.size() != pairs) return std::nullopt;
  return out;
}

}  // namespace

// Reads a table of ids and a flat list of triples: two indexes into the table and a count. With
// ids a, b, c, the numbers 0, 1, 4, 0, 2, 1 mean a with b four times and a with c once. Any
// unsound id or triple voids the record.
std::optional<CoCounts> parse_co_counts(std::string_view line) {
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
  CoCounts out;
  out.counts.reserve(nums.size() / 3);
  for (std::size_t k = 0; k < nums.size(); k += 3) {
    const auto a = static_cast<std::size_t>(nums[k]), b = static_cast<std::size_t>(nums[k + 1]);
    // The ids are compared by text, not by index, so an id listed twice in the table can't be
    // paired with itself.
    if (a >= ids.size() || b >= ids.size() || ids[a] == ids[b] || nums[k + 2] <= 0) return std::nullopt;
    out.counts.push_back({ids[a], ids[b], nums[k + 2]});
  }
  // Places an older build reads past; a record whose places are not
  // sound still counts, in its own place.
  if (const std::optional<base::JsonSpan> first = base::json_member(*body, "first")) {
    // After this, `first` is either empty or as long as `counts`, which rollup_without relies on
    // when it indexes both together.
    out.first = parse_first(*first, out.counts.size()).value_or(std::vector<FoldPlace>{});
  }
  return out;
}

// `first` must be empty or match `counts` one to one, with places that don't fall from one to the
// next: steps are unsigned differences, and a falling place would wrap into a number the parser
// refuses.
std::string encode_co_counts(const std::vector<AssocCount>& counts, const std::vector<FoldPlace>& first) {
  std::unordered_map<std::string, std::size_t> at;
  std::string ids, pairs;
  auto index_of = [&](const std::string& id) {
    // The size is taken before the insert, so a new id gets the next free index, the position at
    // which its text is added to `ids`.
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
    pairs += fmt::format("{}, {}, {}", a, b, c.n);
  }
  std::string line = "{";
  line += quoted_text(std::string(kCoCountsKey));
  line += ": {\"ids\": [";
  line += ids;
  line += "], \"pairs\": [";
  line += pairs;
  line += "]";
  if (!first.empty()) {
    line += ", \"first\": [";
    std::uint64_t last = 0;
    for (std::size_t k = 0; k < first.size();) {
      // A run: the pairs of one place, all in the order of their texts or
      // all at places of their own.
      const bool by_text = first[k].i < 0;
      // A run ends where the place changes or the way of placing does, as one sign of n covers all
      // its pairs.
      std::size_t end = k + 1;
      while (end < first.size() && first[end].at == first[k].at && (first[end].i < 0) == by_text) ++end;
      if (k > 0) line += ", ";
      const auto n = static_cast<long long>(end - k);
      // Two pairs in text order at place 5 and then one at place 9 with places 0 and 1 give 5, 2,
      // 4, -1, 0, 1, which parse_first turns back into the same places.
      line += fmt::format("{}, {}", first[k].at - last, by_text ? n : -n);
      for (std::size_t p = k; !by_text && p < end; ++p) line += fmt::format(", {}, {}", first[p].i, first[p].j);
      last = first[k].at;
      k = end;
    }
    line += "]";
  }
  line += "}}";
  return line;
}

// Reads the folded counts of one set: its key, first place and own count, then triples of partner
// id, place and count. Members with other names are passed over.
std::optional<AssocRecord> parse_co_sets(std::string_view line) {
  const std::optional<base::JsonSpan> body = sole_member(line, kCoSetsKey);
  if (!body || body->kind != base::JsonKind::kObject) return std::nullopt;
  AssocRecord out;
  out.kind = AssocRecord::Kind::kSetFold;
  std::optional<base::JsonSpan> set, first, n, with;
  base::json_members(*body, [&](std::string_view k, const base::JsonSpan& v) {
    if (k == kIdSetKey) set = v;
    else if (k == "first") first = v;
    else if (k == "n") n = v;
    else if (k == "with") with = v;
  });
  if (!set || set->kind != base::JsonKind::kString || set->text.size() <= 2 || !first || !n) return std::nullopt;
  out.set = base::json_string(*set);
  const std::optional<std::uint64_t> at = span_place(*first);
  const std::optional<long long> count = span_int(*n);
  // Zero is allowed for the set's own count, unlike for a partner's, because a record may exist
  // for its partners alone.
  if (!at || !count || *count < 0) return std::nullopt;
  out.set_at = *at;
  out.set_n = *count;
  // A record without partners may leave the list out; encode_co_sets writes it even when empty.
  if (!with) return out;
  if (with->kind != base::JsonKind::kArray) return std::nullopt;
  bool ok = true;
  std::size_t k = 0;
  base::json_elements(*with, [&](const base::JsonSpan& el) {
    if (!ok) return;
    // The string that opens a triple creates the partner, and the next two numbers fill it in. An
    // element of the wrong kind stops the reading, so back() has a partner to refer to.
    if (k % 3 == 0) {
      ok = el.kind == base::JsonKind::kString && el.text.size() > 2;
      if (ok) out.with.push_back({base::json_string(el), 0, 0});
    } else if (k % 3 == 1) {
      const std::optional<std::uint64_t> p = span_place(el);
      ok = p.has_value();
      if (ok) out.with.back().at = *p;
    } else {
      const std::optional<long long> c = span_int(el);
      ok = c && *c > 0;
      if (ok) out.with.back().n = *c;
    }
    ++k;
  });
  if (!ok || k % 3 != 0) return std::nullopt;
  return out;
}

std::string encode_co_sets(const AssocRecord& record) {
  std::string line = "{";
  line += quoted_text(std::string(kCoSetsKey));
  // parse_co_sets looks this member up through kIdSetKey, so that constant and this literal have
  // to stay equal for a record to be read back.
  line += ": {\"set\": ";
  line += quoted_text(record.set);
  line += fmt::format(", \"first\": {}, \"n\": {}, \"with\": [", record.set_at, record.set_n);
  for (std::size_t k = 0; k < record.with.size(); ++k) {
    if (k > 0) line += ", ";
    line += quoted_text(record.with[k].id);
    line += fmt::format(", {}, {}", record.with[k].at, record.with[k].n);
  }
  line += "]}}";
  return line;
}

// Wants a row whose ids rise strictly: the search stops at the first neighbours that are equal or
// falling, so a, b, b fails as well as b, a. Records of counts don't set a kind of their own,
// hence the test that `counted` is empty.
bool block_row(const AssocRecord& r) {
  return r.kind == AssocRecord::Kind::kRow && r.counted.empty() && r.row.size() >= BLOCK_ROW_IDS &&
         std::adjacent_find(r.row.begin(), r.row.end(), std::greater_equal<>()) == r.row.end();
}

// Tries the exact spelling first and leaves everything else to the full parse. `keep` plays no
// part in the first step, as it is passed on only for set declarations.
std::optional<AssocRecord> assoc_record(std::string_view line, const IdFilter& keep) {
  if (AssocRecord row; parse_plain_row(line, row)) return row;
  return parsed_assoc_record(line, keep);
}

// Tries the record kinds in turn, from those recognised by a single key to the general row, which
// is any object with a "co" array. No result means the line is none of them.
std::optional<AssocRecord> parsed_assoc_record(std::string_view line, const IdFilter& keep) {
  if (std::optional<CoCounts> c = parse_co_counts(line)) {
    AssocRecord r;
    r.counted = std::move(c->counts);
    r.first = std::move(c->first);
    return r;
  }
  if (std::optional<AssocRecord> folded = parse_co_sets(line)) return folded;
  if (std::optional<SetDeclaration> d = parse_set(line, keep)) {
    AssocRecord r;
    r.kind = AssocRecord::Kind::kSet;
    r.set = std::move(d->key);
    r.row = std::move(d->ids);
    r.of = std::move(d->of);
    r.but = std::move(d->but);
    return r;
  }
  const std::optional<base::JsonSpan> rec = object_line(line);
  if (!rec) return std::nullopt;
  const std::optional<base::JsonSpan> co = base::json_member(*rec, kCoKey);
  if (!co || co->kind != base::JsonKind::kArray) return std::nullopt;
  AssocRecord r;
  r.row = row_ids(*co);
  // A missing time becomes an empty text, so the row still counts.
  r.at = text_member(*rec, "at").value_or(std::string());
  // A row that also names a set changes its kind and keeps the ids listed beside the set's key.
  if (std::optional<std::string> set = text_member(*rec, kIdSetKey)) {
    r.kind = AssocRecord::Kind::kSetRow;
    r.set = std::move(*set);
  }
  return r;
}

}  // namespace internal

// There are three answers: nullopt when the line is no record handled here, an empty string when
// nothing is left of it, and otherwise the line to write. A record without the id comes back
// encoded afresh, so its spelling may change though its meaning doesn't.
std::optional<std::string> rollup_without(std::string_view line, std::string_view id) {
  if (std::optional<internal::UsesRollup> r = internal::parse_uses_rollup(line)) {
    std::erase_if(*r, [&](const auto& p) { return p.first == id; });
    return r->empty() ? std::string() : internal::encode_uses_rollup(*r);
  }
  if (std::optional<internal::CoCounts> c = internal::parse_co_counts(line)) {
    internal::CoCounts kept;
    for (std::size_t k = 0; k < c->counts.size(); ++k) {
      if (c->counts[k].a == id || c->counts[k].b == id) continue;
      kept.counts.push_back(std::move(c->counts[k]));
      // Dropped together with its count, so the places left still match the pairs by index.
      if (!c->first.empty()) kept.first.push_back(c->first[k]);
    }
    return kept.counts.empty() ? std::string() : internal::encode_co_counts(kept.counts, kept.first);
  }
  if (std::optional<AssocRecord> f = internal::parse_co_sets(line)) {
    std::erase_if(f->with, [&](const SetPartner& p) { return p.id == id; });
    // The set's own count doesn't depend on the partner removed, so the record goes only when that
    // count is zero and no partner remains.
    return f->set_n == 0 && f->with.empty() ? std::string() : internal::encode_co_sets(*f);
  }
  if (std::optional<internal::SetDeclaration> d = internal::parse_set(line)) {
    // Kept, however few ids are left: later lines name it. A part names
    // ids by prefixes of the list it is part of (TraceEraser).
    if (d->part()) return std::string(line);
    std::erase(d->ids, id);
    return internal::encode_set(d->key, d->ids);
  }
  return std::nullopt;
}

// Lines must come in file order, because a part is edited with the list that an earlier line
// declared. That list is held as it stood before the erase: the left-out names of a part refer to
// its full contents.
std::optional<std::string> TraceEraser::edit(std::string_view line) {
  std::optional<internal::SetDeclaration> d = internal::parse_set(line);
  if (!d) return rollup_without(line, id_);
  if (!d->part()) {
    std::vector<std::string> ids = internal::as_id_set(d->ids);
    if (std::binary_search(ids.begin(), ids.end(), id_)) {
      held_[d->key] = std::move(ids);
    } else {
      // A new declaration of the key without the id replaces the old one, so parts after it have
      // nothing to edit.
      held_.erase(d->key);
    }
    return rollup_without(line, id_);
  }
  auto of = held_.find(d->of);
  if (of == held_.end()) return std::string(line);
  // The names that named the id in its list, as the part was declared.
  const std::vector<std::string>& list = of->second;
  // Only lists that contain the id are held, so the lower bound lands on it. In a, c, f the id c
  // is at place 1, and a left-out name that resolves to 1 is removed.
  const auto at = static_cast<std::uint32_t>(std::lower_bound(list.begin(), list.end(), id_) - list.begin());
  const std::size_t before = d->but.size();
  std::erase_if(d->but, [&](const LeftOutName& name) {
    // Names are resolved one by one, because a lookup of them all together wouldn't show which
    // name led to which place.
    const std::vector<std::uint32_t> named = internal::left_out_places(list, std::span(&name, 1));
    return !named.empty() && named[0] == at;
  });
  // With nothing removed, the line goes back byte for byte rather than encoded again.
  if (d->but.size() == before) return std::string(line);
  return internal::encode_part(d->key, d->of, d->but);
}

// Sums uses by day text over the roll-up records of the uses file beside the log; no file gives an
// empty map. It passes over the lines twice, first to learn the size each set was first declared
// with, then to count with the size in force at each record.
std::map<std::string, long long> load_uses_rollup(const std::string& jp) {
  std::map<std::string, long long> out;
  const std::optional<std::string> data = internal::read_lines_if_exists(uses_path(jp));
  if (!data) return out;
  // A name that is no set counts for an entry of the folder only.
  const internal::EntryIds entries(jp);
  // How many ids each set holds (its ids that are entries): as declared
  // before the record that names it, else (an older build's fold moves its
  // records above the sets they name) as first declared after it. A part
  // holds its list's but those it leaves out.
  std::unordered_map<std::string, std::size_t> first_size, set_sizes;
  std::unordered_map<std::string, std::vector<std::string>> lists;  // by key, as declared so far
  const auto size_of = [&](internal::SetDeclaration& d) -> std::optional<std::size_t> {
    // Moves the ids out of the declaration, so a caller can't use d.ids afterwards.
    if (!d.part()) {
      std::vector<std::string> ids = std::move(d.ids);
      entries.keep(ids);
      ids = internal::as_id_set(std::move(ids));
      const std::size_t n = ids.size();
      lists[d.key] = std::move(ids);
      return n;
    }
    auto of = lists.find(d.of);
    if (of == lists.end()) return std::nullopt;  // a part of no list is no declaration
    const std::size_t n = of->second.size() - internal::left_out_places(of->second, d.but).size();
    // The key now names a part, so an older list under it must go; otherwise a later part could be
    // measured against a list no longer in force.
    lists.erase(d.key);
    return n;
  };
  internal::for_each_line(*data, [&](std::string_view line) {
    if (std::optional<internal::SetDeclaration> d = internal::parse_set(line)) {
      const std::string key = d->key;
      if (const std::optional<std::size_t> n = size_of(*d)) first_size.try_emplace(key, *n);
    }
  });
  // Lists from the first pass would let a part find a list declared only further down, so the
  // second pass starts without any.
  lists.clear();
  internal::for_each_line(*data, [&](std::string_view line) {
    if (std::optional<internal::SetDeclaration> d = internal::parse_set(line)) {
      const std::string key = d->key;
      // A later declaration overwrites the size, so a record is weighed by the nearest one above
      // it.
      if (const std::optional<std::size_t> n = size_of(*d)) set_sizes[key] = *n;
      return;
    }
    const std::optional<internal::UsesRollup> r = internal::parse_uses_rollup(line);
    if (!r) return;
    for (const auto& [name, rolled] : *r) {
      long long each = entries.contains(name) ? 1 : 0;
      if (name.starts_with(internal::kSetNamePrefix)) {
        const std::string key = name.substr(internal::kSetNamePrefix.size());
        // Falls back to the first declared size only when no declaration stands above the record.
        // A set with no size at all keeps the value given by the entry lookup.
        if (auto it = set_sizes.find(key); it != set_sizes.end()) each = static_cast<long long>(it->second);
        else if (auto first = first_size.find(key); first != first_size.end()) each = static_cast<long long>(first->second);
      }
      if (each == 0) continue;  // a set of no entry
      // A use of a set counts once for each entry it holds: two uses of a set of three add six to
      // the day.
      for (const auto& [day, n] : rolled.days) out[internal::day_text(day)] += n * each;
    }
  });
  return out;
}

}  // namespace tamberlow::entry_vault
