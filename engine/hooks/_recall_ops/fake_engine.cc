#include "engine/hooks/_recall_ops/fake_engine.h"

#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <gtest/gtest.h>

namespace tamberlow::recall_ops::testing {

FakeEngine::FakeEngine() = default;

std::string FakeEngine::log_path() const { return entry_vault::jsonl_path(dir()); }

std::string FakeEngine::add(const std::string& text, const Json& extra) {
  Json e = entry_vault::new_entry(text, "semantic");
  for (const auto& [k, v] : extra.items()) {
    if (v.is_null()) {
      e.erase(k);
    } else {
      e[k] = v;
    }
  }
  EXPECT_TRUE(entry_vault::append_entry(log_path(), e));
  loaded_ = false;
  return e["id"].get<std::string>();
}

void FakeEngine::append(const Json& record) {
  EXPECT_TRUE(entry_vault::_append_raw(log_path(), record));
  loaded_ = false;
}

std::string FakeEngine::_reader_ref(const std::string&, const Json&, const Json&) {
  ++calls["_reader_ref"];
  return "project";
}

LoadedEntries FakeEngine::_load_all(const std::string&, const std::string&) {
  ++calls["_load_all"];
  // Served from a cache, as the daemon's engine serves them: the same
  // objects until the log changes.
  if (!loaded_) {
    cache_.clear();
    for (entry_vault::Record& r : entry_vault::current_entries(entry_vault::load_entries(log_path()))) {
      (*r)["_scope"] = "project";
      (*r)["_dir"] = dir();
      cache_.push_back(r);
    }
    loaded_ = true;
  }
  return {cache_, core, nullptr};
}

std::optional<std::string> FakeEngine::_resolve_id(const std::string&, const Json&, const Json& entry_id) {
  ++calls["_resolve_id"];
  const std::string wanted = entry_id.is_string() ? entry_id.get<std::string>() : "";
  if (wanted.empty()) return std::nullopt;
  std::optional<std::string> match;
  for (const entry_vault::Record& r : entry_vault::load_entries(log_path())) {
    const std::string id = base::get_str(*r, "id");
    if (id == wanted) return id;
    if (wanted.size() >= 8 && id.starts_with(wanted)) match = id;
  }
  return match;
}

std::optional<std::string> FakeEngine::_find_dir(const std::string&, const Json&, const std::string& entry_id) {
  ++calls["_find_dir"];
  for (const entry_vault::Record& r : entry_vault::load_entries(log_path())) {
    if (base::get_str(*r, "id") == entry_id) return dir();
  }
  return std::nullopt;
}

void FakeEngine::_record_uses(const LoadedEntries& entries, const std::vector<Json>& injected_ids) {
  ++calls["_record_uses"];
  EXPECT_EQ(entries.entries.size(), cache_.size()) << "uses are recorded against every loaded entry";
  uses.push_back(injected_ids);
}

void FakeEngine::_record_injected(const std::string&, const Json&, const std::vector<Json>& injected_ids) {
  ++calls["_record_injected"];
  injected.push_back(injected_ids);
}

RelatedIds FakeEngine::_graph_related_ids(const std::string&, const std::string&, const std::string& query) {
  ++calls["_graph_related_ids"];
  return query.empty() ? RelatedIds{} : hops;
}

Embedder FakeEngine::_ensure_embedder() {
  ++calls["_ensure_embedder"];
  return {};
}

std::shared_ptr<const EntryVectors> FakeEngine::_entry_vectors(const Embedder&, std::span<const Entry>) {
  ++calls["_entry_vectors"];
  return std::make_shared<EntryVectors>();
}

std::unordered_map<std::string, double> FakeEngine::_bulk_sims(std::span<const float>, std::span<const Entry>,
                                                               const EntryVectors&) {
  ++calls["_bulk_sims"];
  return {};
}

void FakeEngine::_matcache_drop(const std::string&) { ++calls["_matcache_drop"]; }

}  // namespace tamberlow::recall_ops::testing
