// Reading an entries log back: entry versions with their side records folded
// in, current entries, core text, co-use counts, file identity.
#include "engine/base/json_scan.h"
#include "engine/base/json_text.h"
#include "engine/base/keyed_memos.h"
#include "engine/base/text.h"
#include "engine/base/threads.h"
#include "engine/base/time.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/internal.h"
#include "engine/inhouse/_entry_vault/rollup.h"
#include "engine/inhouse/_entry_vault/uses_tally.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tamberlow::entry_vault {

namespace {

using internal::text_at;

bool retired(const Json& version) {
  auto it = version.find("valid_to");
  return it != version.end() && base::truthy(*it);
}

// The time a side record or version took effect: its "at", else now.
std::string effect_time(const Json& rec, std::string_view key) {
  if (const std::string* at = text_at(rec, key)) return *at;
  return base::now_iso();
}

EntryUses to_entry_uses(internal::UseCount c) { return EntryUses{c.total, c.recent, std::move(c.last_at)}; }

// Builds the versions of one log in one pass; side records change the latest
// version of their id seen so far.
class Folder {
 public:
  void add(Json rec) {
    if (const std::string* id = text_at(rec, "id"); id != nullptr && !internal::is_field_record(rec)) {
      std::string key = *id;
      add_version(key, std::move(rec));
    } else if (const std::string* target = text_at(rec, internal::kInvalidateKey)) {
      if (Json* v = latest(*target); v != nullptr && !retired(*v)) (*v)["valid_to"] = effect_time(rec, "at");
    } else if (const std::string* target = text_at(rec, internal::kPinKey)) {
      if (Json* v = latest(*target)) (*v)["pinned"] = base::truthy(rec.value("value", Json(true)));
    } else if (const std::string* target = text_at(rec, internal::kSalienceKey)) {
      auto it = rec.find("value");
      if (Json* v = latest(*target); v != nullptr && it != rec.end() && it->is_number()) {
        (*v)["salience"] = *it;
        internal::check_field(*v, "salience");
      }
    } else if (const std::string* target = text_at(rec, internal::kFeedbackKey)) {
      count_verdict(*target, base::get_str(rec, "verdict"));
    } else if (const std::string* target = text_at(rec, "id")) {
      apply_fields(*target, rec[std::string(internal::kSetKey)]);
    }
  }

  // The uses of each id go on its latest version.
  void add_uses(std::unordered_map<std::string, internal::UseCount> uses) {
    for (const auto& [id, index] : latest_) {
      auto it = uses.find(id);
      if (it != uses.end()) apply_entry_uses(*out_[index], to_entry_uses(std::move(it->second)));
    }
  }

  Records take() { return std::move(out_); }

  // For a folder kept between reads: the versions so far, the position of
  // the latest version of an id, and where the positions whose version
  // changed (or stopped being the latest) are noted from now on.
  const Records& records() const { return out_; }
  std::optional<std::size_t> latest_index(const std::string& id) const {
    auto it = latest_.find(id);
    if (it == latest_.end()) return std::nullopt;
    return it->second;
  }
  void note_changes(std::vector<std::size_t>* touched) { touched_ = touched; }

 private:
  // The latest version of `id`, for a change. A version someone else
  // holds too is copied first: records handed out never change.
  Json* latest(const std::string& id) {
    auto it = latest_.find(id);
    if (it == latest_.end()) return nullptr;
    Record& r = out_[it->second];
    if (r.use_count() > 1) r = std::make_shared<Json>(*r);
    if (touched_ != nullptr) touched_->push_back(it->second);
    return r.get();
  }

  void add_version(const std::string& id, Json rec) {
    // A version that names earlier entries as replaced retires them.
    auto sup = rec.find("supersedes");
    if (sup != rec.end()) {
      auto retire = [&](const Json& target) {
        if (!target.is_string() || target.get_ref<const std::string&>() == id) return;
        Json* v = latest(target.get<std::string>());
        if (v != nullptr && !retired(*v)) (*v)["valid_to"] = effect_time(rec, "created_at");
      };
      if (sup->is_array()) {
        for (const auto& t : *sup) retire(t);
      } else {
        retire(*sup);
      }
    }
    internal::check_fields(rec);
    auto [slot, fresh] = latest_.try_emplace(id, out_.size());
    if (!fresh) {
      if (touched_ != nullptr) touched_->push_back(slot->second);  // no longer the latest
      slot->second = out_.size();
    }
    out_.push_back(std::make_shared<Json>(std::move(rec)));
  }

  void count_verdict(const std::string& id, const std::string& verdict) {
    const char* key = verdict == "helpful" ? "helpful_count" : verdict == "stale" ? "stale_count" : nullptr;
    Json* v = latest(id);
    if (key == nullptr || v == nullptr) return;
    (*v)[key] = base::get_int(*v, key, 0) + 1;
  }

  void apply_fields(const std::string& id, const Json& fields) {
    Json* v = latest(id);
    if (v == nullptr) return;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (it.key() == "id" || it.key().starts_with('_')) continue;
      (*v)[it.key()] = it.value();
      internal::check_field(*v, it.key());
    }
  }

  Records out_;
  std::unordered_map<std::string, std::size_t> latest_;
  std::vector<std::size_t>* touched_ = nullptr;
};

// The first day that still counts as recent, as "YYYY-MM-DD".
std::string recent_cutoff_day() {
  double cutoff = base::now_unix() - (RECENT_USE_DAYS - 1) * base::kSecondsPerDay;
  return base::iso_from_unix(cutoff, false).substr(0, 10);
}

// Calls `fn` with every non-blank line of `data`.
template <typename Fn>
void for_each_line(std::string_view data, Fn&& fn) {
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) nl = data.size();
    std::string_view line = data.substr(start, nl - start);
    start = nl + 1;
    if (line.find_first_not_of(" \t\r\f\v") == std::string_view::npos) continue;
    fn(line);
  }
}

// A file's device, inode, size and modification time, read through the open
// file, with its prefix mark at its size; a missing file keeps the defaults.
void ident_into(const std::string& path, long long& dev, long long& ino, long long& size, long long& mtime_ns,
                std::uint64_t& mark) {
  internal::ReadFile f;
  try {
    if (!f.open(path)) return;  // a missing file keeps the defaults
    const struct stat st = f.status();
    dev = static_cast<long long>(st.st_dev);
    ino = static_cast<long long>(st.st_ino);
    size = static_cast<long long>(st.st_size);
    mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    mark = f.mark(size);
  } catch (const std::system_error&) {
    // Unreadable now: an identity that matches no other, so the next read
    // meets the error itself.
    dev = ino = 0;
    size = -2;
    mark = 0;
  }
}

}  // namespace

FileIdent _file_ident(const std::string& jp) {
  FileIdent f;
  ident_into(jp, f.log_dev, f.log_ino, f.log_size, f.log_mtime_ns, f.log_mark);
  ident_into(uses_path(jp), f.uses_dev, f.uses_ino, f.uses_size, f.uses_mtime_ns, f.uses_mark);
  return f;
}

bool _log_only_grew(const std::string& jp, const FileIdent& was) {
  if (was.log_size < 0) return false;
  internal::ReadFile f;
  try {
    if (!f.open(jp)) return false;
    const struct stat st = f.status();
    return static_cast<long long>(st.st_dev) == was.log_dev && static_cast<long long>(st.st_ino) == was.log_ino &&
           static_cast<long long>(st.st_size) >= was.log_size && f.mark(was.log_size) == was.log_mark;
  } catch (const std::system_error&) {
    return false;
  }
}

std::string uses_recent_from_day() { return recent_cutoff_day(); }

UsesSince load_entry_uses_since(const std::string& jp, long long from, const FileIdent* seen_as) {
  UsesSince out;
  const std::string path = uses_path(jp);
  out.recent_from_day = recent_cutoff_day();
  struct stat now {};
  const long long start = std::max(from, 0LL);
  // The mark at `start` is read only when there is one to check it against.
  const bool check_mark = seen_as != nullptr && start == seen_as->uses_size;
  std::uint64_t mark = 0;
  std::optional<std::string> tail = internal::read_from(path, start, nullptr, &now, check_mark ? &mark : nullptr);
  if (!tail) return out;
  // A fold or an erase writes the file anew, and may leave it no shorter,
  // and under the inode it had before.
  if (seen_as != nullptr && seen_as->uses_size >= 0 &&
      (static_cast<long long>(now.st_dev) != seen_as->uses_dev ||
       static_cast<long long>(now.st_ino) != seen_as->uses_ino ||
       (check_mark && mark != seen_as->uses_mark))) {
    return out;
  }
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for_each_line(*tail, [&](std::string_view line) {
    if (std::optional<internal::UsesRollup> r = internal::parse_uses_rollup(line)) {
      for (const auto& [id, rolled] : *r) {
        if (seen.insert(id).second) ids.push_back(id);
      }
      return;
    }
    auto rec = base::parse_json(line);
    if (!rec || !rec->is_object()) return;
    const std::string* id = text_at(*rec, internal::kUseKey);
    if (id != nullptr && seen.insert(*id).second) ids.push_back(*id);
  });
  for (auto& [id, c] : internal::tally_uses_of(path, out.recent_from_day, ids)) {
    out.changed.emplace(id, to_entry_uses(std::move(c)));
  }
  out.complete = true;
  return out;
}

void apply_entry_uses(Json& entry, const EntryUses& uses) {
  entry["use_count"] = uses.total;
  if (!uses.last_used.empty()) entry["last_used"] = uses.last_used;
  entry["_uses_recent"] = uses.recent;
}

namespace {

// The records of the object lines of `data`, in order.
std::vector<Json> parse_objects(std::string_view data) {
  std::vector<Json> out;
  for_each_line(data, [&](std::string_view line) {
    auto rec = base::parse_json(line);  // refuses bytes that are not UTF-8
    if (rec && rec->is_object()) out.push_back(std::move(*rec));
  });
  return out;
}

// `data` cut into `parts` runs of whole lines (each cut just after a
// newline), so the runs hold the lines of `data` between them.
std::vector<std::string_view> line_runs(std::string_view data, std::size_t parts) {
  std::vector<std::string_view> runs;
  std::size_t begin = 0;
  for (std::size_t p = 1; p < parts && begin < data.size(); ++p) {
    const std::size_t nl = data.find('\n', std::max(begin, data.size() / parts * p));
    if (nl == std::string_view::npos) break;
    runs.push_back(data.substr(begin, nl + 1 - begin));
    begin = nl + 1;
  }
  runs.push_back(data.substr(begin));
  return runs;
}

// Folds the records of `data` into `folder`, parsing on a few threads when
// it is `parallel_from_bytes` long or longer.
void fold_text(Folder& folder, std::string_view data,
               std::size_t parallel_from_bytes = internal::PARALLEL_PARSE_BYTES) {
  if (data.size() < parallel_from_bytes) {
    for_each_line(data, [&](std::string_view line) {
      auto rec = base::parse_json(line);  // refuses bytes that are not UTF-8
      if (rec && rec->is_object()) folder.add(std::move(*rec));
    });
    return;
  }
  const std::vector<std::string_view> runs = line_runs(data, internal::PARALLEL_PARSE_PARTS);
  std::vector<std::vector<Json>> parsed(runs.size());
  std::vector<std::function<void()>> steps;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    steps.emplace_back([&parsed, &runs, k] { parsed[k] = parse_objects(runs[k]); });
  }
  base::run_together(steps);
  for (std::vector<Json>& run : parsed) {
    for (Json& rec : run) folder.add(std::move(rec));
    std::vector<Json>().swap(run);  // the moved-from husks go before the next run
  }
}

// Whether one log line is an entry version with exactly this id, as
// load_entries reads it, parsing no more than it must.
bool is_version_of(std::string_view line, std::string_view id) {
  // A line holds the id in its own bytes or through an escape.
  if (line.find(id) == std::string_view::npos && line.find('\\') == std::string_view::npos) return false;
  const std::optional<base::JsonSpan> root = base::json_root(line);
  if (!root || root->kind != base::JsonKind::kObject) return false;
  std::optional<base::JsonSpan> own, fields;
  bool has_text = false;
  base::json_members(*root, [&](std::string_view key, const base::JsonSpan& value) {
    if (key == "id") {
      own = value;
    } else if (key == internal::kSetKey) {
      fields = value;
    } else if (key == "text") {
      has_text = true;
    }
  });
  if (!own || own->kind != base::JsonKind::kString || base::json_string(*own) != id) return false;
  return !(fields && fields->kind == base::JsonKind::kObject && !has_text);  // not a field record
}

}  // namespace

namespace internal {

std::vector<std::shared_ptr<Json>> fold_versions(std::string_view data, std::size_t parallel_from_bytes) {
  Folder folder;
  fold_text(folder, data, parallel_from_bytes);
  return folder.take();
}

}  // namespace internal

Records load_entries(const std::string& jp) {
  Folder folder;
  internal::ReadFile file;
  if (file.open(jp)) {
    const struct stat st = file.status();
    fold_text(folder, file.read(0, static_cast<long long>(st.st_size)));
  }
  folder.add_uses(internal::tally_uses(uses_path(jp), recent_cutoff_day()));
  return folder.take();
}

namespace {

// What has been folded of one entries log, kept between reads so that a read
// after an append folds only the appended lines. The log is the same file as
// long as its device and inode are, and its bytes up to `resume` are as they
// were when the first and last kCheckBytes of them still are: every rewrite
// (compaction, hard erase) goes through a new file, and one that reused the
// old inode would still have to repeat the bytes around the resume point,
// which hold random ids and times.
constexpr long long kCheckBytes = 4096;

struct LogMemo {
  std::mutex mu;
  bool valid = false;
  long long dev = 0, ino = 0;
  long long resume = 0;  // the end of the last whole line folded
  std::string head;      // the first bytes of the log
  std::string tail;      // the bytes just before `resume`
  Folder folder;         // the versions, without their uses

  // The uses, read up to `uses_from` of the uses file with this identity,
  // counted as recent from `uses_day`.
  bool uses_valid = false;
  long long uses_dev = 0, uses_ino = 0, uses_from = 0;
  std::uint64_t uses_mark = 0;  // the uses file's prefix mark at `uses_from`
  std::string uses_day;
  std::unordered_map<std::string, EntryUses> uses;

  // What readers get: the versions with the uses on the latest of each id,
  // and which of them are current. Positions folded since `out` was last
  // set (their version changed, or is no longer the latest) wait in
  // `touched`: a look-up of one id folds new lines without setting it.
  FrozenRecords out;
  std::vector<char> current;
  std::vector<std::size_t> touched;
  std::shared_ptr<const FrozenLog> snapshot;

  void reset() {
    valid = false;
    resume = 0;
    head.clear();
    tail.clear();
    folder = Folder();
    uses_valid = false;
    uses.clear();
    out.clear();
    current.clear();
    touched.clear();
    snapshot.reset();
  }
};

// Logs the memo holds at most; remembering one more forgets them all first.
constexpr std::size_t kLogMemoCap = 8;

std::shared_ptr<LogMemo> log_memo(const std::string& jp) {
  static auto* memos = new base::KeyedMemos<LogMemo>(kLogMemoCap);
  return memos->of(jp);
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Whether the open log is the file the memo folded, grown or not.
bool same_log(const LogMemo& m, const internal::ReadFile& f, const struct stat& st) {
  return m.valid && m.dev == static_cast<long long>(st.st_dev) && m.ino == static_cast<long long>(st.st_ino) &&
         static_cast<long long>(st.st_size) >= m.resume && f.read(0, static_cast<long long>(m.head.size())) == m.head &&
         f.read(m.resume - static_cast<long long>(m.tail.size()), static_cast<long long>(m.tail.size())) == m.tail;
}

// Brings the uses up to date; the positions of the latest versions whose
// uses changed go to `touched`. False when every position must be redone.
bool refresh_uses(LogMemo& m, const std::string& jp, std::vector<std::size_t>& touched) {
  const std::string day = recent_cutoff_day();
  long long dev = 0, ino = 0, size = -1, mtime = 0;
  std::uint64_t mark = 0;
  ident_into(uses_path(jp), dev, ino, size, mtime, mark);
  const long long from = size < 0 ? 0 : size;
  // No uses file, and no uses at the last read: still none, with nothing to
  // read (a file made and removed since held none that count now).
  if (m.uses_valid && day == m.uses_day && size < 0 && m.uses.empty()) {
    m.uses_dev = m.uses_ino = 0;
    m.uses_from = 0;
    m.uses_mark = 0;
    return true;
  }
  if (m.uses_valid && day == m.uses_day && dev == m.uses_dev && ino == m.uses_ino && size >= m.uses_from) {
    FileIdent seen;  // the uses file as the last read left it; a fold or an erase since is caught
    seen.uses_dev = m.uses_dev;
    seen.uses_ino = m.uses_ino;
    seen.uses_size = m.uses_from;
    seen.uses_mark = m.uses_mark;
    UsesSince since = load_entry_uses_since(jp, m.uses_from, &seen);
    if (since.complete && since.recent_from_day == day) {
      for (auto& [id, u] : since.changed) {
        if (std::optional<std::size_t> at = m.folder.latest_index(id)) touched.push_back(*at);
        m.uses.insert_or_assign(id, std::move(u));
      }
      m.uses_from = from;
      m.uses_mark = mark;
      return true;
    }
  }
  m.uses.clear();
  for (auto& [id, c] : internal::tally_uses(uses_path(jp), day)) m.uses.emplace(id, to_entry_uses(std::move(c)));
  m.uses_valid = true;
  m.uses_day = day;
  m.uses_dev = dev;
  m.uses_ino = ino;
  m.uses_from = from;
  m.uses_mark = mark;
  return false;
}

// Sets what readers get at position `i`: the version, with its id's uses
// when it is the latest of the id, and whether it is current.
void refresh_at(LogMemo& m, std::size_t i) {
  const Record& rec = m.folder.records()[i];
  const std::string* id = text_at(*rec, "id");
  const bool latest = id != nullptr && m.folder.latest_index(*id) == i;
  m.current[i] = latest && !retired(*rec) ? 1 : 0;
  if (latest) {
    if (auto u = m.uses.find(*id); u != m.uses.end()) {
      auto with = std::make_shared<Json>(*rec);
      apply_entry_uses(*with, u->second);
      m.out[i] = std::move(with);
      return;
    }
  }
  m.out[i] = rec;
}

std::shared_ptr<const FrozenLog> plain_frozen(const std::string& jp) {
  auto log = std::make_shared<FrozenLog>();
  Records all = load_entries(jp);
  for (const Record& r : current_entries(all)) log->current.push_back(r);
  log->all.assign(all.begin(), all.end());
  return log;
}

}  // namespace

namespace {

// How a memo stands to its log once brought up to date.
enum class MemoState {
  kCurrent,  // it holds every line of the log
  kMissing,  // there is no log; the memo is emptied
  kTorn,     // the last line is still being written: a plain read folds
             // it as it stands, and the memo waits for its end
};

// Folds into the memo the lines appended since its last read, or the whole
// log when it is no longer the file the memo folded. Called holding the
// memo's mutex.
MemoState catch_up(LogMemo& m, const std::string& jp) {
  internal::ReadFile f;
  if (!f.open(jp)) {
    m.reset();
    return MemoState::kMissing;
  }
  const struct stat st = f.status();
  const long long size = static_cast<long long>(st.st_size);
  if (!same_log(m, f, st)) m.reset();
  const long long start = m.resume;
  const std::string bytes = f.read(start, size - start);
  const std::size_t whole = bytes.rfind('\n') == std::string::npos ? 0 : bytes.rfind('\n') + 1;
  if (!blank(std::string_view(bytes).substr(whole))) return MemoState::kTorn;

  m.folder.note_changes(&m.touched);
  fold_text(m.folder, std::string_view(bytes).substr(0, whole));
  m.folder.note_changes(nullptr);
  if (whole > 0 || !m.valid) {
    m.resume = start + static_cast<long long>(whole);
    if (m.head.size() < static_cast<std::size_t>(kCheckBytes)) m.head = f.read(0, std::min(m.resume, kCheckBytes));
    const long long n = std::min(m.resume, kCheckBytes);
    m.tail = f.read(m.resume - n, n);
  }
  m.valid = true;
  m.dev = static_cast<long long>(st.st_dev);
  m.ino = static_cast<long long>(st.st_ino);
  return MemoState::kCurrent;
}

}  // namespace

std::shared_ptr<const FrozenLog> load_entries_frozen(const std::string& jp) {
  std::shared_ptr<LogMemo> memo = log_memo(jp);
  std::lock_guard<std::mutex> hold(memo->mu);
  LogMemo& m = *memo;
  switch (catch_up(m, jp)) {
    case MemoState::kMissing: return std::make_shared<const FrozenLog>();
    case MemoState::kTorn: return plain_frozen(jp);
    case MemoState::kCurrent: break;
  }
  // A memo emptied since `out` was set has lost its uses too: every
  // position is set again.
  const bool uses_kept = refresh_uses(m, jp, m.touched);
  const std::size_t before = m.out.size();
  const std::size_t count = m.folder.records().size();
  if (uses_kept && m.touched.empty() && count == before && m.snapshot) return m.snapshot;
  m.out.resize(count);
  m.current.resize(count);
  if (!uses_kept) {
    for (std::size_t i = 0; i < count; ++i) refresh_at(m, i);
  } else {
    for (std::size_t i : m.touched) {
      if (i < before) refresh_at(m, i);
    }
    for (std::size_t i = before; i < count; ++i) refresh_at(m, i);
  }
  m.touched.clear();
  auto log = std::make_shared<FrozenLog>();
  log->all = m.out;
  for (std::size_t i = 0; i < count; ++i) {
    if (m.current[i] != 0) log->current.push_back(m.out[i]);
  }
  m.snapshot = std::move(log);
  return m.snapshot;
}

namespace {

// latest_version from the lines that name the id, for a log the memo
// cannot stand for (its last line is still being written).
Record scan_latest_version(const std::string& jp, std::string_view id) {
  auto data = internal::read_if_exists(jp);
  if (!data || id.empty()) return nullptr;
  // Every record that changes the entry names it as a JSON string (its own
  // versions, side records, a version that supersedes it), so folding only
  // those lines gives what a whole load gives for this id.
  const std::string quoted = base::dump_spaced(Json(std::string(id)), base::NonAscii::kKeep);
  Folder folder;
  for_each_line(*data, [&](std::string_view line) {
    if (line.find(quoted) == std::string_view::npos) return;
    auto rec = base::parse_json(line);
    if (rec && rec->is_object()) folder.add(std::move(*rec));
  });
  Record found;
  for (Record& v : folder.take()) {
    const std::string* vid = text_at(*v, "id");
    if (vid != nullptr && *vid == id) found = std::move(v);
  }
  return found;
}

// log_has_version from the lines that can hold the id, likewise.
bool scan_has_version(const std::string& jp, std::string_view id) {
  if (id.empty()) return false;
  const std::optional<std::string> data = internal::read_if_exists(jp);
  if (!data) return false;
  bool found = false;
  for_each_line(*data, [&](std::string_view line) { found = found || is_version_of(line, id); });
  return found;
}

}  // namespace

const Json* FrozenLog::latest(std::string_view id) const {
  std::call_once(indexed_, [this] {
    latest_.reserve(all.size());
    for (const FrozenRecord& r : all) {
      auto it = r->find("id");
      if (it != r->end() && it->is_string()) latest_[it->get_ref<const std::string&>()] = r.get();
    }
  });
  auto it = latest_.find(id);
  return it == latest_.end() ? nullptr : it->second;
}

namespace {

// What `answer` finds in the memo's versions once the memo holds every line
// of the log; `missing` when there is no log; nullopt when its last line is
// still being written.
template <typename T, typename Fn>
std::optional<T> from_memo(const std::string& jp, T missing, Fn&& answer) {
  std::shared_ptr<LogMemo> memo = log_memo(jp);
  std::lock_guard<std::mutex> hold(memo->mu);
  switch (catch_up(*memo, jp)) {
    case MemoState::kMissing: return missing;
    case MemoState::kTorn: return std::nullopt;
    case MemoState::kCurrent: break;
  }
  return answer(memo->folder);
}

}  // namespace

Record latest_version(const std::string& jp, std::string_view id) {
  if (id.empty()) return nullptr;
  std::optional<Record> found = from_memo(jp, Record(), [&](const Folder& versions) -> Record {
    const std::optional<std::size_t> at = versions.latest_index(std::string(id));
    // A copy: the memo's versions are shared with its readers.
    return at ? std::make_shared<Json>(*versions.records()[*at]) : nullptr;
  });
  return found ? *found : scan_latest_version(jp, id);
}

bool log_has_version(const std::string& jp, std::string_view id) {
  if (id.empty()) return false;
  std::optional<bool> found = from_memo(jp, false, [&](const Folder& versions) {
    return versions.latest_index(std::string(id)).has_value();
  });
  return found ? *found : scan_has_version(jp, id);
}

namespace {

// The members of a log line that decide what the view shows; of a repeated
// key the last, as a parsed record keeps it.
struct ViewMembers {
  std::optional<base::JsonSpan> id, fields, text, valid_to, supersedes, invalidate, pin, salience, feedback;
};

ViewMembers view_members(const base::JsonSpan& obj) {
  ViewMembers m;
  base::json_members(obj, [&](std::string_view key, const base::JsonSpan& value) {
    if (key == "id") m.id = value;
    else if (key == internal::kSetKey) m.fields = value;
    else if (key == "text") m.text = value;
    else if (key == "valid_to") m.valid_to = value;
    else if (key == "supersedes") m.supersedes = value;
    else if (key == internal::kInvalidateKey) m.invalidate = value;
    else if (key == internal::kPinKey) m.pin = value;
    else if (key == internal::kSalienceKey) m.salience = value;
    else if (key == internal::kFeedbackKey) m.feedback = value;
  });
  return m;
}

// A non-empty text value (what text_at accepts), decoded.
std::optional<std::string> span_text(const std::optional<base::JsonSpan>& v) {
  if (!v || v->kind != base::JsonKind::kString || v->text.size() <= 2) return std::nullopt;
  return base::json_string(*v);
}

bool span_truthy(const std::optional<base::JsonSpan>& v) { return v && base::truthy(base::json_value(*v)); }

}  // namespace

std::string render_log_view(const std::string& jp) {
  // Folder's rules, kept to the text and the retirement of each version.
  struct Version {
    std::string id;
    std::optional<Json> text;
    bool retired = false;
  };
  std::vector<Version> versions;
  std::unordered_map<std::string, std::size_t> latest;
  auto latest_of = [&](const std::string& id) -> Version* {
    auto it = latest.find(id);
    return it == latest.end() ? nullptr : &versions[it->second];
  };
  auto retire = [&](const base::JsonSpan& target, const std::string& by) {
    if (target.kind != base::JsonKind::kString) return;
    const std::string t = base::json_string(target);
    if (t == by) return;
    if (Version* v = latest_of(t)) v->retired = true;
  };

  if (auto data = internal::read_if_exists(jp)) {
    for_each_line(*data, [&](std::string_view line) {
      const std::optional<base::JsonSpan> root = base::json_root(line);
      if (!root || root->kind != base::JsonKind::kObject) return;
      const ViewMembers m = view_members(*root);
      const std::optional<std::string> id = span_text(m.id);
      const bool field_record = m.fields && m.fields->kind == base::JsonKind::kObject && !m.text;
      if (id && !field_record) {
        if (m.supersedes && m.supersedes->kind == base::JsonKind::kArray) {
          base::json_elements(*m.supersedes, [&](const base::JsonSpan& t) { retire(t, *id); });
        } else if (m.supersedes) {
          retire(*m.supersedes, *id);
        }
        Version v{*id, std::nullopt, span_truthy(m.valid_to)};
        if (m.text) v.text = base::json_value(*m.text);
        latest[*id] = versions.size();
        versions.push_back(std::move(v));
      } else if (const std::optional<std::string> target = span_text(m.invalidate)) {
        if (Version* v = latest_of(*target)) v->retired = true;
      } else if (span_text(m.pin) || span_text(m.salience) || span_text(m.feedback)) {
        // pins, salience and verdicts show nowhere in the view
      } else if (id) {
        Version* v = latest_of(*id);
        if (v == nullptr) return;
        base::json_members(*m.fields, [&](std::string_view key, const base::JsonSpan& value) {
          if (key == "text") v->text = base::json_value(value);
          if (key == "valid_to") v->retired = base::truthy(base::json_value(value));
        });
      }
    });
  }

  Records current;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const Version& v = versions[i];
    if (v.retired || latest[v.id] != i) continue;
    auto e = std::make_shared<Json>(Json::object());
    (*e)["id"] = v.id;
    if (v.text) (*e)["text"] = *v.text;
    current.push_back(std::move(e));
  }
  return render_view(current);
}

Records current_entries(const Records& records) {
  // Keyed by the records' own ids, which outlive the call: a copy of each
  // cost an allocation per entry of a large log.
  std::unordered_map<std::string_view, std::size_t> last;
  last.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i]) continue;
    if (const std::string* id = text_at(*records[i], "id")) last[*id] = i;
  }
  Records out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i]) continue;
    const std::string* id = text_at(*records[i], "id");
    if (id == nullptr || last.find(*id)->second != i || retired(*records[i])) continue;
    out.push_back(records[i]);
  }
  return out;
}

std::string read_core(std::string_view dir) {
  auto text = internal::read_if_exists(core_path(dir));
  return text ? base::sanitize_utf8(*text) : std::string();
}

namespace {

// The pair counts of the co-use rows and counts records in `data`, pairs in
// order of first appearance.
std::vector<AssocCount> count_assoc_rows(std::string_view data) {
  internal::PairCounter counter;
  for_each_line(data, [&](std::string_view line) {
    if (std::optional<std::vector<AssocCount>> folded = internal::parse_co_counts(line)) {
      for (const AssocCount& p : *folded) counter.add(p.a, p.b, p.n);
      return;
    }
    auto rec = base::parse_json(line);
    if (!rec || !rec->is_object()) return;
    auto co = rec->find(internal::kCoKey);
    if (co != rec->end() && co->is_array()) counter.add_row(*co);
  });
  return std::move(counter.out);
}

}  // namespace

std::vector<AssocCount> load_assoc(const std::string& path) {
  auto data = internal::read_if_exists(path);
  if (!data) return {};
  return count_assoc_rows(*data);
}

std::optional<AssocTail> load_assoc_since(const std::string& path, long long from,
                                          std::optional<std::uint64_t> from_mark) {
  AssocTail out;
  std::uint64_t mark = 0;
  std::optional<std::string> tail = internal::read_from(path, from, &out.end, nullptr, &mark, &out.end_mark);
  if (!tail) return std::nullopt;
  if (from_mark && from > 0 && mark != *from_mark) return std::nullopt;
  out.counts = count_assoc_rows(*tail);
  return out;
}

Json list_channel_refs(std::string_view root) {
  Json out = Json::array();
  std::unordered_set<std::string> seen;
  for (const Record& rec : load_entries(jsonl_path(project_memory_dir(root)))) {
    auto prov = rec->find("provenance");
    if (prov == rec->end()) continue;
    const std::string* channel = text_at(*prov, "channel");
    if (channel != nullptr && seen.insert(*channel).second) out.push_back(*channel);
  }
  return out;
}

}  // namespace tamberlow::entry_vault
