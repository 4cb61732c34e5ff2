// The folds of the uses and co-use files into records at their heads, and
// what a pass remembers of the files it folded, so that a file with
// nothing new to fold is not read again.
//
// A fold costs what it reads and writes: the rows of a set count its pairs
// as one record of the set (and one per id shown beside it), never pair by
// pair, so a block of thousands of pinned memories folds in the time of
// its ids, not of their square.
#include "engine/base/hash.h"
#include "engine/base/json_text.h"
#include "engine/base/line_rewrite.h"
#include "engine/base/path_identity.h"
#include "engine/base/time.h"
#include "engine/inhouse/_entry_vault/entry_ids.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/id_sets.h"
#include "engine/inhouse/_entry_vault/internal.h"
#include "engine/inhouse/_entry_vault/rollup.h"
#include "engine/inhouse/_entry_vault/set_numbers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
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
// The uses file: plain use lines dated before the cut (of any date, for a
// fold that takes old forms whatever their age) and every roll-up record
// go into roll-up records, with the sets they name. The uses of a part of
// a set go in as uses of each id it holds: the parts of the blocks whose
// pinned memories did not all fit are nearly all different, and their
// declarations would stay in the head for good. What a line names that no
// entry of the folder has counts nothing and goes.

// What a fold takes whatever the dates.
struct FoldRule {
  std::int64_t before = 0;  // the day from which lines stay
  // Lines of the forms older builds wrote a block in (a use line per
  // memory, a row of every memory shown) go in whatever their date.
  bool old_forms = false;
};

class UsesFold : public base::LineFold {
 public:
  UsesFold(FoldRule rule, std::string jp) : rule_(rule), entries_(std::move(jp)) {}

  // The first day of a use line the fold left (kNoDay for none).
  std::int64_t kept_day() const { return kept_day_; }
  // Whether lines were appended while the head was written: they are
  // left after it, for the next fold.
  bool appended_any() const { return appended_any_; }

  void start() override {
    appended_any_ = false;
    by_name_.clear();
    name_at_.clear();
    sets_.clear();
    part_uses_.clear();
    head_sets_.clear();
    declared_.clear();
    kept_day_ = kNoDay;
    entries_.reset();
  }

  bool take(std::string_view line) override {
    if (std::optional<internal::SetDeclaration> d = internal::parse_set(line, keep_)) {
      if (!declare(std::move(*d))) return false;  // a part of no list is no declaration: it stays
      return true;
    }
    if (std::optional<internal::UsesRollup> r = internal::parse_uses_rollup(line)) {
      for (auto& [name, rolled] : *r) {
        Acc a;
        a.last_at = rolled.last_at;
        for (const auto& [day, n] : rolled.days) a.days[day] += n;
        count_named(name, a);
      }
      return true;
    }
    // Only a line every reader reads the same way, as one use of the id on
    // the day of its time: exactly {"use": id, "at": time}.
    std::string_view plain_id, plain_at;
    if (internal::parse_plain_use(line, plain_id, plain_at)) return take_use(plain_id, plain_at);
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
    return take_use(base::json_string(*use), base::json_string(*at));
  }

  std::string head() override {
    // Uses that named a set declared only after them (an older build's fold
    // moves its record above the declarations) go to that set.
    for (std::size_t k = 0; k < by_name_.size(); ++k) {
      const std::string name = by_name_[k].first;
      if (!name.starts_with(internal::kSetNamePrefix) || by_name_[k].second.days.empty()) continue;
      auto set = sets_.find(name.substr(internal::kSetNamePrefix.size()));
      if (set == sets_.end()) continue;
      Acc early = std::move(by_name_[k].second);
      by_name_[k].second = Acc();
      count_set(set->second, early);
    }
    lists_as_parts();
    expand_parts();
    std::string out;
    for (const auto& [key, set] : head_sets_) {
      out += internal::encode_set(key, set) + "\n";
      declared_.insert(key);
    }
    internal::UsesRollup r;
    r.reserve(by_name_.size());
    for (auto& [name, a] : by_name_) {
      if (a.days.empty()) continue;  // moved to the set it named
      // A set never declared names no entry.
      if (name.starts_with(internal::kSetNamePrefix) && !head_sets_.contains(name.substr(internal::kSetNamePrefix.size())) &&
          !entries_.contains(name)) {
        continue;
      }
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
  // head does not declare (or the part of one): its declaration goes in
  // front of them, and so does that of the set a part appended then is
  // part of.
  base::LineEdit appended(std::string_view line) override {
    appended_any_ = true;
    std::string before;
    if (std::optional<internal::SetDeclaration> d = internal::parse_set(line)) {
      if (d->part()) before += declaration_of(d->of);
      declared_.insert(d->key);
    } else if (const std::optional<internal::UsesRollup> r = internal::parse_uses_rollup(line)) {
      for (const auto& [name, rolled] : *r) {
        if (name.starts_with(internal::kSetNamePrefix)) before += declaration_of(name.substr(internal::kSetNamePrefix.size()));
      }
    }
    if (before.empty()) return base::LineEdit::keep();
    return base::LineEdit::replace(before + std::string(line));
  }

 private:
  struct Acc {
    std::string last_at;
    std::map<std::int64_t, long long> days;

    void add(const Acc& o) {
      if (o.last_at > last_at) last_at = o.last_at;
      for (const auto& [day, n] : o.days) days[day] += n;
    }
  };
  // A list as declared, its ids (as_id_set, the entries among them) and
  // their set_key, worked out once per declaration rather than once per
  // record that names it; or a part of one, by the places it leaves out.
  struct Declared {
    std::shared_ptr<const std::vector<std::string>> ids;
    std::string key;
    bool part = false;
    std::vector<std::uint32_t> left_out;
    std::string of;  // a part's list, as declared
  };

  // One use of `id` at `when`: folded when it is old enough; of an id no
  // entry has, it goes whatever its date.
  bool take_use(std::string_view id, std::string_view when) {
    const std::optional<std::int64_t> day = day_number(when);
    if (!day) return false;
    if (!id.starts_with(internal::kSetNamePrefix) && !entries_.contains(id)) return true;
    if (*day >= rule_.before && !rule_.old_forms) {
      kept_day_ = std::min(kept_day_, *day);
      return false;
    }
    Acc& a = acc(id);
    if (when > a.last_at) a.last_at = std::string(when);
    ++a.days[*day];
    return true;
  }

  bool declare(internal::SetDeclaration d) {
    Declared set;
    if (!d.part()) {
      std::vector<std::string> ids = internal::as_id_set(std::move(d.ids));
      set.key = internal::set_key(ids);
      set.ids = std::make_shared<const std::vector<std::string>>(std::move(ids));
    } else {
      auto of = sets_.find(d.of);
      if (of == sets_.end() || of->second.part) return false;
      set.part = true;
      set.ids = of->second.ids;
      set.left_out = internal::left_out_places(*set.ids, d.but);
      set.of = d.of;
      set.key = of->second.key;
      for (const std::uint32_t at : set.left_out) set.key.append(1, ' ').append(std::to_string(at));
    }
    sets_[d.key] = std::move(set);
    return true;
  }

  // The uses a roll-up's name gets: a set's, by the key of its ids as the
  // file declares them now (the head declares it), or a part's, or an
  // id's (a set not declared yet is an id, unless a later line declares
  // it).
  void count_named(const std::string& name, const Acc& a) {
    if (name.starts_with(internal::kSetNamePrefix)) {
      if (auto it = sets_.find(name.substr(internal::kSetNamePrefix.size())); it != sets_.end()) {
        return count_set(it->second, a);
      }
    } else if (!entries_.contains(name)) {
      return;
    }
    acc(name).add(a);
  }
  void count_set(const Declared& set, const Acc& a) {
    if (set.part) {
      part_uses_.try_emplace(set.key, set).first->second.uses.add(a);
      return;
    }
    head_sets_.try_emplace(set.key, *set.ids);
    acc(std::string(internal::kSetNamePrefix) + set.key).add(a);
  }

  // Lists of one family (the previous build declared one for each block
  // whose pinned memories did not all fit) go in as parts of the set of all
  // their ids, and so as uses of each id, where that takes fewer bytes than
  // declaring each list again.
  void lists_as_parts() {
    std::vector<std::string> keys;
    std::vector<const std::vector<std::string>*> lists;
    for (const auto& [key, ids] : head_sets_) {
      keys.push_back(key);
      lists.push_back(&ids);
    }
    if (lists.size() < 2) return;
    std::vector<std::string> gone;
    for (internal::ListFamily& f : internal::list_families(lists)) {
      if (f.lists.size() < 2) continue;
      std::size_t declared = 0;
      std::set<std::int64_t> days;
      for (const std::size_t k : f.lists) {
        declared += internal::list_bytes(*lists[k]);
        for (const auto& [day, n] : acc(std::string(internal::kSetNamePrefix) + keys[k]).days) days.insert(day);
      }
      // The set of them all, and a record of the uses of each of its ids.
      std::size_t expanded = 2 * internal::list_bytes(f.all) + f.all.size() * (40 + 8 * days.size());
      if (expanded >= declared) continue;
      const auto all = std::make_shared<const std::vector<std::string>>(std::move(f.all));
      const std::string all_key = internal::set_key(*all);
      for (const std::size_t k : f.lists) {
        Declared part;
        part.part = true;
        part.ids = all;
        part.left_out = internal::places_left_out(*all, *lists[k]);
        part.key = all_key;
        for (const std::uint32_t at : part.left_out) part.key.append(1, ' ').append(std::to_string(at));
        Acc& uses = acc(std::string(internal::kSetNamePrefix) + keys[k]);
        part_uses_.try_emplace(part.key, part).first->second.uses.add(uses);
        uses = Acc();  // moved to the part
        gone.push_back(keys[k]);
      }
    }
    for (const std::string& key : gone) head_sets_.erase(key);
  }

  // Each id of a part gets the part's uses: a list's parts' uses in all
  // but those of the parts that leave the id out, its latest use the
  // latest of the parts that hold it.
  void expand_parts() {
    struct ListParts {
      std::shared_ptr<const std::vector<std::string>> ids;
      Acc all;
      std::unordered_map<std::uint32_t, Acc> left_out;
      std::vector<const PartUses*> latest_first;
    };
    std::map<std::string, ListParts> by_list;  // by the list's key, in a fixed order
    for (const auto& [key, p] : part_uses_) {
      ListParts& l = by_list[key.substr(0, key.find(' '))];
      l.ids = p.set.ids;
      l.all.add(p.uses);
      for (const std::uint32_t at : p.set.left_out) l.left_out[at].add(p.uses);
      l.latest_first.push_back(&p);
    }
    for (auto& [key, l] : by_list) {
      // Declared in the head all the same: the next block with no room for
      // all of them names a part of it again.
      head_sets_.try_emplace(key, *l.ids);
      std::stable_sort(l.latest_first.begin(), l.latest_first.end(),
                       [](const PartUses* a, const PartUses* b) { return a->uses.last_at > b->uses.last_at; });
      const std::vector<std::string>& ids = *l.ids;
      for (std::uint32_t i = 0; i < ids.size(); ++i) {
        Acc u = l.all;
        u.last_at.clear();
        if (auto left = l.left_out.find(i); left != l.left_out.end()) {
          for (const auto& [day, n] : left->second.days) {
            if ((u.days[day] -= n) <= 0) u.days.erase(day);
          }
        }
        if (u.days.empty()) continue;
        for (const PartUses* p : l.latest_first) {
          if (!std::binary_search(p->set.left_out.begin(), p->set.left_out.end(), i)) {
            u.last_at = p->uses.last_at;
            break;
          }
        }
        acc(ids[i]).add(u);
      }
    }
  }

  // The declaration a line appended during the fold needs in front of it:
  // that of `key` (and of the list of a part) when the new file does not
  // declare it yet and the lines folded did.
  std::string declaration_of(const std::string& key) {
    auto set = sets_.find(key);
    if (set == sets_.end() || declared_.contains(key)) return {};
    std::string out;
    if (set->second.part) {
      out += declaration_of(set->second.of);
      std::vector<std::string> left_out;
      for (const std::uint32_t at : set->second.left_out) left_out.push_back((*set->second.ids)[at]);
      out += internal::encode_part(key, set->second.of, internal::left_out_names(*set->second.ids, left_out)) + "\n";
    } else {
      out += internal::encode_set(key, *set->second.ids) + "\n";
    }
    declared_.insert(key);
    return out;
  }

  // The uses of `name`, each name in the order first met: a file that
  // holds one record is folded into that same record.
  Acc& acc(std::string_view name) {
    auto it = name_at_.find(name);
    if (it == name_at_.end()) {
      it = name_at_.emplace(std::string(name), by_name_.size()).first;
      by_name_.emplace_back(std::string(name), Acc());
    }
    return by_name_[it->second].second;
  }

  struct PartUses {
    explicit PartUses(const Declared& d) : set(d) {}
    Declared set;
    Acc uses;
  };

  FoldRule rule_;
  internal::EntryIdsWhenAsked entries_;
  const internal::IdFilter keep_ = [this](std::string_view id) { return entries_.contains(id); };
  bool appended_any_ = false;
  std::vector<std::pair<std::string, Acc>> by_name_;
  std::unordered_map<std::string, std::size_t, base::TextHash, std::equal_to<>> name_at_;
  std::unordered_map<std::string, Declared> sets_;  // by the key declared, as declared so far
  std::map<std::string, PartUses> part_uses_;                  // by the part's list and places
  std::map<std::string, std::vector<std::string>> head_sets_;  // the sets the head names
  std::unordered_set<std::string> declared_;                  // keys the new file declares
  std::int64_t kept_day_ = kNoDay;
};

// ---------------------------------------------------------------------------
// The co-use file: the rows from its start up to the first one dated on or
// after the cut (pairs count in order of first appearance, so only a
// leading run can be folded without reordering), with the records of folds
// and the sets among them. A fold that takes old forms whatever their age
// also goes on through the rows as older builds wrote a block's, however
// recent. A part of a set stays a part: its pairs are those of the ids it
// holds. What a record names that no entry of the folder has counts nothing
// and goes. Every list's declaration goes into the head, where the lines
// left that name it find it above them: lists of one family (the previous
// build declared one for each block whose pinned memories did not all fit)
// are declared as parts of the set of all their ids, where that takes fewer
// bytes, whatever the age of the rows that name them. (A declaration a
// line left before it names stays in its place: that line reads the one
// before.)

class CoUseFold : public base::LineFold, private AssocWalk::Sink {
 public:
  CoUseFold(FoldRule rule, std::string jp) : rule_(rule), entries_(std::move(jp)) {}

  // The day of the first row the fold left (kNoDay for none).
  std::int64_t kept_day() const { return kept_day_; }

  void start() override {
    walk_ = AssocWalk();  // the records it is given hold the entries only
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
    left_sets_.clear();
    part_lists_.clear();
    declared_.clear();
    as_parts_.clear();
    entries_.reset();
  }

  bool take(std::string_view line) override {
    std::optional<AssocRecord> r = internal::assoc_record(line, keep_);
    if (done_) {
      // The sets the lines left name, as the lines folded declared them; a
      // list's declaration goes into the head with them, unless a line left
      // before it named its key (that line read the key's declaration
      // before this one).
      if (r && r->kind == AssocRecord::Kind::kSetRow) named_.insert(r->set);
      if (r && r->kind == AssocRecord::Kind::kSet && !r->of.empty()) {
        named_.insert(r->of);
        part_lists_.insert(r->of);
      }
      if (r && r->kind == AssocRecord::Kind::kSet && r->of.empty() && !named_.contains(r->set)) {
        walk_.walk(*r, *this);
        left_sets_.erase(r->set);
        return true;
      }
      return false;
    }
    if (!r) return false;  // counts nothing: stays, after the head
    // What it names of no entry counts nothing (a row as older builds wrote
    // a block's is one whatever it names).
    const bool old_row = rule_.old_forms && internal::block_row(*r);
    const bool counted_any = r->row.size() >= 2 || !r->counted.empty();
    internal::keep_entries(*r, entries_.get());
    // A row left with fewer than two ids has no pair, and no place among
    // the rows: it goes whatever its date.
    if (counted_any && r->kind == AssocRecord::Kind::kRow && r->counted.empty() && r->row.size() < 2) return true;
    if (!r->counted.empty()) {
      // Mostly a fold's own record: its pairs are most of those to come.
      pairs_.reserve(pairs_.size() + r->counted.size());
      pair_at_.reserve(pairs_.size() + r->counted.size());
    }
    const bool row = r->kind == AssocRecord::Kind::kSetRow || (r->kind == AssocRecord::Kind::kRow && r->counted.empty());
    if (row && !r->at.empty() && !old_row) {
      const std::optional<std::int64_t> day = day_number(r->at);
      if (day && *day >= rule_.before) {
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

  // A list, a row or a fold's record the lines left hold stands for the
  // entries among its ids: the ids of no entry go (a declaration of a
  // million of them, say), and a row left without a pair, or a fold's
  // record left with nothing it counts, goes.
  base::LineEdit left(std::string_view line) override {
    if (line.starts_with("{\"set\"")) {
      std::optional<internal::SetDeclaration> d = internal::parse_set(line);
      if (!d) return base::LineEdit::keep();
      if (d->part()) {
        left_sets_[d->key] = std::nullopt;
        return base::LineEdit::keep();
      }
      std::vector<std::string> ids = std::move(d->ids);
      const std::size_t listed = ids.size();
      entries_.get().keep(ids);
      left_sets_[d->key] = ids.size();
      if (ids.size() == listed) return base::LineEdit::keep();
      return base::LineEdit::replace(internal::encode_set(d->key, internal::as_id_set(std::move(ids))));
    }
    if (line.starts_with("{\"co_counts\"") || line.starts_with("{\"co_sets\"")) return left_fold_record(line);
    if (!line.starts_with("{\"co\"")) return base::LineEdit::keep();
    std::optional<AssocRecord> r = internal::assoc_record(line);
    if (!r || (r->kind != AssocRecord::Kind::kRow && r->kind != AssocRecord::Kind::kSetRow) || !r->counted.empty()) {
      return base::LineEdit::keep();
    }
    const std::size_t listed = r->row.size();
    entries_.get().keep(r->row);
    if (r->row.size() == listed) return base::LineEdit::keep();
    if (r->kind == AssocRecord::Kind::kRow && r->row.size() < 2) return base::LineEdit::drop();
    base::Json rec = base::Json::object();
    rec[std::string(internal::kCoKey)] = r->row;
    if (r->kind == AssocRecord::Kind::kSetRow) rec[std::string(internal::kIdSetKey)] = r->set;
    if (!r->at.empty()) rec["at"] = r->at;
    return base::LineEdit::replace(base::dump_spaced(rec, base::NonAscii::kKeep));
  }

  // A fold's record after the rows the fold leaves (a file a sync tool
  // merged, or a hand): its pairs and partners that name no entry go, and
  // so does the record when it is left counting nothing (a set's fold of a
  // set never declared, or declared of no two entries with no partner
  // left). The set of one that stays stays declared for it.
  base::LineEdit left_fold_record(std::string_view line) {
    std::optional<AssocRecord> r = internal::assoc_record(line);
    if (!r) return base::LineEdit::keep();
    const std::size_t pairs = r->counted.size(), partners = r->with.size();
    internal::keep_entries(*r, entries_.get());
    if (r->kind != AssocRecord::Kind::kSetFold) {
      if (r->counted.empty()) return base::LineEdit::drop();
      if (r->counted.size() == pairs) return base::LineEdit::keep();
      return base::LineEdit::replace(internal::encode_co_counts(r->counted, r->first));
    }
    const std::optional<std::size_t> size = entries_in_set(r->set);
    const long long n = r->set_n;
    if (size && *size < 2) r->set_n = 0;  // no pair of its own
    if (size == std::size_t{0} || (r->set_n == 0 && r->with.empty())) return base::LineEdit::drop();
    named_.insert(r->set);
    if (r->with.size() == partners && r->set_n == n) return base::LineEdit::keep();
    return base::LineEdit::replace(internal::encode_co_sets(*r));
  }

  // The entries the set `key` holds as a line after the fold's reads it
  // (0 for a set never declared), or nullopt when not known: declared by
  // a part left in its place.
  std::optional<std::size_t> entries_in_set(const std::string& key) const {
    if (auto left = left_sets_.find(key); left != left_sets_.end()) return left->second;
    const AssocWalk::IdSet set = walk_.set_named(key);
    return set ? set->size() : 0;
  }

  // A row appended while the head was written may name a set the head does
  // not declare as it named it, and a part appended then the set it is
  // part of: its declaration goes in front of it.
  base::LineEdit appended(std::string_view line) override {
    const std::optional<AssocRecord> r = internal::assoc_record(line);
    if (!r) return base::LineEdit::keep();
    std::string before;
    if (r->kind == AssocRecord::Kind::kSet) {
      if (!r->of.empty()) before = declaration_of(r->of, /*as_list=*/true);
      declared_.insert(r->set);
    } else if (r->kind == AssocRecord::Kind::kSetRow) {
      before = declaration_of(r->set);
    }
    if (before.empty()) return base::LineEdit::keep();
    return base::LineEdit::replace(before + std::string(line));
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
    std::size_t of = 0;  // a part's list, by number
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
  // The number of a set, one per distinct set of ids: a list by its ids, a
  // part by its list and the places it leaves out.
  std::size_t set_number(const AssocWalk::IdSet& set) {
    if (const std::size_t* known = set_of_.find(set)) return *known;
    std::string key;
    std::size_t of = 0;
    if (set->of) {
      of = set_number(set->of);
      key = "part " + std::to_string(of);
      for (const std::uint32_t at : set->left_out) key.append(1, ' ').append(std::to_string(at));
    } else {
      key = internal::set_key(set->ids);
    }
    std::vector<std::size_t>& same_key = sets_by_key_[key];
    for (std::size_t s : same_key) {
      // A part's key is its list and places; a list's a hash of its ids.
      if (set->of || sets_[s].ids->ids == set->ids) return set_of_.put(set, s);
    }
    same_key.push_back(sets_.size());
    sets_.push_back({set, of});
    return set_of_.put(set, sets_.size() - 1);
  }

  void row(const std::vector<std::string>& ids, bool ascending, std::uint64_t at) override {
    if (ascending && ids.size() >= BLOCK_ROW_IDS) return split_row(ids, at);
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
  // A set of fewer than two entries has no pair of its own, and one of
  // none pairs no partner: their counts name no memory, and go.
  void set(const AssocWalk::IdSet& set, std::uint64_t at, long long n) override {
    if (set->size() < 2) return;
    SetCount& s = sets_[set_number(set)];
    s.at = std::min(s.at, at);
    s.n += n;
  }
  void partner(const std::string& id, const AssocWalk::IdSet& set, std::uint64_t at, long long n) override {
    if (set->size() == 0) return;
    const std::size_t s = set_number(set);
    auto [it, fresh] = partners_.try_emplace({s, id}, PartnerCount{at, 0});
    it->second.at = std::min(it->second.at, at);
    it->second.n += n;
  }

  // A large row as an older build wrote a block's: the ids it shares with
  // the rows before it as a set, the others beside it.
  void split_row(const std::vector<std::string>& ids, std::uint64_t at) {
    const auto holds = [&](const std::vector<std::string>& s) { return std::includes(ids.begin(), ids.end(), s.begin(), s.end()); };
    if (!last_split_ || !holds(last_split_->ids) || 2 * last_split_->ids.size() < ids.size()) {
      std::vector<std::string> common;
      if (last_split_) {
        std::set_intersection(ids.begin(), ids.end(), last_split_->ids.begin(), last_split_->ids.end(),
                              std::back_inserter(common));
      }
      auto split = std::make_shared<DeclaredSet>();
      split->ids = 2 * common.size() >= ids.size() ? std::move(common) : ids;
      last_split_ = std::move(split);
    }
    set(last_split_, at, 1);
    std::vector<std::string> own;
    std::set_difference(ids.begin(), ids.end(), last_split_->ids.begin(), last_split_->ids.end(), std::back_inserter(own));
    for (const std::string& id : own) partner(id, last_split_, at, 1);
    count_row(own, true, at);
  }

  // The declaration of `set` under `key`, its list's under `of_key`.
  static std::string encode(const std::string& key, const DeclaredSet& set, const std::string& of_key) {
    if (!set.of) return internal::encode_set(key, set.ids) + "\n";
    std::vector<std::string> left_out;
    for (const std::uint32_t at : set.left_out) left_out.push_back(set.of->ids[at]);
    return internal::encode_part(key, of_key, internal::left_out_names(set.of->ids, left_out)) + "\n";
  }
  // The declaration a line after the head needs in front of it: that of
  // `key` (and of a part's list), as the walk knows it, when the new file
  // does not declare it yet.
  // `as_list`: a list the fold declares as a part is declared as the list
  // it is (a part appended meanwhile is part of it).
  std::string declaration_of(const std::string& key, bool as_list = false) {
    if (as_list && as_parts_.erase(key) > 0) declared_.erase(key);
    if (declared_.contains(key)) return {};
    if (auto part = as_parts_.find(key); part != as_parts_.end()) {
      declared_.insert(key);
      return encode(key, *part->second.first, head_keys_[part->second.second]);
    }
    const AssocWalk::IdSet set = walk_.set_named(key);
    if (!set) return {};
    std::string out;
    if (set->of) out = declaration_of(set->of->key);
    declared_.insert(key);
    return out + encode(key, *set, set->of ? set->of->key : std::string());
  }

  // Lists of one family as parts of the set of all their ids (see the top),
  // each set of all added to sets_ (with no count of its own), or where a
  // list of the family holds them all, that list. The lists that parts
  // are part of, in the head or in the lines left, stay lists.
  void lists_as_parts() {
    std::set<std::string> kept;     // keys
    std::set<std::size_t> kept_at;  // places in sets_
    for (const SetCount& c : sets_) {
      if (!c.ids->of) continue;
      kept.insert(c.ids->of->key);
      kept_at.insert(c.of);
    }
    std::vector<AssocWalk::IdSet> lists;
    std::set<std::string> taken;
    // Lists the file declared (the sets the fold makes of rows have no key).
    const auto candidate = [&](const AssocWalk::IdSet& set) {
      if (!set || set->of || set->key.empty() || kept.contains(set->key)) return;
      if (const std::size_t* s = set_of_.find(set); s != nullptr && kept_at.contains(*s)) return;
      if (taken.insert(set->key).second) lists.push_back(set);
    };
    for (const std::string& key : named_) {
      const AssocWalk::IdSet set = walk_.set_named(key);
      if (set && set->of) kept.insert(set->of->key);
      if (part_lists_.contains(key)) kept.insert(key);
    }
    for (const SetCount& c : sets_) candidate(c.ids);
    for (const std::string& key : named_) candidate(walk_.set_named(key));
    if (lists.size() < 2) return;
    std::vector<const std::vector<std::string>*> ids;
    for (const AssocWalk::IdSet& l : lists) ids.push_back(&l->ids);
    for (internal::ListFamily& f : internal::list_families(ids)) {
      if (f.lists.size() < 2) continue;
      std::size_t declared = 0, as_parts = internal::list_bytes(f.all);
      std::vector<std::vector<std::uint32_t>> left_out;
      for (const std::size_t k : f.lists) {
        declared += internal::list_bytes(*ids[k]);
        left_out.push_back(internal::places_left_out(f.all, *ids[k]));
        as_parts += internal::part_bytes(f.all, left_out.back());
      }
      if (as_parts >= declared) continue;
      // The list that holds them all, or a new one.
      AssocWalk::IdSet all;
      for (std::size_t j = 0; j < f.lists.size() && !all; ++j) {
        if (left_out[j].empty()) all = lists[f.lists[j]];
      }
      if (!all) {
        auto made = std::make_shared<DeclaredSet>();
        made->ids = std::move(f.all);
        all = std::move(made);
      }
      std::size_t at = 0;
      if (const std::size_t* s = set_of_.find(all)) {
        at = *s;
      } else {
        at = sets_.size();
        sets_.push_back({all, 0});
        set_of_.put(all, at);
      }
      for (std::size_t j = 0; j < f.lists.size(); ++j) {
        const AssocWalk::IdSet& list = lists[f.lists[j]];
        if (list == all) continue;
        auto part = std::make_shared<DeclaredSet>();
        part->key = list->key;
        part->of = all;
        part->left_out = std::move(left_out[j]);
        // A list the folded rows count: its counts go to the part.
        if (const std::size_t* s = set_of_.find(list)) {
          sets_[*s].ids = part;
          sets_[*s].of = at;
        }
        as_parts_[list->key] = {part, at};
      }
    }
  }

  FoldRule rule_;
  internal::EntryIdsWhenAsked entries_;
  const internal::IdFilter keep_ = [this](std::string_view id) { return entries_.contains(id); };
  AssocWalk walk_;
  bool done_ = false;
  std::int64_t kept_day_ = kNoDay;
  std::vector<std::string> ids_;
  std::unordered_map<std::string, std::uint32_t> number_;
  std::vector<SetCount> sets_;
  SetNumbers<std::size_t> set_of_;  // the walk's sets met, by object
  std::unordered_map<std::string, std::vector<std::size_t>> sets_by_key_;
  std::vector<Counted> pairs_;
  std::unordered_map<std::uint64_t, std::size_t> pair_at_;
  std::map<std::pair<std::size_t, std::string>, PartnerCount> partners_;
  std::shared_ptr<const DeclaredSet> last_split_;
  std::set<std::string> named_;              // keys the lines after the fold name
  // The sets the lines after the fold declare in their places, by key: the
  // entries each holds (nullopt for a part).
  std::unordered_map<std::string, std::optional<std::size_t>> left_sets_;
  std::set<std::string> part_lists_;         // the keys of lists that parts after the fold are part of
  std::unordered_set<std::string> declared_;  // keys the new file declares as the walk knows them
  // The lists declared as parts, by their keys: the part, and the set of
  // all their ids (in sets_); the head's keys of sets_.
  std::unordered_map<std::string, std::pair<std::shared_ptr<const DeclaredSet>, std::size_t>> as_parts_;
  std::vector<std::string> head_keys_;
};

std::string CoUseFold::head() {
  lists_as_parts();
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
  // The sets, each under the key of its ids (a part under the key it was
  // declared under; another where two sets share one), declared before the
  // records that name them, the lists before their parts.
  std::vector<std::string> key_of(sets_.size());
  std::unordered_map<std::string, std::size_t> taken;
  for (const bool parts : {false, true}) {
    for (std::size_t s = 0; s < sets_.size(); ++s) {
      const DeclaredSet& set = *sets_[s].ids;
      if (static_cast<bool>(set.of) != parts) continue;
      std::string key = parts ? set.key : internal::set_key(set.ids);
      if (!taken.emplace(key, s).second) key.append(1, '-').append(std::to_string(s));
      key_of[s] = key;
      out += encode(key, set, parts ? key_of[sets_[s].of] : std::string());
    }
  }
  head_keys_ = key_of;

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

  // The sets the lines after the fold name, as the lines before them left
  // them: declared again after the fold's own.
  for (const std::string& key : named_) out += declaration_of(key);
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

// What the last fold of `path` in this process left; nullopt for none.
std::optional<FoldSeen> seen_at_fold(const std::string& path) {
  std::lock_guard<std::mutex> g(g_seen_mu);
  auto it = fold_seen().find(base::file_key(path));
  if (it == fold_seen().end()) return std::nullopt;
  return it->second;
}

// Whether the fold of `path` with the cut `cut_day` may be left out.
bool nothing_to_fold(const std::string& path, std::int64_t cut_day, bool growth_folds) {
  const std::optional<FoldSeen> seen = seen_at_fold(path);
  if (!seen || cut_day > seen->due_day) return false;
  const FoldSeen now = file_now(path, seen->size);
  if (now.size < 0 || now.dev != seen->dev || now.ino != seen->ino || now.size < seen->size ||
      now.mark != seen->mark) {
    return false;
  }
  return !growth_folds || now.size == seen->size;
}

// Whether what was appended to the co-use file `path` since this process
// last folded it holds what a fold drops: a fold's record (a block appends
// none: a sync tool or a hand brought it in) or an id no entry of the
// folder (its entries log `jp`) has, in a row or a declared list. Such
// lines go at the next fold, not once the rows before them are old.
bool strays_appended(const std::string& path, const std::string& jp) {
  const std::optional<FoldSeen> seen = seen_at_fold(path);
  if (!seen) return true;
  internal::EntryIdsWhenAsked entries(jp);
  bool stray = false;
  const auto strays_in = [&](const std::vector<std::string>& ids) {
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return !entries.contains(id); });
  };
  const bool read = internal::each_line_from(path, seen->size, seen->mark, [&](std::string_view line) {
    if (stray) return;
    const std::optional<AssocRecord> r = internal::assoc_record(line);
    if (!r) return;
    stray = r->kind == AssocRecord::Kind::kSetFold || !r->counted.empty() || (r->of.empty() && strays_in(r->row));
  });
  return !read || stray;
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
  UsesFold fold({fold_day(before_day), false}, jp);
  return base::fold_lines(uses_path(jp), fold) == base::RewriteResult::kRewritten;
}

bool fold_assoc(const std::string& path, std::string_view before_day) {
  CoUseFold fold({fold_day(before_day), false}, jsonl_path(internal::parent_dir(path)));
  return base::fold_lines(path, fold) == base::RewriteResult::kRewritten;
}

void fold_use_files(const std::string& dir, double now) {
  if (!std::isfinite(now)) throw std::invalid_argument("time is not finite");
  const std::string day = base::iso_from_unix(now - USES_FOLD_DAYS * base::kSecondsPerDay, false).substr(0, 10);
  const FoldRule rule{fold_day(day), true};
  // Rows and uses appended from now on are dated today or later: old
  // enough to fold once the cut passes today.
  const std::int64_t today = rule.before + USES_FOLD_DAYS;
  const std::string jp = jsonl_path(dir);

  // Every roll-up a block appended and every use line folds at once.
  const std::string uses = uses_path(jp);
  if (!nothing_to_fold(uses, rule.before, true)) {
    UsesFold fold(rule, jp);
    base::fold_lines(uses, fold);
    // Lines appended while it wrote fold at the next look.
    note_folded(uses, fold.appended_any() ? rule.before - 1 : fold.kept_day());
  }
  // A row on the day the first row left is old enough.
  const std::string assoc = assoc_path(dir);
  if (!nothing_to_fold(assoc, rule.before, false) || strays_appended(assoc, jp)) {
    CoUseFold fold(rule, jp);
    base::fold_lines(assoc, fold);
    note_folded(assoc, fold.kept_day() == kNoDay ? today : fold.kept_day());
  }
}

}  // namespace tamberlow::entry_vault
