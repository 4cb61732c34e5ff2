// Setting the salience of many entries at once (a consolidation pass's
// decay): decided without the directory's write lock, committed under it.
#include "engine/base/erased_ids.h"
#include "engine/base/files.h"
#include "engine/base/path_locks.h"
#include "engine/base/time.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/internal.h"
#include "engine/inhouse/_entry_vault/log_memo.h"

#include <cerrno>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>

namespace tamberlow::entry_vault {

namespace {

using internal::LogMemo;

// What was read of the log for the first decisions: the read, and the
// memo's versions (without their uses) it was made from, position by
// position.
struct Seen {
  std::shared_ptr<const FrozenLog> read;
  Records versions;
};

Seen read_with_versions(const std::string& jp) {
  std::shared_ptr<LogMemo> memo = internal::log_memo(jp);
  std::lock_guard<std::mutex> hold(memo->mu);
  Seen s;
  s.read = internal::frozen_locked(*memo, jp);
  // Only a read the memo stands for has its versions there; a log whose
  // last line was being written was read around the memo.
  if (memo->valid && memo->out.size() == s.read->all.size() &&
      (s.read->all.empty() || memo->out.front() == s.read->all.front())) {
    s.versions = memo->folder.records();
  }
  return s;
}

// One decision made without the lock, ready to be appended and folded.
struct Prepared {
  std::size_t pos = 0;
  FrozenRecord entry;  // as read, with its uses
  double value = 0.0;
  Record version;      // the memo's version with the new salience
  Record shown;        // what readers get for it: `version` with its uses
  std::string line;
};

Json salience_record(std::string_view id, double value, const std::string& at) {
  Json rec = Json::object();
  rec[std::string(internal::kSalienceKey)] = std::string(id);
  rec["value"] = value;
  rec["at"] = at;
  return rec;
}

// `version` with the salience a salience record of `value` gives it.
Record with_salience(const Json& version, double value) {
  auto out = std::make_shared<Json>(version);
  (*out)["salience"] = value;
  internal::check_field(*out, "salience");
  return out;
}

void finite_or_throw(double v) {
  if (!std::isfinite(v)) throw std::invalid_argument("salience is not a finite number");
}

}  // namespace

std::vector<SalienceDecision> set_saliences(const std::string& jp, const SalienceRule& rule,
                                            std::shared_ptr<const FrozenLog>* seen_out) {
  const std::string dir = internal::parent_dir(jp);
  const std::string at = base::now_iso();

  // Without the lock: every current entry as read now.
  Seen seen = read_with_versions(jp);
  if (seen_out != nullptr) *seen_out = seen.read;
  std::vector<Prepared> prepared;
  {
    std::size_t c = 0;
    const FrozenRecords& all = seen.read->all;
    const FrozenRecords& current = seen.read->current;
    for (std::size_t i = 0; i < all.size() && c < current.size(); ++i) {
      if (all[i] != current[c]) continue;
      ++c;
      std::optional<double> v = rule(*all[i]);
      if (!v) continue;
      finite_or_throw(*v);
      Prepared p;
      p.pos = i;
      p.entry = all[i];
      p.value = *v;
      p.line = internal::encode_line(salience_record(*internal::text_at(*all[i], "id"), *v, at));
      if (!seen.versions.empty()) {
        p.version = with_salience(*seen.versions[i], *v);
        p.shown = seen.versions[i] == all[i] ? p.version : with_salience(*all[i], *v);
      }
      prepared.push_back(std::move(p));
    }
  }

  // Under the directory's lock (no other read-modify-write of it runs),
  // the log's (no append lands) and the memo's: what changed since the
  // read is decided again, then everything is appended and folded.
  std::vector<SalienceDecision> decided;
  std::string text;
  {
    DirWriteLock hold(dir);
    base::PathLock lock(jp);
    std::shared_ptr<LogMemo> memo = internal::log_memo(jp);
    std::lock_guard<std::mutex> memo_hold(memo->mu);
    LogMemo& m = *memo;
    const base::ErasedIds erased = base::erased_in(dir);
    auto kept = [&](const std::string& id) { return erased.none() || !erased.contains(id); };

    // Folding into the memo needs it to hold every line of the log, and to
    // be the memo the versions were read from.
    const bool foldable = internal::catch_up_memo(m, jp) == internal::MemoState::kCurrent && !seen.versions.empty() &&
                          m.folder.records().size() >= seen.versions.size();
    struct stat before {};
    const bool sized = foldable && base::file_status(jp, before) && before.st_size == m.resume;

    std::vector<const Prepared*> unchanged;
    std::vector<std::pair<Record, double>> again;  // decided anew: the version read now with its uses
    if (foldable) {
      const Records& now = m.folder.records();
      for (const Prepared& p : prepared) {
        const std::string& id = *internal::text_at(*p.entry, "id");
        if (now[p.pos] == seen.versions[p.pos] && m.folder.latest_index(id) == p.pos) {
          if (kept(id)) unchanged.push_back(&p);
        }
      }
      // Every version that changed or came since the read, when it is
      // current now: what the rule makes of it now.
      auto decide_again = [&](std::size_t i) {
        const Record& v = now[i];
        const std::string* id = internal::text_at(*v, "id");
        if (id == nullptr || m.folder.latest_index(*id) != i || internal::retired(*v) || !kept(*id)) return;
        Record shown = v;
        if (auto u = m.uses.find(*id); u != m.uses.end()) {
          shown = std::make_shared<Json>(*v);
          apply_entry_uses(*shown, u->second);
        }
        if (std::optional<double> value = rule(*shown)) {
          finite_or_throw(*value);
          again.emplace_back(std::move(shown), *value);
        }
      };
      for (std::size_t i = 0; i < now.size(); ++i) {
        if (i >= seen.versions.size() || now[i] != seen.versions[i]) decide_again(i);
      }
    } else {
      // The memo cannot take the records: the entries are read whole,
      // under the locks, and every one decided from that read.
      for (const Record& r : current_entries(load_entries(jp))) {
        const std::string* id = internal::text_at(*r, "id");
        if (id == nullptr || !kept(*id)) continue;
        if (std::optional<double> value = rule(*r)) {
          finite_or_throw(*value);
          again.emplace_back(r, *value);
        }
      }
    }

    for (const Prepared* p : unchanged) {
      text += p->line;
      decided.push_back({p->entry, p->value});
    }
    std::vector<Json> again_records;
    for (const auto& [v, value] : again) {
      Json rec = salience_record(*internal::text_at(*v, "id"), value, at);
      text += internal::encode_line(rec);
      again_records.push_back(std::move(rec));
      decided.push_back({v, value});
    }
    if (text.empty()) return decided;
    errno = 0;
    if (!base::make_dirs(dir)) internal::throw_io("cannot create", dir, errno);
    internal::WatchedWrite watched(jp);
    errno = 0;
    if (!base::append_locked(jp, text)) internal::throw_io("cannot append to", jp, errno);
    watched.appended(text.size());

    // The memo takes the new versions as the records just appended fold
    // them, and goes on after them, unless something else was written to
    // the log around them: it then folds them from the log as any reader.
    struct stat after {};
    if (sized && base::file_status(jp, after) &&
        after.st_size == before.st_size + static_cast<off_t>(text.size())) {
      bool shown_changed = false;
      for (const Prepared* p : unchanged) {
        m.folder.replace(p->pos, p->version);
        if (p->pos < m.out.size() && m.out[p->pos] == p->entry) {
          m.out[p->pos] = p->shown;
          shown_changed = true;
        } else {
          m.touched.push_back(p->pos);
        }
      }
      m.folder.note_changes(&m.touched);
      for (Json& rec : again_records) m.folder.add(std::move(rec));
      m.folder.note_changes(nullptr);
      m.resume = static_cast<long long>(after.st_size);
      internal::note_log_status(m, after);
      const long long n = std::min(m.resume, internal::kCheckBytes);
      const std::string joined = m.tail + text;
      m.tail = joined.substr(joined.size() - static_cast<std::size_t>(std::min<long long>(n, joined.size())));
      if (m.head.size() < static_cast<std::size_t>(internal::kCheckBytes)) {
        internal::ReadFile f;
        if (f.open(jp)) m.head = f.read(0, n);
      }
      if (shown_changed) m.snapshot.reset();
    }
  }
  // Once the locks are let go: the next writer does not wait for the disk.
  base::sync_appended(jp);
  return decided;
}

}  // namespace tamberlow::entry_vault
