// The full record of one entry, the detail view behind the id markers the
// other tools print: the entry as stored (retired and superseded versions
// too), the versions it replaced, the version that replaced it, and the
// current entries most often used together with it, all from the one
// memory directory that holds it.
#include "engine/hooks/_recall_ops/recall_ops.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace tamberlow::recall_ops {

namespace {

Json unknown_id() { return {{"error", "unknown id"}}; }

// A key's value, null when the record lacks it.
Json value_or_null(const Json& rec, std::string_view key) {
  const Json* v = base::find(rec, key);
  return v != nullptr ? *v : Json(nullptr);
}

// The text form of an id-like value for look-ups: only texts name ids.
const std::string* text_of(const Json* v) {
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Up to HISTORY_MAX earlier versions through `supersedes`, nearest first;
// stops at a link to an absent id or one already visited.
Json history_of(const Json& e, const std::string& id, const entry_vault::FrozenLog& log) {
  Json history = Json::array();
  std::unordered_set<std::string> seen{id};
  const Json* cur = &e;
  while (history.size() < HISTORY_MAX) {
    const std::string* prev = text_of(base::find(*cur, "supersedes"));
    if (prev == nullptr || prev->empty() || seen.contains(*prev)) break;
    const Json* earlier = log.latest(*prev);
    if (earlier == nullptr) break;
    cur = earlier;
    seen.insert(*prev);
    Json item = Json::object();
    for (std::string_view key : {"id", "text", "valid_from", "valid_to"}) item[std::string(key)] = value_or_null(*cur, key);
    history.push_back(std::move(item));
  }
  return history;
}

// The current entries most often used together with `id`, most frequent
// first (ties in first-counted order), of the first CO_USED_MAX unpinned
// partners; partners no longer current are dropped without replacement. An
// entry is current when the latest version of its id has no end. Pinned
// partners are left out: every block shows every pinned memory, so a pin
// was used beside every memory shown, and its count says nothing of this
// one (the co-use boost of retrieval leaves them out alike).
Json co_used(Engine& engine, const std::string& dir, const std::string& id, const entry_vault::FrozenLog& log) {
  Json related = Json::array();
  std::vector<std::pair<std::string, long long>> counts;
  try {
    counts = engine._co_use_counts(dir, id);
  } catch (const std::system_error&) {
    return related;
  }
  std::erase_if(counts, [&](const auto& c) {
    if (c.first.empty()) return true;
    const Json* partner = log.latest(c.first);
    return partner != nullptr && base::truthy(value_or_null(*partner, "pinned"));
  });
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (counts.size() > CO_USED_MAX) counts.resize(CO_USED_MAX);

  for (const auto& [other, n] : counts) {
    const Json* partner = log.latest(other);
    if (partner == nullptr) continue;
    const Json* to = base::find(*partner, "valid_to");
    if (to != nullptr && base::truthy(*to)) continue;
    related.push_back({{"id", other}, {"text", value_or_null(*partner, "text")}});
  }
  return related;
}

}  // namespace

Json get_entry(Engine& engine, const Json& ws, const std::string& root, const Json& entry_id) {
  const std::optional<std::string> id = engine._resolve_id(root, ws, entry_id);
  if (!id || id->empty()) return unknown_id();
  const std::optional<std::string> dir = engine._find_dir(root, ws, *id);
  if (!dir || dir->empty()) return unknown_id();
  // The store's shared read: only what was appended since its last read is
  // parsed, and the records are read, never changed.
  const std::shared_ptr<const entry_vault::FrozenLog> log =
      entry_vault::load_entries_frozen(entry_vault::jsonl_path(*dir));

  const Json* found = log->latest(*id);
  if (found == nullptr) return unknown_id();
  const Json& e = *found;

  Json superseded_by = nullptr;
  for (const entry_vault::FrozenRecord& r : log->all) {
    const std::string* sup = text_of(base::find(*r, "supersedes"));
    if (sup != nullptr && *sup == *id) {
      superseded_by = value_or_null(*r, "id");
      break;
    }
  }

  Json reply = Json::object();
  reply["entry"] = public_entry(e);
  // Stored values no reader can use, shown so the entry can be mended.
  if (const Json* aside = base::find(e, entry_vault::MALFORMED_KEY)) reply["malformed"] = *aside;
  reply["supersedes_history"] = history_of(e, *id, *log);
  reply["superseded_by"] = std::move(superseded_by);
  reply["related"] = co_used(engine, *dir, *id, *log);
  return reply;
}

}  // namespace tamberlow::recall_ops
