// The folds of the uses and co-use files into records at their heads, and
// what a pass remembers of the files it folded, so that a file with
// nothing new to fold is not read again.
//
// A fold costs what it reads and writes: the rows of a set count its pairs
// as one record of the set (and one per id shown beside it), never pair by
// pair, so a block of thousands of pinned memories folds in the time of
// its ids, not of their square.
#include "engine/base/json_text.h"
#include "engine/base/line_rewrite.h"
#include "engine/base/path_identity.h"
#include "engine/base/time.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/id_sets.h"
#include "engine/inhouse/_entry_vault/internal.h"
#include "engine/inhouse/_entry_vault/rollup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace tamberlow::entry_vault {

namespace {

using internal::day_number;

constexpr std::int64_t kNoDay = std::numeric_limits<std::int64_t>::max();

std::size_t digits(std::uint64_t n) {
  std::size_t d = 1;
  for (; n >= 10; n /= 10) ++d;
  return d;
}

// The bytes `id` takes in a record, quoted and escaped as written.
std::size_t written_size(const std::string& id) {
  return base::dump_spaced(base::Json(id), base::NonAscii::kKeep).size();
}

std::int64_t fold_day(std::string_view before_day) {
  const std::optional<std::int64_t> d = day_number(before_day);
  if (!d || before_day.size() != 10) throw std::invalid_argument("not a day (YYYY-MM-DD): " + std::string(before_day));
  return *d;
}

// ---------------------------------------------------------------------------
// The uses file: plain use lines dated before the cut and every roll-up
// record go into roll-up records, with the sets they name.

class UsesFold : public base::LineFold {
 public:
  explicit UsesFold(std::int64_t before) : before_(before) {}

  // The first day of a use line the fold left (kNoDay for none).
  std::int64_t kept_day() const { return kept_day_; }

  void start() override {
    by_name_.clear();
    name_at_.clear();
    sets_.clear();
    head_sets_.clear();
    head_named_.clear();
    declared_.clear();
    kept_day_ = kNoDay;
  }

  bool take(std::string_view line) override {
    if (std::optional<internal::SetDeclaration> d = internal::parse_set(line)) {
      // The head declares again those its records name.
      std::vector<std::string> ids = internal::as_id_set(std::move(d->ids));
      std::string key = internal::set_key(ids);
      sets_[d->key] = {std::move(ids), std::move(key)};
      return true;
    }
    if (std::optional<internal::UsesRollup> r = internal::parse_uses_rollup(line)) {
      for (auto& [name, rolled] : *r) {
        Acc& a = acc(head_name(name));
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
    if (!day) return false;
    if (*day >= before_) {
      kept_day_ = std::min(kept_day_, *day);
      return false;
    }
    Acc& a = acc(base::json_string(*use));
    if (when > a.last_at) a.last_at = when;
    ++a.days[*day];
    return true;
  }

  std::string head() override {
    // Uses that named a set declared only after them (an older build's fold
    // moves its record above the declarations) go to that set.
    for (std::size_t k = 0; k < by_name_.size(); ++k) {
      const std::string name = by_name_[k].first;
      if (!name.starts_with(internal::kSetNamePrefix) ||
          !sets_.contains(name.substr(internal::kSetNamePrefix.size())) || head_named_.contains(name)) {
        continue;
      }
      const Acc early = std::move(by_name_[k].second);
      by_name_[k].second = Acc();
      Acc& a = acc(head_name(name));
      if (early.last_at > a.last_at) a.last_at = early.last_at;
      for (const auto& [day, n] : early.days) a.days[day] += n;
    }
    std::string out;
    for (const auto& [key, set] : head_sets_) {
      out += internal::encode_set(key, set) + "\n";
      declared_.insert(key);
    }
    internal::UsesRollup r;
    r.reserve(by_name_.size());
    for (auto& [name, a] : by_name_) {
      if (a.days.empty()) continue;  // moved to the set it named
      internal::RolledUses u;
      u.last_at = a.last_at;
      u.days.assign(a.days.begin(), a.days.end());
      r.emplace_back(name, std::move(u));
    }
    if (r.empty()) return out;
    for (const std::string& line : internal::encode_uses_rollups(r, FOLD_LINE_MAX)) out += line + "\n";
    return out;
  }

  // A block's uses appended while the head was written may name a set the
  // head does not declare: its declaration goes in front of them.
  base::LineEdit appended(std::string_view line) override {
    if (std::optional<internal::SetDeclaration> d = internal::parse_set(line)) declared_.insert(d->key);
    const std::optional<internal::UsesRollup> r = internal::parse_uses_rollup(line);
    if (!r) return base::LineEdit::keep();
    std::string before;
    for (const auto& [name, rolled] : *r) {
      if (!name.starts_with(internal::kSetNamePrefix)) continue;
      const std::string key = name.substr(internal::kSetNamePrefix.size());
      auto set = sets_.find(key);
      if (set == sets_.end() || !declared_.insert(key).second) continue;
      before += internal::encode_set(key, set->second.ids) + "\n";
    }
    if (before.empty()) return base::LineEdit::keep();
    return base::LineEdit::replace(before + std::string(line));
  }

 private:
  struct Acc {
    std::string last_at;
    std::map<std::int64_t, long long> days;
  };
  // A set as declared: its ids (as_id_set) and their set_key, worked out
  // once per declaration rather than once per record that names it.
  struct Declared {
    std::vector<std::string> ids;
    std::string key;
  };

  // The name a roll-up's uses go under in the head: a set by the key of its
  // ids as the file declares them now (the head declares it).
  std::string head_name(const std::string& name) {
    if (!name.starts_with(internal::kSetNamePrefix)) return name;
    auto it = sets_.find(name.substr(internal::kSetNamePrefix.size()));
    if (it == sets_.end()) return name;  // not declared yet: an id, unless a later line declares it
    const std::string& key = it->second.key;
    head_sets_.try_emplace(key, it->second.ids);
    std::string named = std::string(internal::kSetNamePrefix) + key;
    head_named_.insert(named);
    return named;
  }

  // The uses of `name`, each name in the order first met: a file that
  // holds one record is folded into that same record.
  Acc& acc(const std::string& name) {
    auto [it, fresh] = name_at_.try_emplace(name, by_name_.size());
    if (fresh) by_name_.emplace_back(name, Acc());
    return by_name_[it->second].second;
  }

  std::int64_t before_;
  std::vector<std::pair<std::string, Acc>> by_name_;
  std::unordered_map<std::string, std::size_t> name_at_;
  std::unordered_map<std::string, Declared> sets_;  // by the key declared, as declared so far
  std::map<std::string, std::vector<std::string>> head_sets_;        // the sets the head names
  std::set<std::string> head_named_;                                  // their names in the head
  std::unordered_set<std::string> declared_;                         // keys the new file declares
  std::int64_t kept_day_ = kNoDay;
};

// ---------------------------------------------------------------------------
// The co-use file: the rows from its start up to the first one dated on or
// after the cut (pairs count in order of first appearance, so only a
// leading run can be folded without reordering), with the records of folds
// and the sets among them.

// A row of the daemon's (ascending) of this many ids or more is, beside
// the rows before it, mostly the same ids again (a block's pinned
// memories): folded as a set and the ids besides it.
constexpr std::size_t kSetRowIds = 64;

class CoUseFold : public base::LineFold, private AssocWalk::Sink {
 public:
  explicit CoUseFold(std::int64_t before) : before_(before) {}

  // The day of the first row the fold left (kNoDay for none).
  std::int64_t kept_day() const { return kept_day_; }

  void start() override {
    walk_ = AssocWalk();
    done_ = false;
    kept_day_ = kNoDay;
    ids_.clear();
    number_.clear();
    sets_.clear();
    set_of_.clear();
    sets_by_key_.clear();
    pairs_.clear();
    pair_at_.clear();
    partners_.clear();
    last_split_ = nullptr;
    named_.clear();
    declared_.clear();
  }

  bool take(std::string_view line) override {
    std::optional<AssocRecord> r = internal::assoc_record(line);
    if (done_) {
      if (r && r->kind == AssocRecord::Kind::kSetRow) named_.insert(r->set);
      return false;
    }
    if (!r) return false;  // counts nothing: stays, after the head
    if (!r->counted.empty()) {
      // Mostly a fold's own record: its pairs are most of those to come.
      pairs_.reserve(pairs_.size() + r->counted.size());
      pair_at_.reserve(pairs_.size() + r->counted.size());
    }
    const bool row = r->kind == AssocRecord::Kind::kSetRow || (r->kind == AssocRecord::Kind::kRow && r->counted.empty());
    if (row && !r->at.empty()) {
      const std::optional<std::int64_t> day = day_number(r->at);
      if (day && *day >= before_) {
        done_ = true;
        kept_day_ = *day;
        if (r->kind == AssocRecord::Kind::kSetRow) named_.insert(r->set);
        return false;
      }
    }
    walk_.walk(*r, *this);
    return true;
  }

  std::string head() override;

  // A row appended while the head was written may name a set the head does
  // not declare as it named it: its declaration goes in front of it.
  base::LineEdit appended(std::string_view line) override {
    const std::optional<AssocRecord> r = internal::assoc_record(line);
    if (r && r->kind == AssocRecord::Kind::kSet) declared_.insert(r->set);
    if (!r || r->kind != AssocRecord::Kind::kSetRow || declared_.contains(r->set)) return base::LineEdit::keep();
    const AssocWalk::IdSet set = walk_.set_named(r->set);
    if (!set) return base::LineEdit::keep();
    declared_.insert(r->set);
    return base::LineEdit::replace(internal::encode_set(r->set, *set) + "\n" + std::string(line));
  }

 private:
  using Place = AssocWalk::Place;
  struct Counted {
    std::uint32_t a = 0, b = 0;
    long long n = 0;
    Place place;
  };
  struct SetCount {
    AssocWalk::IdSet ids;
    std::uint64_t at = std::numeric_limits<std::uint64_t>::max();
    long long n = 0;
  };
  struct PartnerCount {
    std::uint64_t at = 0;
    long long n = 0;
  };

  std::uint32_t number(const std::string& id) {
    auto [it, fresh] = number_.try_emplace(id, static_cast<std::uint32_t>(ids_.size()));
    if (fresh) ids_.push_back(id);
    return it->second;
  }
  static bool earlier(const Place& p, const Place& q) {
    return std::tie(p.at, p.i, p.j) < std::tie(q.at, q.i, q.j);
  }
  void count(const std::string& a, const std::string& b, long long n, const Place& place) {
    count(number(a), number(b), n, place);
  }
  void count(std::uint32_t x, std::uint32_t y, long long n, const Place& place) {
    auto [it, fresh] = pair_at_.try_emplace(std::uint64_t{x} << 32 | y, pairs_.size());
    if (fresh) pairs_.push_back({x, y, 0, place});
    Counted& c = pairs_[it->second];
    c.n += n;
    if (earlier(place, c.place)) c.place = place;
  }
  // The number of a set, one per distinct set of ids.
  std::size_t set_number(const AssocWalk::IdSet& set) {
    if (auto it = set_of_.find(set.get()); it != set_of_.end()) return it->second;
    std::vector<std::size_t>& same_key = sets_by_key_[internal::set_key(*set)];
    for (std::size_t s : same_key) {
      if (*sets_[s].ids == *set) return set_of_[set.get()] = s;
    }
    same_key.push_back(sets_.size());
    sets_.push_back({set});
    return set_of_[set.get()] = sets_.size() - 1;
  }

  void row(const std::vector<std::string>& ids, bool ascending, std::uint64_t at) override {
    if (ascending && ids.size() >= kSetRowIds) return split_row(ids, at);
    count_row(ids, ascending, at);
  }
  // Every pair of a row, one by one (by the numbers of its ids).
  void count_row(const std::vector<std::string>& ids, bool ascending, std::uint64_t at) {
    std::vector<std::uint32_t> nums;
    nums.reserve(ids.size());
    for (const std::string& id : ids) nums.push_back(number(id));
    for (std::size_t i = 0; i < nums.size(); ++i) {
      for (std::size_t j = i + 1; j < nums.size(); ++j) {
        if (nums[i] != nums[j]) count(nums[i], nums[j], 1, {at, ascending, ascending ? 0 : i, ascending ? 0 : j});
      }
    }
  }
  void pair(const AssocCount& c, const Place& place) override { count(c.a, c.b, c.n, place); }
  void set(const AssocWalk::IdSet& set, std::uint64_t at, long long n) override {
    SetCount& s = sets_[set_number(set)];
    s.at = std::min(s.at, at);
    s.n += n;
  }
  void partner(const std::string& id, const AssocWalk::IdSet& set, std::uint64_t at, long long n) override {
    const std::size_t s = set_number(set);
    auto [it, fresh] = partners_.try_emplace({s, id}, PartnerCount{at, 0});
    it->second.at = std::min(it->second.at, at);
    it->second.n += n;
  }

  // A large row as an older build wrote a block's: the ids it shares with
  // the rows before it as a set, the others beside it.
  void split_row(const std::vector<std::string>& ids, std::uint64_t at) {
    const auto holds = [&](const std::vector<std::string>& s) { return std::includes(ids.begin(), ids.end(), s.begin(), s.end()); };
    if (!last_split_ || !holds(*last_split_) || 2 * last_split_->size() < ids.size()) {
      std::vector<std::string> common;
      if (last_split_) {
        std::set_intersection(ids.begin(), ids.end(), last_split_->begin(), last_split_->end(), std::back_inserter(common));
      }
      last_split_ = std::make_shared<const std::vector<std::string>>(2 * common.size() >= ids.size() ? std::move(common) : ids);
    }
    set(last_split_, at, 1);
    std::vector<std::string> own;
    std::set_difference(ids.begin(), ids.end(), last_split_->begin(), last_split_->end(), std::back_inserter(own));
    for (const std::string& id : own) partner(id, last_split_, at, 1);
    count_row(own, true, at);
  }

  std::int64_t before_;
  AssocWalk walk_;
  bool done_ = false;
  std::int64_t kept_day_ = kNoDay;
  std::vector<std::string> ids_;
  std::unordered_map<std::string, std::uint32_t> number_;
  std::vector<SetCount> sets_;
  std::unordered_map<const std::vector<std::string>*, std::size_t> set_of_;
  std::unordered_map<std::string, std::vector<std::size_t>> sets_by_key_;
  std::vector<Counted> pairs_;
  std::unordered_map<std::uint64_t, std::size_t> pair_at_;
  std::map<std::pair<std::size_t, std::string>, PartnerCount> partners_;
  AssocWalk::IdSet last_split_;
  std::set<std::string> named_;              // keys rows after the fold name
  std::unordered_set<std::string> declared_;  // keys the new file declares as the walk knows them
};

std::string CoUseFold::head() {
  // Without sets the order of the pairs listed is the order they first
  // appeared in, as in a counts record of an older build: no places are
  // written. With them, places are numbered anew from 0, in their order.
  const bool placed = !sets_.empty();
  std::vector<std::uint64_t> places;
  if (placed) {
    for (const SetCount& s : sets_) {
      if (s.n > 0) places.push_back(s.at);
    }
    for (const auto& [key, p] : partners_) places.push_back(p.at);
    for (const Counted& c : pairs_) places.push_back(c.place.at);
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
  }
  const auto renumbered = [&](std::uint64_t at) {
    return static_cast<std::uint64_t>(std::lower_bound(places.begin(), places.end(), at) - places.begin());
  };

  std::string out;
  // The sets, each under the key of its ids (another where two sets share
  // one), declared before the records that name them.
  std::vector<std::string> key_of(sets_.size());
  std::unordered_map<std::string, std::size_t> taken;
  for (std::size_t s = 0; s < sets_.size(); ++s) {
    std::string key = internal::set_key(*sets_[s].ids);
    if (!taken.emplace(key, s).second) key.append(1, '-').append(std::to_string(s));
    key_of[s] = key;
    out += internal::encode_set(key, *sets_[s].ids) + "\n";
  }

  // The pairs, in the order they first appeared, as counts records.
  std::vector<const Counted*> order;
  order.reserve(pairs_.size());
  for (const Counted& c : pairs_) order.push_back(&c);
  const auto before = [&](const Counted* p, const Counted* q) {
    if (p->place.at != q->place.at) return p->place.at < q->place.at;
    if (p->place.by_text && q->place.by_text) {
      return std::tie(ids_[p->a], ids_[p->b]) < std::tie(ids_[q->a], ids_[q->b]);
    }
    return std::tie(p->place.i, p->place.j) < std::tie(q->place.i, q->place.j);
  };
  // Mostly counted in that order already: records are read in it.
  if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
  std::vector<AssocCount> counts;
  std::vector<FoldPlace> first;
  std::size_t bytes = 0;  // about what the record being made takes
  std::unordered_set<std::uint32_t> listed;  // the ids its "ids" holds
  const auto flush_counts = [&] {
    if (counts.empty()) return;
    out += internal::encode_co_counts(counts, first) + "\n";
    counts.clear();
    first.clear();
    listed.clear();
    bytes = 0;
  };
  for (const Counted* c : order) {
    const std::string& a = ids_[c->a];
    const std::string& b = ids_[c->b];
    // The pair's three numbers (its ids' places in "ids" at most as many
    // digits as the count of ids listed), at most six in "first", and
    // each id new to the record as "ids" holds it.
    const auto more = [&] {
      const std::size_t places = digits(listed.size() + 2);
      std::size_t n = 2 * places + digits(static_cast<std::uint64_t>(c->n)) + 6 + (placed ? 6 * 24 : 0);
      for (const std::uint32_t id : {c->a, c->b}) {
        if (!listed.contains(id)) n += written_size(ids_[id]) + 2;
      }
      return n;
    };
    const std::size_t takes = more();
    if (bytes + takes > FOLD_LINE_MAX) flush_counts();
    bytes += listed.empty() ? more() : takes;
    listed.insert(c->a);
    listed.insert(c->b);
    counts.push_back({a, b, c->n});
    if (!placed) continue;
    first.push_back(c->place.by_text ? FoldPlace{renumbered(c->place.at), -1, 0}
                                     : FoldPlace{renumbered(c->place.at), static_cast<long long>(c->place.i),
                                                 static_cast<long long>(c->place.j)});
  }
  flush_counts();

  // Each set: its own count, and the ids shown beside it.
  std::vector<std::vector<SetPartner>> with(sets_.size());
  for (const auto& [key, p] : partners_) with[key.first].push_back({key.second, renumbered(p.at), p.n});
  for (std::size_t s = 0; s < sets_.size(); ++s) {
    std::sort(with[s].begin(), with[s].end(),
              [](const SetPartner& p, const SetPartner& q) { return std::tie(p.at, p.id) < std::tie(q.at, q.id); });
    AssocRecord rec;
    rec.set = key_of[s];
    rec.set_at = sets_[s].n > 0 ? renumbered(sets_[s].at) : 0;
    rec.set_n = sets_[s].n;
    std::size_t size = 0;
    for (SetPartner& p : with[s]) {
      // The id as written, its place and count, and the commas between.
      const std::size_t takes = written_size(p.id) + 46;
      size += takes;
      if (size > FOLD_LINE_MAX && !rec.with.empty()) {
        out += internal::encode_co_sets(rec) + "\n";
        rec.set_at = 0;
        rec.set_n = 0;
        rec.with.clear();
        size = takes;
      }
      rec.with.push_back(std::move(p));
    }
    if (rec.set_n > 0 || !rec.with.empty()) out += internal::encode_co_sets(rec) + "\n";
  }

  // The sets the rows after the fold name, as the rows before them left
  // them: declared again after the fold's own.
  for (const std::string& key : named_) {
    if (const AssocWalk::IdSet set = walk_.set_named(key)) {
      out += internal::encode_set(key, *set) + "\n";
      declared_.insert(key);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// What the folds of this process left of each file: its status then, and
// the first cut day that finds something in it to fold. A file as it was
// left, or (the co-use file) only appended to since, is not read before
// that day: what a block appends is never old enough to fold before it.

struct FoldSeen {
  dev_t dev = 0;
  ino_t ino = 0;
  long long size = -1;
  std::uint64_t mark = 0;
  std::int64_t due_day = 0;
};

std::mutex g_seen_mu;
std::unordered_map<std::string, FoldSeen>& fold_seen() {
  static auto* seen = new std::unordered_map<std::string, FoldSeen>;
  return *seen;
}

// The file as it is now; size -1 when it cannot be read.
FoldSeen file_now(const std::string& path, long long known_size) {
  FoldSeen now;
  internal::ReadFile f;
  try {
    if (!f.open(path)) return now;
    const struct stat st = f.status();
    now.dev = st.st_dev;
    now.ino = st.st_ino;
    now.size = static_cast<long long>(st.st_size);
    if (known_size >= 0 && known_size <= now.size) now.mark = f.mark(known_size);
  } catch (const std::system_error&) {
    now.size = -1;
  }
  return now;
}

// Whether the fold of `path` with the cut `cut_day` may be left out.
bool nothing_to_fold(const std::string& path, std::int64_t cut_day, bool growth_folds) {
  FoldSeen seen;
  {
    std::lock_guard<std::mutex> g(g_seen_mu);
    auto it = fold_seen().find(base::file_key(path));
    if (it == fold_seen().end()) return false;
    seen = it->second;
  }
  if (cut_day > seen.due_day) return false;
  const FoldSeen now = file_now(path, seen.size);
  if (now.size < 0 || now.dev != seen.dev || now.ino != seen.ino || now.size < seen.size || now.mark != seen.mark) {
    return false;
  }
  return !growth_folds || now.size == seen.size;
}

void note_folded(const std::string& path, std::int64_t due_day) {
  FoldSeen now = file_now(path, -1);
  if (now.size < 0) return;
  now = file_now(path, now.size);
  now.due_day = due_day;
  std::lock_guard<std::mutex> g(g_seen_mu);
  if (fold_seen().size() >= 4096) fold_seen().clear();
  fold_seen()[base::file_key(path)] = now;
}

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
  const std::int64_t cut = fold_day(day);
  // Rows and uses appended from now on are dated today or later: old
  // enough to fold once the cut passes today.
  const std::int64_t today = cut + USES_FOLD_DAYS;

  // Every roll-up a block appended folds at once; a use line on the day it
  // is old enough.
  const std::string uses = uses_path(jsonl_path(dir));
  if (!nothing_to_fold(uses, cut, true)) {
    UsesFold fold(cut);
    base::fold_lines(uses, fold);
    note_folded(uses, fold.kept_day());
  }
  // A row on the day the first row left is old enough.
  const std::string assoc = assoc_path(dir);
  if (!nothing_to_fold(assoc, cut, false)) {
    CoUseFold fold(cut);
    base::fold_lines(assoc, fold);
    note_folded(assoc, fold.kept_day() == kNoDay ? today : fold.kept_day());
  }
}

}  // namespace tamberlow::entry_vault
