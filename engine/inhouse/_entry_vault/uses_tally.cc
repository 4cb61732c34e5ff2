#include "engine/inhouse/_entry_vault/uses_tally.h"

#include "engine/base/json_scan.h"
#include "engine/base/path_identity.h"
#include "engine/inhouse/_entry_vault/id_sets.h"
#include "engine/inhouse/_entry_vault/internal.h"
#include "engine/inhouse/_entry_vault/rollup.h"

#include <map>
#include <memory>
#include <mutex>

namespace tamberlow::entry_vault::internal {

namespace {

struct IdUses {
  long long total = 0;
  std::string last_at;
  std::map<std::string, long long> per_day;  // "YYYY-MM-DD" -> uses

  void add(const IdUses& o) {
    total += o.total;
    if (o.last_at > last_at) last_at = o.last_at;
    for (const auto& [day, n] : o.per_day) per_day[day] += n;
  }
};

// What has been read of one uses file so far.
struct FileTally {
  std::mutex mu;
  ReadProgress read;
  std::unordered_map<std::string, IdUses> by_id;
  // The sets declared so far, by key; the uses of each set, by the key of
  // its ids; and the sets (by that key) each id is in.
  std::unordered_map<std::string, std::string> set_named;
  std::unordered_map<std::string, std::pair<std::vector<std::string>, IdUses>> by_set;
  std::unordered_map<std::string, std::vector<std::string>> sets_of;

  void reset(dev_t d, ino_t i) {
    read.restart(d, i);
    by_id.clear();
    set_named.clear();
    by_set.clear();
    sets_of.clear();
  }

  // The uses a roll-up's name gets: those of an id, or of a declared set.
  IdUses& uses_named(const std::string& name) {
    if (name.starts_with(kSetNamePrefix)) {
      if (auto it = set_named.find(name.substr(kSetNamePrefix.size())); it != set_named.end()) {
        return by_set.at(it->second).second;
      }
    }
    return by_id[name];
  }

  void declare(SetDeclaration d) {
    std::vector<std::string> ids = as_id_set(std::move(d.ids));
    const std::string key = set_key(ids);
    set_named[d.key] = key;
    auto [it, fresh] = by_set.try_emplace(key);
    if (fresh) {
      for (const std::string& id : ids) sets_of[id].push_back(key);
      it->second.first = std::move(ids);
    }
    // Uses that named the set before it was declared (an older build's
    // fold moves its record of them above the declaration) are the set's.
    if (auto early = by_id.find(std::string(kSetNamePrefix) + d.key); early != by_id.end()) {
      it->second.second.add(early->second);
      by_id.erase(early);
    }
  }

  void count_line(std::string_view line) {
    if (std::optional<SetDeclaration> d = parse_set(line)) return declare(std::move(*d));
    if (std::optional<UsesRollup> r = parse_uses_rollup(line)) {
      for (const auto& [name, rolled] : *r) {
        IdUses& u = uses_named(name);
        if (rolled.last_at > u.last_at) u.last_at = rolled.last_at;
        for (const auto& [day, n] : rolled.days) {
          u.total += n;
          u.per_day[day_text(day)] += n;
        }
      }
      return;
    }
    const std::optional<base::JsonSpan> rec = object_line(line);
    if (!rec) return;
    const std::optional<std::string> id = text_member(*rec, kUseKey);
    if (!id) return;
    IdUses& u = by_id[*id];
    ++u.total;
    const std::optional<std::string> at = text_member(*rec, "at");
    if (!at) return;
    if (*at > u.last_at) u.last_at = *at;
    ++u.per_day[at->substr(0, 10)];
  }

  // The uses of `id`: its own and those of every set it is in; nullopt
  // when it has none.
  std::optional<IdUses> uses_of(const std::string& id) const {
    std::optional<IdUses> out;
    if (auto it = by_id.find(id); it != by_id.end()) out = it->second;
    if (auto it = sets_of.find(id); it != sets_of.end()) {
      for (const std::string& key : it->second) {
        const IdUses& u = by_set.at(key).second;
        if (u.total == 0) continue;
        if (!out) out.emplace();
        out->add(u);
      }
    }
    return out;
  }
};

std::shared_ptr<FileTally> tally_for(const std::string& path) {
  static std::mutex guard;
  static auto* tallies = new std::unordered_map<std::string, std::shared_ptr<FileTally>>;
  std::lock_guard<std::mutex> g(guard);
  auto& slot = (*tallies)[base::file_key(path)];
  if (!slot) slot = std::make_shared<FileTally>();
  return slot;
}

// Counts the whole lines from `t.read.offset` to `size`; a line still being
// written is left for the next call, and one too long to be a record is
// passed over, once.
void catch_up(FileTally& t, const ReadFile& f, long long size) {
  const base::LinesText read = f.lines(t.read.offset, size);
  std::string_view data(read.text);
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) break;
    t.count_line(data.substr(start, nl - start));
    start = nl + 1;
  }
  t.read.read_to(f, read.whole_end);
}

// Runs `fn` on the tally of the file at `path` brought up to date, under its
// lock; a missing file runs it on an empty tally.
template <typename Fn>
void with_tally(const std::string& path, Fn&& fn) {
  std::shared_ptr<FileTally> t = tally_for(path);
  std::lock_guard<std::mutex> g(t->mu);
  ReadFile f;
  if (!f.open(path)) {
    t->reset(0, 0);
    fn(*t);
    return;
  }
  const struct stat st = f.status();
  const long long size = static_cast<long long>(st.st_size);
  if (!t->read.same_file(f, st)) t->reset(st.st_dev, st.st_ino);
  if (size > t->read.offset) catch_up(*t, f, size);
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

std::unordered_map<std::string, UseCount> tally_uses(const std::string& path, const std::string& recent_from_day) {
  std::unordered_map<std::string, UseCount> out;
  with_tally(path, [&](const FileTally& t) {
    out.reserve(t.by_id.size() + t.sets_of.size());
    for (const auto& [id, u] : t.by_id) {
      if (!t.sets_of.contains(id)) out.emplace(id, count_of(u, recent_from_day));
    }
    for (const auto& [id, sets] : t.sets_of) {
      if (std::optional<IdUses> u = t.uses_of(id)) out.emplace(id, count_of(*u, recent_from_day));
    }
  });
  return out;
}

std::unordered_map<std::string, UseCount> tally_uses_of(const std::string& path, const std::string& recent_from_day,
                                                        const std::vector<std::string>& names) {
  std::unordered_map<std::string, UseCount> out;
  with_tally(path, [&](const FileTally& t) {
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
      for (const std::string& id : t.by_set.at(set->second).first) count(id);
    }
  });
  return out;
}

}  // namespace tamberlow::entry_vault::internal
