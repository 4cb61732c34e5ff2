// Reading a memory directory whole: every entry version of its log, the
// current ones among them, its core block, the channels its entries name.
#include "engine/base/log.h"
#include "engine/base/text.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/folder.h"
#include "engine/inhouse/_entry_vault/internal.h"
#include "engine/inhouse/_entry_vault/uses_tally.h"

#include <fmt/format.h>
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

// Where the last code point of `bytes` begins when it is cut short (its
// end otherwise): a text cut at a byte count ends whole.
std::size_t code_point_start(std::string_view bytes) {
  std::size_t i = bytes.size();
  while (i > 0 && bytes.size() - i < 4 && (static_cast<unsigned char>(bytes[i - 1]) & 0xC0) == 0x80) --i;
  if (i == 0) return bytes.size();
  const auto lead = static_cast<unsigned char>(bytes[i - 1]);
  const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return i - 1 + len > bytes.size() ? i - 1 : bytes.size();
}

}  // namespace

namespace {

Records load_log(const std::string& jp, bool with_uses) {
  Folder folder;
  internal::ReadFile file;
  if (file.open(jp)) {
    const struct stat st = file.status();
    fold_text(folder, file.lines(0, static_cast<long long>(st.st_size)).text);
  }
  if (with_uses) folder.add_uses(internal::tally_uses(uses_path(jp), recent_cutoff_day()));
  return folder.take();
}

}  // namespace

Records load_entries(const std::string& jp) { return load_log(jp, true); }

Records load_entries_without_uses(const std::string& jp) { return load_log(jp, false); }

long long unread_use_bytes(const std::string& jp) { return internal::unread_bytes(uses_path(jp)); }

void forget_use_counts(const std::string& jp) { internal::forget_tally(uses_path(jp)); }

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
  const std::string path = core_path(dir);
  internal::ReadFile f;
  if (!f.open(path)) return std::string();
  const long long size = static_cast<long long>(f.status().st_size);
  if (size <= CORE_READ_MAX) return base::sanitize_utf8(f.read(0, size));
  std::string head = f.read(0, CORE_READ_MAX);
  if (const std::size_t nl = head.rfind('\n'); nl != std::string::npos) {
    head.resize(nl);
  } else {
    head.resize(code_point_start(head));
  }
  base::log_once(fmt::format("{} is {} bytes, more than any core block shows: only its first {} are read, and the "
                             "block says it was cut",
                             path, size, head.size()));
  head = base::sanitize_utf8(head);
  head.push_back('\n');
  head.append(CORE_CUT_MARKER);
  return head;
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
