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
Json history_of(const Json& e, const std::string& id, const std::unordered_map<std::string, const Json*>& by_id) {
  Json history = Json::array();
  std::unordered_set<std::string> seen{id};
  const Json* cur = &e;
  while (history.size() < HISTORY_MAX) {
    const std::string* prev = text_of(base::find(*cur, "supersedes"));
    if (prev == nullptr || prev->empty() || seen.contains(*prev)) break;
    auto it = by_id.find(*prev);
    if (it == by_id.end()) break;
    cur = it->second;
    seen.insert(*prev);
    Json item = Json::object();
    for (std::string_view key : {"id", "text", "valid_from", "valid_to"}) item[std::string(key)] = value_or_null(*cur, key);
    history.push_back(std::move(item));
  }
  return history;
}

// The current entries most often used together with `id`, most frequent
// first (ties in first-counted order), of the first CO_USED_MAX partners;
// partners no longer current are dropped without replacement.
Json co_used(const std::string& dir, const std::string& id, const entry_vault::Records& records) {
  Json related = Json::array();
  std::vector<entry_vault::AssocCount> pairs;
  try {
    pairs = entry_vault::load_assoc(entry_vault::assoc_path(dir));
  } catch (const std::system_error&) {
    return related;
  }
  std::vector<std::pair<std::string, long long>> counts;
  std::unordered_map<std::string, std::size_t> at;
  for (const entry_vault::AssocCount& p : pairs) {
    const std::string* other = p.a == id ? &p.b : p.b == id ? &p.a : nullptr;
    if (other == nullptr || other->empty()) continue;
    auto [it, fresh] = at.emplace(*other, counts.size());
    if (fresh) counts.emplace_back(*other, 0);
    counts[it->second].second += p.n;
  }
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (counts.size() > CO_USED_MAX) counts.resize(CO_USED_MAX);

  std::unordered_map<std::string, const Json*> current;
  for (const entry_vault::Record& r : entry_vault::current_entries(records)) {
    if (const std::string* rid = text_of(base::find(*r, "id"))) current[*rid] = r.get();
  }
  for (const auto& [other, n] : counts) {
    auto it = current.find(other);
    if (it == current.end()) continue;
    related.push_back({{"id", other}, {"text", value_or_null(*it->second, "text")}});
  }
  return related;
}

}  // namespace

Json get_entry(Engine& engine, const Json& ws, const std::string& root, const Json& entry_id) {
  // Resolving the id, finding its directory and loading its records share
  // one read of each log.
  entry_vault::SharedReads one_read;
  const std::optional<std::string> id = engine._resolve_id(root, ws, entry_id);
  if (!id || id->empty()) return unknown_id();
  const std::optional<std::string> dir = engine._find_dir(root, ws, *id);
  if (!dir || dir->empty()) return unknown_id();
  const entry_vault::Records records = entry_vault::load_entries(entry_vault::jsonl_path(*dir));

  std::unordered_map<std::string, const Json*> by_id;
  for (const entry_vault::Record& r : records) {
    if (const std::string* rid = text_of(base::find(*r, "id"))) by_id[*rid] = r.get();
  }
  auto found = by_id.find(*id);
  if (found == by_id.end()) return unknown_id();
  const Json& e = *found->second;

  Json superseded_by = nullptr;
  for (const entry_vault::Record& r : records) {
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
  reply["supersedes_history"] = history_of(e, *id, by_id);
  reply["superseded_by"] = std::move(superseded_by);
  reply["related"] = co_used(*dir, *id, records);
  return reply;
}

}  // namespace tamberlow::recall_ops
