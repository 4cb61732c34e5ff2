// Reading a memory directory whole: every entry version of its log, the
// current ones among them, its core block, the channels its entries name.
#include "engine/base/text.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/folder.h"
#include "engine/inhouse/_entry_vault/internal.h"
#include "engine/inhouse/_entry_vault/uses_tally.h"

#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

namespace tamberlow::entry_vault {

namespace {

using internal::Folder;
using internal::recent_cutoff_day;
using internal::retired;
using internal::text_at;

}  // namespace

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
