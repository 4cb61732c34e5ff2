// Finding entries without ranking them: an id as an agent typed it, and the
// two listings of current entries.
#include "engine/hooks/recall_daemon/corpus/entry_dir_finder.h"
#include "engine/hooks/recall_daemon/curation/curation.h"

#include <algorithm>
#include <utility>

namespace tamberlow::recall_daemon {

std::string listing_key(const Json& e) {
  for (std::string_view key : {"valid_from", "created_at"}) {
    const Json* v = base::find(e, key);
    if (v != nullptr && base::truthy(*v)) return v->is_string() ? v->get<std::string>() : std::string();
  }
  return "";
}

namespace {

// The tagged entries of the listed directories (`part` of each: its
// directory's place in the listing), newest first: the key descending, then
// the directories' order, then the later in its log first, for entries
// saved within one second share a key. Moved into one list.
Json newest_first(std::vector<entry_vault::Record>& records, const std::vector<std::size_t>& part) {
  struct Place {
    std::string key;
    std::size_t part;
    std::size_t at;
  };
  std::vector<Place> places;
  places.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) places.push_back({listing_key(*records[i]), part[i], i});
  std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    if (a.key != b.key) return a.key > b.key;
    return a.part != b.part ? a.part < b.part : a.at > b.at;
  });
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(records.size());
  // The records were read for this call alone, so they are moved, not copied.
  for (const Place& p : places) out.push_back(std::move(*records[p.at]));
  return out;
}

// The current entries of a directory's log, each with `tags` set, as part
// `part` of a listing. They come from the store's shared read (only what
// was appended since the last read is parsed) and are copied, since the
// tags change them.
void append_current(std::vector<entry_vault::Record>& out, std::vector<std::size_t>& parts, const std::string& dir,
                    const Json& tags) {
  const std::size_t part = parts.empty() ? 0 : parts.back() + 1;  // after every part listed before
  const std::shared_ptr<const entry_vault::FrozenLog> log = entry_vault::load_entries_frozen(entry_vault::jsonl_path(dir));
  out.reserve(out.size() + log->current.size());
  for (const entry_vault::FrozenRecord& shared : log->current) {
    entry_vault::Record r = std::make_shared<Json>(*shared);
    for (const auto& [k, v] : tags.items()) (*r)[k] = v;
    out.push_back(std::move(r));
    parts.push_back(part);
  }
}

}  // namespace

std::optional<std::string> Curation::_resolve_id(const std::string& root, const Json&, const Json& entry_id) {
  return EntryDirFinder(root).resolve(entry_id);
}

Json Curation::list_entries(const Json& ws, const std::string& root, const Json& scope, const Json& agent) {
  const std::string reader = corpus_._reader_ref(Json(root), ws, agent);
  std::vector<entry_vault::Record> records;
  std::vector<std::size_t> parts;
  for (const entry_vault::Source& src : entry_vault::resolve_sources(root, reader)) {
    if (!scope_filter_selects(scope, src.scope)) continue;
    append_current(records, parts, src.dir, Json{{"_scope", src.scope}});
  }
  return newest_first(records, parts);
}

Json Curation::all_memory(const std::string& root) {
  std::vector<entry_vault::Record> records;
  std::vector<std::size_t> parts;
  for (std::string_view ref : MEMORY_REFS) {
    append_current(records, parts, entry_vault::dir_for_ref(root, ref), Json{{"_source", ref}, {"_kind", ref}});
  }
  return newest_first(records, parts);
}

}  // namespace tamberlow::recall_daemon
