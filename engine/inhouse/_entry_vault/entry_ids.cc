#include "engine/inhouse/_entry_vault/entry_ids.h"

#include "engine/base/hash.h"
#include "engine/base/keyed_memos.h"
#include "engine/base/path_identity.h"
#include "engine/inhouse/_entry_vault/internal.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <unordered_set>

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

}  // namespace

// What has been read of one entries log.
struct LogIds {
  std::mutex mu;
  ReadProgress read;
  std::unordered_set<std::string, base::TextHash, std::equal_to<>> ids;

  void catch_up(const std::string& jp) {
    read_appended_lines(read, jp, [&] { ids.clear(); }, [&](std::string_view line) {
      if (std::optional<std::string> id = id_of(line)) ids.insert(std::move(*id));
    });
  }
};

namespace {

std::shared_ptr<LogIds> log_ids(const std::string& jp) {
  // The folders whose files declare sets, a few at a time; more than this
  // and the ids are read again as they are asked.
  static auto* logs = new base::KeyedMemos<LogIds>(64);
  return logs->of(base::file_key(jp));
}

}  // namespace

void keep_entries(const std::string& jp, std::vector<std::string>& ids) {
  if (ids.empty()) return;
  const std::shared_ptr<LogIds> log = log_ids(jp);
  std::lock_guard<std::mutex> g(log->mu);
  log->catch_up(jp);
  std::erase_if(ids, [&](const std::string& id) { return !log->ids.contains(id); });
}

EntryIds::EntryIds(const std::string& jp) : log_(log_ids(jp)) {
  std::lock_guard<std::mutex> g(log_->mu);
  log_->catch_up(jp);
}

IdFilter entries_filter(const std::string& jp, std::string_view line) {
  if (jp.empty() || line.find("\"ids\"") == std::string_view::npos) return {};
  auto ids = std::make_shared<const EntryIds>(jp);
  return [ids](std::string_view id) { return ids->contains(id); };
}

bool EntryIds::contains(std::string_view id) const {
  // The set only grows under this lock, read on by the next caller.
  std::lock_guard<std::mutex> g(log_->mu);
  return log_->ids.contains(id);
}

}  // namespace tamberlow::entry_vault::internal
