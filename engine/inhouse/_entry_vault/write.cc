// Writing to a memory directory: new entries, appended entry versions and
// side records, use and co-use lines, and the compaction rewrite.
#include "engine/base/erased_ids.h"
#include "engine/base/files.h"
#include "engine/base/folder_pin.h"
#include "engine/base/path_locks.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/id_sets.h"
#include "engine/inhouse/_entry_vault/internal.h"
#include "engine/inhouse/_entry_vault/log_memo.h"
#include "engine/inhouse/_entry_vault/rollup.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <random>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

namespace tamberlow::entry_vault {

namespace {

using internal::append_line;
using internal::encode_line;

// 32 lower-case hex digits from 128 random bits.
std::string fresh_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No kernel randomness: the library's own source still gives 128 bits.
      std::random_device rd;
      for (std::size_t i = got; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(rd());
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xF]);
  }
  return id;
}

void require_finite(double v, const char* what) {
  if (!std::isfinite(v)) throw std::invalid_argument(std::string(what) + " is not a finite number");
}

// A side record naming `id` under `key`, stamped now.
Json side_record(std::string_view key, std::string_view id) {
  Json rec = Json::object();
  rec[std::string(key)] = std::string(id);
  return rec;
}

bool is_entry(const Json& v) { return v.is_object() && internal::text_at(v, "id") != nullptr; }

// The keys under which a side record names the entry it changes.
constexpr std::string_view kSideKeys[] = {internal::kInvalidateKey, internal::kPinKey, internal::kSalienceKey,
                                          internal::kFeedbackKey, internal::kUseKey, "id"};

// A record of the log of `dir` as it may still be written once entries were
// erased there (base/erased_ids.h): nullopt for a side record about an
// erased entry; an entry version loses a `supersedes` that names one, and
// an invalidation the erased id of its reason ("merge:<id>" becomes
// "merge"). A version of an erased id is a client storing it again: the id
// is no longer erased.
std::optional<Json> screened(const std::string& dir, Json rec) {
  const base::ErasedIds erased = base::erased_in(dir);
  if (erased.none()) return rec;
  auto names_erased = [&](const Json* v) {
    return v != nullptr && v->is_string() && erased.contains(v->get_ref<const std::string&>());
  };
  if (is_entry(rec) && !internal::is_field_record(rec)) {
    if (names_erased(&rec["id"])) base::unnote_erased(dir, rec["id"].get_ref<const std::string&>());
    if (auto sup = rec.find("supersedes"); sup != rec.end() && names_erased(&*sup)) *sup = nullptr;
    return rec;
  }
  for (std::string_view key : kSideKeys) {
    if (names_erased(base::find(rec, key))) return std::nullopt;
  }
  if (auto by = rec.find("by"); by != rec.end() && by->is_string()) {
    const std::string reason = by->get<std::string>();
    const std::size_t colon = reason.find(':');
    if (colon != std::string::npos && erased.contains(std::string_view(reason).substr(colon + 1))) {
      *by = reason.substr(0, colon);
    }
  }
  return rec;
}

// Appends one log record as screened now, under the log's lock; false when
// it was about an erased entry and nothing was written.
bool append_record(const std::string& jp, Json rec) {
  const std::string dir = internal::parent_dir(jp);
  return internal::append_log_lines(jp, [&]() -> std::optional<std::string> {
    std::optional<Json> kept = screened(dir, std::move(rec));
    if (!kept) return std::nullopt;
    return encode_line(*kept);
  });
}

}  // namespace

namespace {

// `dir`, made first when missing: the lock of a folder that does not exist
// holds within this process alone, and a thread holding such a lock that
// then takes a lock in the folder made meanwhile would wait for ever on the
// folder's lock file, which the threads queued behind it hold shared.
const std::string& made(const std::string& dir) {
  errno = 0;
  if (!base::make_dirs(dir)) internal::throw_io("cannot create", dir, errno);
  return dir;
}

}  // namespace

DirWriteLock::DirWriteLock(const std::string& dir) : lock_(made(dir)) {}

Json new_entry(std::string_view text, const Json& type, const NewEntryOptions& opts) {
  require_finite(opts.salience, "salience");
  const std::string now = base::now_iso();
  Json e = Json::object();
  e["id"] = fresh_id();
  e["type"] = type;
  e["text"] = std::string(text);
  e["tags"] = opts.tags.is_null() ? Json::array() : opts.tags;
  e["created_at"] = now;
  e["valid_from"] = now;
  e["supersedes"] = opts.supersedes;
  e["salience"] = opts.salience;
  e["pinned"] = opts.pinned;
  e["provenance"] = opts.provenance.is_null() ? Json::object() : opts.provenance;
  return e;
}

bool append_entry(const std::string& jp, const Json& entry) {
  if (!is_entry(entry)) return false;
  Json rec = internal::persisted_form(entry);
  encode_line(rec);  // a number that is not finite fails before the lock
  return append_record(jp, std::move(rec));
}

bool append_invalidation(const std::string& jp, std::string_view id, std::optional<std::string_view> by) {
  Json rec = side_record(internal::kInvalidateKey, id);
  rec["at"] = base::now_iso();
  if (by) rec["by"] = std::string(*by);
  return append_record(jp, std::move(rec));
}

bool append_pin(const std::string& jp, std::string_view id, bool value) {
  Json rec = side_record(internal::kPinKey, id);
  rec["value"] = value;
  rec["at"] = base::now_iso();
  return append_record(jp, std::move(rec));
}

bool append_salience(const std::string& jp, std::string_view id, double value) {
  const SalienceSet one{std::string(id), value};
  return append_saliences(jp, std::span(&one, 1)) == 1;
}

std::size_t append_saliences(const std::string& jp, std::span<const SalienceSet> changes) {
  const std::string at = base::now_iso();
  std::vector<std::string> lines;
  lines.reserve(changes.size());
  for (const SalienceSet& c : changes) {
    require_finite(c.value, "salience");
    Json rec = side_record(internal::kSalienceKey, c.id);
    rec["value"] = c.value;
    rec["at"] = at;
    lines.push_back(encode_line(rec));
  }
  const std::string dir = internal::parent_dir(jp);
  std::size_t written = 0;
  internal::append_log_lines(jp, [&]() -> std::optional<std::string> {
    // Made under the log's lock, where an erase's rewrite cannot come
    // between the check and the append.
    const base::ErasedIds erased = base::erased_in(dir);
    std::string text;
    written = 0;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (!erased.none() && erased.contains(changes[i].id)) continue;
      text += lines[i];
      ++written;
    }
    return text;
  });
  return written;
}

bool append_flag(const std::string& jp, std::string_view id, std::string_view field, const Json& value) {
  if (field.empty() || field == "id" || field.starts_with('_')) {
    throw std::invalid_argument("field cannot be set by a record: " + std::string(field));
  }
  Json rec = side_record("id", id);
  Json set = Json::object();
  set[std::string(field)] = value;
  rec[std::string(internal::kSetKey)] = std::move(set);
  rec["at"] = base::now_iso();
  encode_line(rec);  // a number that is not finite fails before the lock
  return append_record(jp, std::move(rec));
}

bool append_use(const std::string& jp, std::string_view id) {
  const std::string dir = internal::parent_dir(jp);
  const std::string at = base::now_iso();
  return append_line(
      uses_path(jp),
      [&]() -> std::optional<std::string> {
        const base::ErasedIds erased = base::erased_in(dir);
        if (!erased.none() && erased.contains(id)) return std::nullopt;
        Json rec = side_record(internal::kUseKey, id);
        rec["at"] = at;
        return encode_line(rec);
      },
      base::Sync::kNone);
}

namespace {

// The pinned ids of a block as a set: those of `lasting` (every pinned id
// of the folder) that are among `ids`, and all of `lasting` but those
// erased; none when too few are shown to go in as one.
struct LastingSet {
  std::vector<std::string> pinned, shown;
  bool empty() const { return shown.empty(); }
};
LastingSet lasting_set(const std::vector<std::string>& ids, std::span<const std::string_view> lasting,
                       const base::ErasedIds& erased) {
  if (lasting.size() < internal::SET_MIN_IDS) return {};
  const std::unordered_set<std::string_view> given(ids.begin(), ids.end());
  LastingSet out;
  for (std::string_view id : lasting) {
    if (given.contains(id)) out.shown.emplace_back(id);
    if (erased.none() || !erased.contains(id)) out.pinned.emplace_back(id);
  }
  out.shown = internal::as_id_set(std::move(out.shown));
  if (out.shown.size() < internal::SET_MIN_IDS) return {};
  out.pinned = internal::as_id_set(std::move(out.pinned));
  return out;
}

}  // namespace

bool append_uses(const std::string& jp, std::span<const std::string_view> ids, std::span<const std::string_view> lasting) {
  if (ids.empty()) return false;
  const std::string dir = internal::parent_dir(jp);
  const std::string path = uses_path(jp);
  const std::string at = base::now_iso();
  const std::int64_t day = internal::day_number(at).value_or(0);
  return append_line(
      path,
      [&]() -> std::optional<std::string> {
        const base::ErasedIds erased = base::erased_in(dir);
        std::vector<std::string> kept;
        for (std::string_view id : ids) {
          if (erased.none() || !erased.contains(id)) kept.emplace_back(id);
        }
        const LastingSet set = lasting_set(kept, lasting, erased);
        internal::UsesRollup uses;
        std::unordered_map<std::string_view, std::size_t> member;
        // An id of the set is used through it once; a repeat counts on its
        // own, as that of any id given twice.
        std::unordered_set<std::string_view> through_set;
        for (const std::string& id : kept) {
          if (std::binary_search(set.shown.begin(), set.shown.end(), id) && through_set.insert(id).second) continue;
          auto [it, fresh] = member.try_emplace(id, uses.size());
          if (fresh) uses.push_back({id, {at, {{day, 0}}}});
          ++uses[it->second].second.days[0].second;
        }
        std::string text;
        if (!set.empty()) {
          internal::SetToName named = internal::set_to_name(path, set.pinned, set.shown);
          text = std::move(named.declarations);
          uses.push_back({std::string(internal::kSetNamePrefix) + named.key, {at, {{day, 1}}}});
        }
        if (uses.empty()) return std::nullopt;
        return text + internal::encode_uses_rollup(uses) + "\n";
      },
      base::Sync::kNone);
}

bool _append_raw(const std::string& jp, const Json& record) {
  if (!record.is_object()) throw std::invalid_argument("record is not an object");
  encode_line(record);  // a number that is not finite fails before the lock
  return append_record(jp, record);
}

bool append_assoc(const std::string& path, const std::vector<std::string>& ids,
                  std::span<const std::string_view> lasting) {
  if (ids.size() < 2) return false;
  const std::string dir = internal::parent_dir(path);
  const std::string at = base::now_iso();
  return append_line(
      path,
      [&]() -> std::optional<std::string> {
        const base::ErasedIds erased = base::erased_in(dir);
        std::vector<std::string> row;
        for (const std::string& id : ids) {
          if (erased.none() || !erased.contains(id)) row.push_back(id);
        }
        if (row.size() < 2) return std::nullopt;
        const LastingSet set = lasting_set(row, lasting, erased);
        Json rec = Json::object();
        std::string text;
        if (set.empty()) {
          rec[std::string(internal::kCoKey)] = std::move(row);
        } else {
          std::vector<std::string> own = internal::as_id_set(std::move(row));
          std::erase_if(own, [&](const std::string& id) { return std::binary_search(set.shown.begin(), set.shown.end(), id); });
          internal::SetToName named = internal::set_to_name(path, set.pinned, set.shown);
          text = std::move(named.declarations);
          rec[std::string(internal::kCoKey)] = std::move(own);
          rec[std::string(internal::kIdSetKey)] = std::move(named.key);
        }
        rec["at"] = at;
        return text + encode_line(rec);
      },
      base::Sync::kNone);
}

bool rewrite_log(const std::string& jp, std::span<const Json> records, const std::optional<FileIdent>& since_measure) {
  for (const Json& r : records) {
    if (!r.is_object()) throw std::invalid_argument("log record is not an object");
  }
  // The split: the prefix up to the line the measure fell in is what the
  // records stand for, and every byte after it is kept as it is. Nothing
  // measured means nothing seen: a log that was missing when the caller
  // looked may have been created since, and all of it is kept.
  const bool measured = since_measure && since_measure->log_size >= 0;
  const long long since = measured ? since_measure->log_size : 0;
  // Read, staged, locked and renamed in the folder the path leads to now.
  const base::FolderPin folder(internal::parent_dir(jp));

  // Without the log's lock: the prefix is read, folded and written out with
  // the records, and the result synced, so that appenders wait only for the
  // lines appended meanwhile and the rename. The prefix read through the
  // open file is the measured one when that file is still the measured
  // file, grown or not.
  //
  // The temporary file is made before the log is read: a hard erase that
  // replaces the log after this read waits for it to go (an erase leaves
  // no copy of its entry behind), and one that replaced it before is seen.
  std::string prefix;
  long long cut = 0;  // where the prefix ends in the log
  std::optional<base::StagedWrite> staged;
  if (measured) {
    internal::ReadFile f;
    if (!f.open(jp)) return false;
    staged.emplace(jp);
    const struct stat st = f.status();
    if (static_cast<long long>(st.st_dev) != since_measure->log_dev ||
        static_cast<long long>(st.st_ino) != since_measure->log_ino || static_cast<long long>(st.st_size) < since ||
        f.mark(since) != since_measure->log_mark) {
      return false;  // replaced after the caller read it
    }
    // A line too long to be a record is no record, and goes as the other
    // lines of the prefix that are none do; one not ended is left to the
    // tail with the line it may still be.
    base::LinesText read = f.lines(0, since);
    const std::size_t nl = read.text.rfind('\n');
    const std::size_t whole = nl == std::string::npos ? 0 : nl + 1;
    if (read.whole_end + static_cast<long long>(read.text.size() - whole) < since) return false;
    prefix = std::move(read.text);
    prefix.resize(whole);
    cut = base::whole_lines_end(read);
  }

  // The latest version of each id as the prefix leaves it. The caller may
  // have read some of the tail too (a line appended between its measure and
  // its read); taking a kept id's fields from the prefix rather than from
  // the records means the tail, re-applied on load, counts only once.
  std::unordered_map<std::string, Record> latest;
  for (Record& v : internal::fold_versions(prefix)) latest[*internal::text_at(*v, "id")] = std::move(v);
  prefix = std::string();
  auto is_retired = [](const Json& r) {
    auto vt = r.find("valid_to");
    return vt != r.end() && base::truthy(*vt);
  };
  // Ids the log does not hold yet are live when any of their records is.
  std::unordered_set<std::string> live_outside;
  for (const Json& r : records) {
    const std::string* id = internal::text_at(r, "id");
    if (id != nullptr && !latest.contains(*id) && !is_retired(r)) live_outside.insert(*id);
  }

  std::string text;
  std::unordered_set<std::string> written_live;
  for (const Json& r : records) {
    const std::string* id = internal::text_at(r, "id");
    if (id == nullptr) {
      text += encode_line(internal::persisted_form(r));
      continue;
    }
    auto in_log = latest.find(*id);
    if (in_log == latest.end()) {
      // A retired record never goes in beside a current one of its id.
      if (is_retired(r) && live_outside.contains(*id)) continue;
      text += encode_line(internal::persisted_form(r));
    } else if (!is_retired(*in_log->second)) {
      // Live in the log: its latest version, once, wherever the caller
      // keeps the id; retired records of it would retire it.
      if (written_live.insert(*id).second) text += encode_line(internal::persisted_form(*in_log->second));
    } else if (is_retired(r)) {
      // Retired in the log: only retired records, so no older version
      // without an end can bring it back.
      text += encode_line(internal::persisted_form(r));
    }
  }
  latest.clear();
  // The new log's records as every reader folds them, for the store's memo:
  // the next reader then folds only the kept tail, not the whole log.
  internal::Folder folded;
  internal::fold_text(folded, text);
  if (!staged) {
    if (!base::make_dirs(internal::parent_dir(jp))) internal::throw_io("cannot create the folder of", jp, errno);
    staged.emplace(jp);
  }
  staged->append(text);
  staged->sync();

  // Under the lock: every writer that replaces the log holds it, as this
  // one does, so the log is checked once more and then cannot change until
  // the rename.
  internal::MemoDrop dropped;  // freed after the lock is let go
  base::PathLock lock(jp);
  if (measured && !_log_only_grew(jp, *since_measure)) return false;  // replaced after the caller read it
  internal::WatchedWrite watched(jp);
  // Kept as it is, a line too long to read too.
  base::LinesText tail;
  internal::ReadFile log;
  if (log.open(jp)) {
    const long long size = static_cast<long long>(log.status().st_size);
    if (size < cut) return false;
    tail = log.lines(cut, size);
  } else if (measured) {
    return false;
  }
  if (!base::is_valid_utf8(tail.text)) throw DecodeError("entries log holds bytes that are not UTF-8: " + jp);
  log.write_kept(tail, *staged);
  // Readers of the memo wait for it to hold the new log rather than find
  // the new file and read it whole.
  const std::shared_ptr<internal::LogMemo> memo = internal::log_memo(jp);
  std::lock_guard<std::mutex> memo_hold(memo->mu);
  staged->commit();
  watched.replaced(staged->committed());
  dropped = internal::prime_memo(*memo, std::move(folded), text, staged->committed());
  return true;
}

bool write_view(const std::string& dir) {
  const std::string path = view_path(dir);
  const std::string text = render_log_view(jsonl_path(dir));
  base::PathLock lock(path);
  errno = 0;
  if (base::atomic_write(path, text, {.tmp = base::TmpName::kUnique, .make_parents = false})) return true;
  if (!base::is_dir(dir)) return false;
  internal::throw_io("cannot replace", path, errno);
}

bool write_view_ahead(const std::string& dir) {
  // Rendered, staged and renamed in the folder the path leads to now.
  const base::FolderPin folder(dir);
  const std::string jp = jsonl_path(dir);
  const std::string path = view_path(dir);
  const FileIdent seen = _file_ident(jp);
  if (seen.log_size < 0 || !base::is_dir(dir)) {
    DirWriteLock hold(dir);
    return write_view(dir);
  }
  base::StagedWrite staged(path);
  staged.append(render_log_view(jp));
  staged.sync();
  DirWriteLock hold(dir);
  // Replaced since it was measured (a hard erase, a compaction): the text
  // may show what the rewrite removed, and is made again under the lock.
  if (!_log_only_grew(jp, seen)) return write_view(dir);
  base::PathLock lock(path);
  staged.commit();
  return true;
}

}  // namespace tamberlow::entry_vault
