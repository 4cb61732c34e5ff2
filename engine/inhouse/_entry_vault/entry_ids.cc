#include "engine/inhouse/_entry_vault/entry_ids.h"

#include "engine/base/keyed_memos.h"
#include "engine/base/path_identity.h"
#include "engine/inhouse/_entry_vault/internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

namespace tamberlow::entry_vault::internal {

namespace {

// The "id" of a record line of the log, as the store writes entry
// versions ({"id": "…", …}) read without a parse; other lines that may
// hold one are parsed.
std::optional<std::string> id_of(std::string_view line) {
  constexpr std::string_view kLead = "{\"id\": \"";
  if (line.starts_with(kLead)) {
    const std::size_t end = line.find('"', kLead.size());
    if (end != std::string_view::npos && line.substr(kLead.size(), end - kLead.size()).find('\\') == std::string_view::npos) {
      if (end == kLead.size()) return std::nullopt;
      return std::string(line.substr(kLead.size(), end - kLead.size()));
    }
  }
  if (line.find("\"id\"") == std::string_view::npos) return std::nullopt;
  const std::optional<base::JsonSpan> rec = object_line(line);
  if (!rec) return std::nullopt;
  return text_member(*rec, "id");
}

const std::shared_ptr<const IdTable>& no_ids() {
  static const auto* none = new std::shared_ptr<const IdTable>(std::make_shared<const IdTable>());
  return *none;
}

}  // namespace

// What has been read of one entries log. The ids are held in tables that
// never change once made, so a reader holds them and tests without a lock:
// the ids a look finds go into a new copy of the small table of recent
// ones, which joins the large one once it holds an eighth of it, so an id
// is copied a few times in all however the log grows.
struct LogIds {
  std::mutex mu;
  ReadProgress read;
  std::shared_ptr<const IdTable> base = no_ids(), recent = no_ids();

  void catch_up(const std::string& jp) {
    std::vector<std::string> fresh;
    bool anew = false;
    read_appended_lines(read, jp, [&] {
      anew = true;
      fresh.clear();
    }, [&](std::string_view line) {
      if (std::optional<std::string> id = id_of(line)) fresh.push_back(std::move(*id));
    });
    if (anew) base = recent = no_ids();
    std::erase_if(fresh, [&](const std::string& id) { return base->contains(id) || recent->contains(id); });
    if (fresh.empty()) return;
    auto more = std::make_shared<IdTable>(*recent);
    more->insert(std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    if (base->empty()) {
      base = std::move(more);
      recent = no_ids();
    } else if (more->size() * 8 > base->size()) {
      auto joined = std::make_shared<IdTable>(*base);
      joined->insert(more->begin(), more->end());
      base = std::move(joined);
      recent = no_ids();
    } else {
      recent = std::move(more);
    }
  }
};

namespace {

std::shared_ptr<LogIds> log_ids(const std::string& jp) {
  // The folders whose files are read, a few at a time; more than this and
  // the ids are read again as they are asked.
  static auto* logs = new base::KeyedMemos<LogIds>(64);
  return logs->of(base::file_key(jp));
}

}  // namespace

EntryIds::EntryIds(const std::string& jp) {
  const std::shared_ptr<LogIds> log = log_ids(jp);
  std::lock_guard<std::mutex> g(log->mu);
  log->catch_up(jp);
  base_ = log->base;
  recent_ = log->recent;
}

void EntryIds::keep(std::vector<std::string>& ids) const {
  std::erase_if(ids, [&](const std::string& id) { return !contains(id); });
}

void keep_entries(const std::string& jp, std::vector<std::string>& ids) {
  if (ids.empty()) return;
  EntryIds(jp).keep(ids);
}

IdFilter entries_filter(const std::string& jp, std::string_view line) {
  if (jp.empty() || line.find("\"ids\"") == std::string_view::npos) return {};
  auto ids = std::make_shared<const EntryIds>(jp);
  return [ids](std::string_view id) { return ids->contains(id); };
}

void keep_entries(AssocRecord& r, const EntryIds& ids) {
  // A declared list's ids are filtered as it is parsed.
  if (r.kind != AssocRecord::Kind::kSet) std::erase_if(r.row, [&](const std::string& id) { return !ids.contains(id); });
  if (!r.counted.empty()) {
    const bool placed = r.first.size() == r.counted.size();
    std::size_t kept = 0;
    for (std::size_t k = 0; k < r.counted.size(); ++k) {
      if (!ids.contains(r.counted[k].a) || !ids.contains(r.counted[k].b)) continue;
      if (kept != k) {
        r.counted[kept] = std::move(r.counted[k]);
        if (placed) r.first[kept] = r.first[k];
      }
      ++kept;
    }
    r.counted.resize(kept);
    if (placed) r.first.resize(kept);
  }
  std::erase_if(r.with, [&](const SetPartner& p) { return !ids.contains(p.id); });
}

}  // namespace tamberlow::entry_vault::internal
