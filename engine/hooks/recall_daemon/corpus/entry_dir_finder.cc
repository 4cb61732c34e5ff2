// EntryDirFinder: an id's memory directory and the id a prefix means, read
// from the two searched entries logs through the store's memo.
#include "engine/hooks/recall_daemon/corpus/entry_dir_finder.h"

#include "engine/base/text.h"
#include "engine/base/value.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <memory>
#include <string_view>

namespace tamberlow::recall_daemon {

namespace {
// Where ids are looked for: the project directory, then the user directory.
constexpr std::string_view kSearchOrder[] = {"project", "user"};
}  // namespace

std::optional<std::string> EntryDirFinder::find(const std::string& entry_id) {
  // Every version counts, retired ones too: a caller may write a side record
  // about an entry that was superseded a moment ago.
  if (entry_id.empty()) return std::nullopt;
  for (std::string_view ref : kSearchOrder) {
    std::string dir = entry_vault::dir_for_ref(root_, ref);
    if (entry_vault::log_has_version(entry_vault::jsonl_path(dir), entry_id)) return dir;
  }
  return std::nullopt;
}

std::optional<std::string> EntryDirFinder::resolve(const Json& entry_id) {
  const std::string wanted =
      base::strip(!base::truthy(entry_id) ? std::string() : entry_id.is_string() ? entry_id.get<std::string>()
                                                                                 : base::value_text(entry_id));
  if (wanted.empty()) return std::nullopt;
  if (find(wanted)) return wanted;
  if (base::cp_len(wanted) < PREFIX_MIN_CHARS) return std::nullopt;
  std::optional<std::string> match;
  for (std::string_view ref : kSearchOrder) {
    const std::string jp = entry_vault::jsonl_path(entry_vault::dir_for_ref(root_, ref));
    const std::shared_ptr<const entry_vault::FrozenLog> log = entry_vault::load_entries_frozen(jp);
    for (const entry_vault::FrozenRecord& r : log->all) {
      const Json* id = base::find(*r, "id");
      if (id == nullptr || !id->is_string()) continue;
      const std::string& text = id->get_ref<const std::string&>();
      if (!text.starts_with(wanted) || (match && *match == text)) continue;
      if (match) return std::nullopt;  // two ids begin with it
      match = text;
    }
  }
  return match;
}

}  // namespace tamberlow::recall_daemon
