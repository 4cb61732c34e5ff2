#include "engine/hooks/_recall_ops/fake_engine.h"

#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/_scoring/scoring.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace tamberlow::recall_ops::testing {

namespace {

// The user memory directory lies under the data root: the tests get one of
// their own before any test runs.
[[maybe_unused]] const std::string& kDataRoot = tamberlow::testing::process_data_root();

}  // namespace

// Cuts the time to whole seconds (19 characters, as in 2024-01-02T03:04:05) and puts the UTC
// offset back, so that stored times share one form and compare correctly as text.
std::string days_ago(double days) {
  return scoring::_iso_days_ago(scoring::_now_dt(), days).substr(0, 19) + "+00:00";
}

std::vector<std::string> lines_of(const Json& reply) { return base::split_lf(reply["block"].get<std::string>()); }

// An empty root means the fake's own temporary folder. `dir_` is computed from `root_`, and
// `root_` may come from `tmp_`, so the class has to declare them in the order `tmp_`, `root_`,
// `dir_`.
FakeEngine::FakeEngine(std::string root)
    : root_(root.empty() ? tmp_.path() : std::move(root)), dir_(entry_vault::project_memory_dir(root_)) {
  tamberlow::testing::reset_process_data_root();
}

std::string FakeEngine::log_path() const { return entry_vault::jsonl_path(dir()); }

std::string FakeEngine::user_dir() const { return entry_vault::dir_for_ref(root_, "user"); }

std::string FakeEngine::add(const std::string& text, const Json& extra) { return add_to(dir(), text, extra); }

// Starts from a complete new entry and lays `extra` over it. A null in `extra` removes the key
// instead of storing null, which is how a test gets an entry without created_at. The id is read
// after the overlay, so one given in `extra` is the one returned.
std::string FakeEngine::add_to(const std::string& dir, const std::string& text, const Json& extra) {
  const std::string jp = entry_vault::jsonl_path(dir);
  Json e = entry_vault::new_entry(text, "semantic");
  for (const auto& [k, v] : extra.items()) {
    if (v.is_null()) {
      e.erase(k);
    } else {
      e[k] = v;
    }
  }
  EXPECT_TRUE(entry_vault::append_entry(jp, e));
  // Without this the next _load_all would serve the list from before the write. Tests that write
  // to the log through entry_vault directly do not pass here and leave the cache as it was.
  loaded_ = false;
  return e["id"].get<std::string>();
}

// Writes the record just as given, with no new-entry defaults, for tests that need keys to be
// absent.
void FakeEngine::append(const Json& record) {
  EXPECT_TRUE(entry_vault::_append_raw(log_path(), record));
  loaded_ = false;
}

void FakeEngine::ledger(const std::vector<Json>& events) const {
  static std::atomic<int> tid{0};
  std::string text;
  // Taken by value, so the caller's events stay unchanged. The counter is shared by all fakes in
  // the process, which keeps each tid distinct.
  for (Json ev : events) {
    ev["tool"] = ev.value("tool", "Bash");
    ev["tid"] = fmt::format("t{}", ++tid);
    text += event_journal::ledger_line(ev);
  }
  base::make_dirs(dir());
  EXPECT_TRUE(base::append_locked(event_journal::ledger_path(dir()), text));
}

std::string FakeEngine::_reader_ref(const std::string&, const Json&, const Json&) {
  ++calls["_reader_ref"];
  return "project";
}

// Both arguments are ignored: only the project's log is read, so entries added under user_dir() do
// not appear.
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

// An exact id wins at once, even after an earlier prefix match. A prefix needs at least 8
// characters, and of several matches the last one loaded is returned.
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
  return embedder;
}

namespace {

struct FakeVectors : EntryVectors {
  std::unordered_map<std::string, Embedding> by_id;
};

}  // namespace

std::shared_ptr<const EntryVectors> FakeEngine::_entry_vectors(const Embedder& embed, const LoadedEntries& entries) {
  ++calls["_entry_vectors"];
  vector_lists.push_back(entries.entries.size());
  auto out = std::make_shared<FakeVectors>();
  std::vector<std::string> texts;
  for (const Entry& e : entries.entries) texts.push_back(base::get_str(*e, "text"));
  const std::optional<std::vector<Embedding>> got = embed(texts);
  // If the embedder gives no result or the wrong number of vectors, the map stays empty and
  // _bulk_sims then scores nothing.
  if (got && got->size() == texts.size()) {
    for (std::size_t i = 0; i < texts.size(); ++i) out->by_id[base::get_str(*entries.entries[i], "id")] = (*got)[i];
  }
  return out;
}

std::unordered_map<std::string, double> FakeEngine::_bulk_sims(std::span<const float> qv, const LoadedEntries& entries,
                                                               const EntryVectors& vecs) {
  ++calls["_bulk_sims"];
  sims_lists.push_back(entries.entries.size());
  // Throws std::bad_cast for vectors that _entry_vectors did not make.
  const auto& by_id = dynamic_cast<const FakeVectors&>(vecs).by_id;
  std::unordered_map<std::string, double> out;
  for (const Entry& e : entries.entries) {
    auto it = by_id.find(base::get_str(*e, "id"));
    // An entry without a vector is left out of the result, which differs from a score of 0.
    if (it == by_id.end()) continue;
    double dot = 0, nq = 0, ne = 0;
    for (std::size_t k = 0; k < qv.size() && k < it->second.size(); ++k) {
      dot += qv[k] * it->second[k];
      nq += qv[k] * qv[k];
      ne += it->second[k] * it->second[k];
    }
    // Cosine similarity with negatives raised to 0: (3,4) against (4,3) gives 24 / sqrt(25 * 25) =
    // 0.96, while (3,4) against (-3,-4) gives 0. A zero vector scores 0 and avoids a division by
    // zero.
    out[it->first] = nq == 0 || ne == 0 ? 0.0 : std::max(0.0, dot / std::sqrt(nq * ne));
  }
  return out;
}

void FakeEngine::_matcache_drop(const std::string&) { ++calls["_matcache_drop"]; }

std::vector<std::pair<std::string, long long>> FakeEngine::_co_use_counts(const std::string& dir,
                                                                          const std::string& id) {
  ++calls["_co_use_counts"];
  // A list rather than a map, because co_used breaks ties by first-counted order.
  std::vector<std::pair<std::string, long long>> counts;
  for (const entry_vault::AssocCount& p : entry_vault::load_assoc(entry_vault::assoc_path(dir))) {
    // The id may stand on either side of a pair, and both orders add to one count: 2 as (id, x)
    // and 2 as (x, id) make 4 for x.
    const std::string* other = p.a == id ? &p.b : p.b == id ? &p.a : nullptr;
    if (other == nullptr) continue;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == *other; });
    if (it == counts.end()) {
      counts.emplace_back(*other, p.n);
    } else {
      it->second += p.n;
    }
  }
  return counts;
}

}  // namespace tamberlow::recall_ops::testing
