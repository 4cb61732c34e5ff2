#include "engine/inhouse/_entry_vault/uses_tally.h"

#include "engine/base/json_scan.h"
#include "engine/base/path_identity.h"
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
};

// What has been read of one uses file so far.
struct FileTally {
  std::mutex mu;
  dev_t dev = 0;
  ino_t ino = 0;
  long long offset = 0;  // bytes consumed: always the end of a whole line, or of one passed over
  std::uint64_t mark = 0;  // the file's prefix_mark at `offset`
  std::unordered_map<std::string, IdUses> by_id;

  void reset(dev_t d, ino_t i) {
    dev = d;
    ino = i;
    offset = 0;
    mark = 0;
    by_id.clear();
  }

  // Whether the open file is the one counted, grown or not. A fold or an
  // erase writes the file anew, and the new file may have the old inode
  // and be no shorter.
  bool same_file(const ReadFile& f, const struct stat& st) const {
    return st.st_dev == dev && st.st_ino == ino && static_cast<long long>(st.st_size) >= offset &&
           (offset == 0 || f.mark(offset) == mark);
  }

  void count_line(std::string_view line) {
    if (std::optional<UsesRollup> r = parse_uses_rollup(line)) {
      for (const auto& [id, rolled] : *r) {
        IdUses& u = by_id[id];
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
};

std::shared_ptr<FileTally> tally_for(const std::string& path) {
  static std::mutex guard;
  static auto* tallies = new std::unordered_map<std::string, std::shared_ptr<FileTally>>;
  std::lock_guard<std::mutex> g(guard);
  auto& slot = (*tallies)[base::file_key(path)];
  if (!slot) slot = std::make_shared<FileTally>();
  return slot;
}

// Counts the whole lines from `t.offset` to `size`; a line still being
// written is left for the next call, and one too long to be a record is
// passed over, once.
void catch_up(FileTally& t, const ReadFile& f, long long size) {
  const base::LinesText read = f.lines(t.offset, size);
  std::string_view data(read.text);
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) break;
    t.count_line(data.substr(start, nl - start));
    start = nl + 1;
  }
  t.offset = read.whole_end;
  t.mark = f.mark(t.offset);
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
  if (!t->same_file(f, st)) t->reset(st.st_dev, st.st_ino);
  if (size > t->offset) catch_up(*t, f, size);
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
    out.reserve(t.by_id.size());
    for (const auto& [id, u] : t.by_id) out.emplace(id, count_of(u, recent_from_day));
  });
  return out;
}

std::unordered_map<std::string, UseCount> tally_uses_of(const std::string& path, const std::string& recent_from_day,
                                                        const std::vector<std::string>& ids) {
  std::unordered_map<std::string, UseCount> out;
  with_tally(path, [&](const FileTally& t) {
    for (const std::string& id : ids) {
      auto it = t.by_id.find(id);
      if (it != t.by_id.end()) out.emplace(id, count_of(it->second, recent_from_day));
    }
  });
  return out;
}

}  // namespace tamberlow::entry_vault::internal
