// Reading an entries log through the memo: records shared with the memo and
// with other readers, with the uses kept up to date the same way.
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/internal.h"
#include "engine/inhouse/_entry_vault/log_memo.h"
#include "engine/inhouse/_entry_vault/uses_tally.h"

#include <mutex>

namespace tamberlow::entry_vault {

namespace {

using internal::catch_up_memo;
using internal::ident_into;
using internal::log_memo;
using internal::LogMemo;
using internal::MemoState;
using internal::recent_cutoff_day;
using internal::retired;
using internal::text_at;
using internal::to_entry_uses;

// Brings the uses up to date; the positions of the latest versions whose
// uses changed go to `touched`. False when every position must be redone.
bool refresh_uses(LogMemo& m, const std::string& jp, std::vector<std::size_t>& touched) {
  const std::string day = recent_cutoff_day();
  long long dev = 0, ino = 0, size = -1, mtime = 0, ctime = 0;
  std::uint64_t mark = 0;
  ident_into(uses_path(jp), dev, ino, size, mtime, ctime, mark);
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

std::shared_ptr<const FrozenLog> load_entries_frozen(const std::string& jp) {
  std::shared_ptr<LogMemo> memo = log_memo(jp);
  std::lock_guard<std::mutex> hold(memo->mu);
  return internal::frozen_locked(*memo, jp);
}

std::shared_ptr<const FrozenLog> internal::frozen_locked(LogMemo& m, const std::string& jp) {
  switch (catch_up_memo(m, jp)) {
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

}  // namespace tamberlow::entry_vault
