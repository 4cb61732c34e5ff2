#include "engine/inhouse/_entry_vault/uses_tally.h"

#include "engine/base/hash.h"
#include "engine/base/json_scan.h"
#include "engine/base/path_identity.h"
#include "engine/base/threads.h"
#include "engine/inhouse/_entry_vault/entry_ids.h"
#include "engine/inhouse/_entry_vault/id_sets.h"
#include "engine/inhouse/_entry_vault/internal.h"
#include "engine/inhouse/_entry_vault/rollup.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tamberlow::entry_vault::internal {

namespace {

struct IdUses {
  long long total = 0;
  std::string last_at;
  std::map<std::string, long long, std::less<>> per_day;  // "YYYY-MM-DD" -> uses

  void add(const IdUses& o) {
    total += o.total;
    if (o.last_at > last_at) last_at = o.last_at;
    for (const auto& [day, n] : o.per_day) per_day[day] += n;
  }
  // Takes away uses `add` put in (the latest time aside).
  void take_away(const IdUses& o) {
    total -= o.total;
    for (const auto& [day, n] : o.per_day) {
      auto it = per_day.find(day);
      if (it != per_day.end() && (it->second -= n) <= 0) per_day.erase(it);
    }
  }
  // One use at `at`, counted on the day its first ten characters name.
  void one(std::string_view at) {
    ++total;
    if (at.empty()) return;
    if (at > last_at) last_at = at;
    const std::string_view day = at.substr(0, 10);
    auto it = per_day.find(day);
    if (it == per_day.end()) it = per_day.emplace(std::string(day), 0).first;
    ++it->second;
  }
};

// A set declared by its list: its ids that are entries, ascending; the
// uses that named it; and the uses of its parts, in all and for each place
// of an id that some of them leave out.
struct ListSet {
  std::vector<std::string> ids;
  IdUses own;
  IdUses parts;
  std::unordered_map<std::uint32_t, IdUses> left_out;
  std::vector<std::size_t> part_list;  // its parts, by number
  // Its parts with uses, the latest used first; worked out when asked.
  std::vector<std::size_t> latest_first;
  bool latest_known = false;
};

// A part of a list: the places of the ids it leaves out, and its uses.
struct PartSet {
  std::size_t list = 0;
  std::vector<std::uint32_t> left_out;
  IdUses uses;
};

// What a name of a set stands for.
struct SetRef {
  bool part = false;
  std::size_t at = 0;
};

// Uses counted by id, those of lines of one use of an id (parse_plain_use)
// among them, and the bytes of the lines in the forms older builds wrote a
// block in: those lines (of every id: the fold they call for drops the
// lines of ids no entry has), and declarations of lists.
struct PlainUses {
  std::unordered_map<std::string, IdUses, base::TextHash, std::equal_to<>> by_id;
  long long old_form_bytes = 0;

  // The use of `id` at `at` that `line` is, counted when `entries` holds it.
  void count_plain(std::string_view line, std::string_view id, std::string_view at, const EntryIds& entries) {
    old_form_bytes += static_cast<long long>(line.size()) + 1;
    if (!entries.contains(id)) return;
    auto it = by_id.find(id);
    if (it == by_id.end()) it = by_id.emplace(std::string(id), IdUses()).first;
    it->second.one(at);
  }
};

// What has been read of one uses file so far.
struct FileTally : PlainUses {
  std::mutex mu;
  ReadProgress read;
  std::string entries_log;
  // The entries of the folder as they were when the bytes being read were
  // measured: a line names only ids of entries written before it.
  std::optional<EntryIds> entries;
  // The lists (one per distinct list of ids) and parts (one per list and
  // places left out), the declarations so far by key, and for each id the
  // lists it is in with its place there.
  std::vector<ListSet> lists;
  std::vector<PartSet> parts;
  std::unordered_map<std::string, std::size_t> list_by_key, part_by_key;
  std::unordered_map<std::string, SetRef> set_named;
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::uint32_t>>> lists_of;
  // Uses of sets not declared (yet), in the order read.
  std::vector<std::string> early_sets;
  std::vector<IdUses> early_sets_uses;

  void reset(dev_t d, ino_t i) {
    read.restart(d, i);
    by_id.clear();
    forget_early_sets();
    lists.clear();
    parts.clear();
    list_by_key.clear();
    part_by_key.clear();
    set_named.clear();
    lists_of.clear();
    old_form_bytes = 0;
  }

  void count_part(PartSet& p, const IdUses& u) {
    p.uses.add(u);
    ListSet& l = lists[p.list];
    l.parts.add(u);
    for (const std::uint32_t at : p.left_out) l.left_out[at].add(u);
    l.latest_known = false;
  }

  // Counts `u` for the set a roll-up names, or the id it is when that is
  // an entry's; the uses of a set not declared yet wait for its
  // declaration below (an older build's fold moves its records above them).
  void count_named(const std::string& name, const IdUses& u) {
    if (name.starts_with(kSetNamePrefix)) {
      if (auto it = set_named.find(name.substr(kSetNamePrefix.size())); it != set_named.end()) {
        if (it->second.part) return count_part(parts[it->second.at], u);
        return lists[it->second.at].own.add(u);
      }
      if (!entries->contains(name)) {
        early_sets.push_back(name);
        early_sets_uses.push_back(u);
        return;
      }
    }
    if (entries->contains(name)) by_id[name].add(u);
  }

  // `ids`: the entries among a list's ids (parse_set's filter took them).
  std::size_t declare_list(std::vector<std::string> ids) {
    ids = as_id_set(std::move(ids));
    const std::string key = set_key(ids);
    auto [it, fresh] = list_by_key.try_emplace(key, lists.size());
    if (fresh) {
      for (std::uint32_t i = 0; i < ids.size(); ++i) lists_of[ids[i]].emplace_back(lists.size(), i);
      lists.push_back({});
      lists.back().ids = std::move(ids);
    }
    return it->second;
  }

  void declare(SetDeclaration d) {
    SetRef ref;
    if (!d.part()) {
      ref.at = declare_list(std::move(d.ids));
    } else {
      auto of = set_named.find(d.of);
      if (of == set_named.end() || of->second.part) return;  // a part of no list is no declaration
      const std::size_t list = of->second.at;
      std::vector<std::uint32_t> left_out = left_out_places(lists[list].ids, d.but);
      std::string key = std::to_string(list);
      for (const std::uint32_t at : left_out) key.append(1, ' ').append(std::to_string(at));
      auto [it, fresh] = part_by_key.try_emplace(std::move(key), parts.size());
      if (fresh) {
        parts.push_back({list, std::move(left_out), {}});
        lists[list].part_list.push_back(it->second);
      }
      ref = {true, it->second};
    }
    set_named[d.key] = ref;
    // Uses that named the set before it was declared (an older build's
    // fold moves its record of them above the declaration) are the set's.
    const std::string name = std::string(kSetNamePrefix) + d.key;
    for (std::size_t k = 0; k < early_sets.size(); ++k) {
      if (early_sets[k] == name) count_named(name, early_sets_uses[k]);
    }
    std::erase(early_sets, name);
  }

  // Counts the lines read so far that named sets never declared: nothing
  // (every set's declaration is read in the same read as the records above
  // it that name it).
  void forget_early_sets() {
    early_sets.clear();
    early_sets_uses.clear();
  }

  void count_line(std::string_view line) {
    std::string_view id, at;
    if (parse_plain_use(line, id, at)) {
      // A use naming a set not declared yet is the set's once it is.
      if (id.starts_with(kSetNamePrefix) && !set_named.contains(std::string(id.substr(kSetNamePrefix.size())))) {
        early_sets.emplace_back(id);
        early_sets_uses.emplace_back().one(at);
      }
      return count_plain(line, id, at, *entries);
    }
    if (std::optional<SetDeclaration> d =
            parse_set(line, [this](std::string_view id) { return entries->contains(id); })) {
      if (!d->part()) old_form_bytes += static_cast<long long>(line.size()) + 1;
      return declare(std::move(*d));
    }
    if (std::optional<UsesRollup> r = parse_uses_rollup(line)) {
      for (const auto& [name, rolled] : *r) {
        IdUses u;
        u.last_at = rolled.last_at;
        for (const auto& [day, n] : rolled.days) {
          u.total += n;
          u.per_day[day_text(day)] += n;
        }
        count_named(name, u);
      }
      return;
    }
    const std::optional<base::JsonSpan> rec = object_line(line);
    if (!rec) return;
    const std::optional<std::string> use = text_member(*rec, kUseKey);
    if (!use || !entries->contains(*use)) return;
    by_id[*use].one(text_member(*rec, "at").value_or(std::string()));
  }

  // The parts of a list with uses, the latest used first.
  const std::vector<std::size_t>& latest_first(ListSet& l) {
    if (!l.latest_known) {
      l.latest_first.clear();
      for (const std::size_t p : l.part_list) {
        if (parts[p].uses.total > 0) l.latest_first.push_back(p);
      }
      std::stable_sort(l.latest_first.begin(), l.latest_first.end(),
                       [&](std::size_t a, std::size_t b) { return parts[a].uses.last_at > parts[b].uses.last_at; });
      l.latest_known = true;
    }
    return l.latest_first;
  }

  // The uses of `id`: its own and those of every set it is in; nullopt
  // when it has none.
  std::optional<IdUses> uses_of(const std::string& id) {
    std::optional<IdUses> out;
    if (auto it = by_id.find(id); it != by_id.end()) out = it->second;
    auto in = lists_of.find(id);
    if (in == lists_of.end()) return out;
    for (const auto& [at, place] : in->second) {
      ListSet& l = lists[at];
      IdUses u = l.own;
      u.add(l.parts);
      u.last_at = l.own.last_at;
      if (auto left = l.left_out.find(place); left != l.left_out.end()) u.take_away(left->second);
      // The latest use of a part that holds it.
      for (const std::size_t p : latest_first(l)) {
        if (!std::binary_search(parts[p].left_out.begin(), parts[p].left_out.end(), place)) {
          if (parts[p].uses.last_at > u.last_at) u.last_at = parts[p].uses.last_at;
          break;
        }
      }
      if (u.total == 0) continue;
      if (!out) out.emplace();
      out->add(u);
    }
    return out;
  }
};

std::mutex g_tallies_mu;
std::unordered_map<std::string, std::shared_ptr<FileTally>>& tallies() {
  static auto* held = new std::unordered_map<std::string, std::shared_ptr<FileTally>>;
  return *held;
}

std::shared_ptr<FileTally> tally_for(const std::string& path) {
  std::lock_guard<std::mutex> g(g_tallies_mu);
  auto& slot = tallies()[base::file_key(path)];
  if (!slot) slot = std::make_shared<FileTally>();
  return slot;
}

// A split read has up to this many parts.
constexpr unsigned kSplitParts = 4;

// What one part of a split read holds: the counts of its lines of one use
// of an id (they add up in any order), and where its other lines are, to
// be counted after, in the file's order (a declaration moves the uses that
// named its set before it).
struct PartCounts : PlainUses {
  std::vector<std::pair<long long, std::size_t>> others;  // offset, length
  long long whole_end = 0;
};

// Whether the line at `at` (a line's start) is one use of an id: a line
// of the run of them that a split read is for.
bool plain_use_at(const ReadFile& f, long long at) {
  constexpr long long kLook = 1024;  // more than such a line takes
  const std::string bytes = f.read(at, kLook);
  const std::size_t nl = bytes.find('\n');
  std::string_view id, when;
  return nl != std::string::npos && parse_plain_use(std::string_view(bytes).substr(0, nl), id, when);
}

// Where a read of [from, to) is cut: starts of lines, rising, each a line of
// one use. A file of other lines (declarations of long lists among them)
// is read in one part, as a part holds a line it reads whole.
std::vector<long long> split_points(const ReadFile& f, long long from, long long to, unsigned parts) {
  std::vector<long long> cuts{from};
  for (unsigned k = 1; k < parts; ++k) {
    const long long at = f.line_start(from + (to - from) / parts * k);
    // None inside a line too long to be a record.
    if (at > cuts.back() && plain_use_at(f, at)) cuts.push_back(at);
  }
  return cuts;
}

// count_line over [from, size) read in parts at once, with the same counts;
// false, counting nothing, when the file is not cut.
bool split_catch_up(FileTally& t, const ReadFile& f, long long size) {
  const unsigned parts = std::clamp(std::thread::hardware_concurrency(), 1u, kSplitParts);
  const std::vector<long long> cuts = split_points(f, t.read.offset, size, parts);
  if (cuts.size() < 2) return false;
  std::vector<PartCounts> counts(cuts.size());
  std::vector<std::function<void()>> steps;
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    steps.emplace_back([&, k] {
      PartCounts& c = counts[k];
      const long long to = k + 1 < cuts.size() ? cuts[k + 1] : size;
      c.whole_end = f.each_line_at(cuts[k], to, [&](std::string_view line, std::int64_t at) {
        std::string_view id, when;
        if (parse_plain_use(line, id, when) && !id.starts_with(kSetNamePrefix)) {
          c.count_plain(line, id, when, *t.entries);
        } else {
          c.others.emplace_back(at, line.size());
        }
      });
    });
  }
  base::run_together(steps);
  for (PartCounts& c : counts) {
    for (auto& [id, u] : c.by_id) t.by_id[id].add(u);
    t.old_form_bytes += c.old_form_bytes;
    c.by_id.clear();
  }
  for (const PartCounts& c : counts) {
    for (const auto& [at, length] : c.others) t.count_line(f.read(at, static_cast<long long>(length)));
  }
  t.read.read_to(f, counts.back().whole_end);
  return true;
}

// Counts the whole lines from `t.read.offset` to `size`; a line still being
// written is left for the next call, and one too long to be a record is
// passed over, once.
void catch_up(FileTally& t, const ReadFile& f, long long size, long long split_from) {
  // After the file was measured: every line up to `size` was written then.
  t.entries.emplace(t.entries_log);
  if (size - t.read.offset < split_from || !split_catch_up(t, f, size)) {
    t.read.read_to(f, f.each_line(t.read.offset, size, [&](std::string_view line) { t.count_line(line); }));
  }
  t.forget_early_sets();
}

// Runs `fn` on the tally of the file at `path` brought up to date, under its
// lock; a missing file runs it on an empty tally.
template <typename Fn>
void with_tally(const std::string& path, Fn&& fn, long long split_from = SPLIT_TALLY_BYTES) {
  std::shared_ptr<FileTally> t = tally_for(path);
  std::lock_guard<std::mutex> g(t->mu);
  // The log beside the file as it is reached now: a folder moved keeps its
  // key, not its path.
  t->entries_log = parent_dir(path) + "/" + std::string(kEntriesLog);
  ReadFile f;
  if (!f.open(path)) {
    t->reset(0, 0);
    fn(*t);
    return;
  }
  const struct stat st = f.status();
  const long long size = static_cast<long long>(st.st_size);
  if (!t->read.same_file(f, st)) t->reset(st.st_dev, st.st_ino);
  if (size > t->read.offset) catch_up(*t, f, size, split_from);
  fn(*t);
}

UseCount count_of(const IdUses& u, const std::string& recent_from_day) {
  UseCount c;
  c.total = u.total;
  c.last_at = u.last_at;
  for (auto it = u.per_day.lower_bound(recent_from_day); it != u.per_day.end(); ++it) c.recent += it->second;
  return c;
}

}  // namespace

std::unordered_map<std::string, UseCount> tally_uses(const std::string& path, const std::string& recent_from_day,
                                                     long long split_from) {
  std::unordered_map<std::string, UseCount> out;
  with_tally(path, [&](FileTally& t) {
    out.reserve(t.by_id.size() + t.lists_of.size());
    for (const auto& [id, u] : t.by_id) {
      if (!t.lists_of.contains(id)) out.emplace(id, count_of(u, recent_from_day));
    }
    for (const auto& [id, sets] : t.lists_of) {
      if (std::optional<IdUses> u = t.uses_of(id)) out.emplace(id, count_of(*u, recent_from_day));
    }
  }, split_from);
  return out;
}

std::unordered_map<std::string, UseCount> tally_uses_of(const std::string& path, const std::string& recent_from_day,
                                                        const std::vector<std::string>& names) {
  std::unordered_map<std::string, UseCount> out;
  with_tally(path, [&](FileTally& t) {
    const auto count = [&](const std::string& id) {
      if (out.contains(id)) return;
      if (std::optional<IdUses> u = t.uses_of(id)) out.emplace(id, count_of(*u, recent_from_day));
    };
    for (const std::string& name : names) {
      auto set = name.starts_with(kSetNamePrefix) ? t.set_named.find(name.substr(kSetNamePrefix.size()))
                                                  : t.set_named.end();
      if (set == t.set_named.end()) {
        count(name);
        continue;
      }
      if (!set->second.part) {
        for (const std::string& id : t.lists[set->second.at].ids) count(id);
        continue;
      }
      const PartSet& p = t.parts[set->second.at];
      const std::vector<std::string>& ids = t.lists[p.list].ids;
      std::size_t k = 0;
      for (std::uint32_t i = 0; i < ids.size(); ++i) {
        if (k < p.left_out.size() && p.left_out[k] == i) {
          ++k;
          continue;
        }
        count(ids[i]);
      }
    }
  });
  return out;
}

void forget_tally(const std::string& path) {
  std::shared_ptr<FileTally> gone;  // let go outside the lock
  std::lock_guard<std::mutex> g(g_tallies_mu);
  if (auto it = tallies().find(base::file_key(path)); it != tallies().end()) {
    gone = std::move(it->second);
    tallies().erase(it);
  }
}

long long unread_bytes(const std::string& path) {
  std::shared_ptr<FileTally> t = tally_for(path);
  std::unique_lock<std::mutex> g(t->mu, std::try_to_lock);
  ReadFile f;
  if (!f.open(path)) return 0;
  const struct stat st = f.status();
  const auto size = static_cast<long long>(st.st_size);
  if (!g.owns_lock() || !t->read.same_file(f, st)) return size;
  return size - t->read.offset;
}

long long old_form_bytes(const std::string& path) {
  long long out = 0;
  with_tally(path, [&](const FileTally& t) { out = t.old_form_bytes; });
  return out;
}

}  // namespace tamberlow::entry_vault::internal
