/*
 * Turns the use and co-use records of a memory folder into plain maps and lists that a test can
 * compare. Use counts come from reading the uses since 0, and subtracting two such readings gives
 * the uses made in between. Co-use rows are gathered by walking the association records through a
 * sink that files whatever ids a callback reports under the record's place.
 */
#include "engine/hooks/recall_daemon/block_traces.h"

#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <algorithm>
#include <optional>

namespace tamberlow::recall_daemon::testing {

namespace ev = entry_vault;

std::map<std::string, long long> use_counts(const std::string& jp) {
  std::map<std::string, long long> out;
  for (const auto& [id, uses] : ev::load_entry_uses_since(jp, 0).changed) out[id] = uses.total;
  return out;
}

std::map<std::string, long long> uses_between(const std::map<std::string, long long>& before,
                                              const std::map<std::string, long long>& after) {
  std::map<std::string, long long> out;
  for (const auto& [id, n] : after) {
    const auto was = before.find(id);
    // An id missing from `before` counts from 0, so {a: 2} and then {a: 5, b: 1} give {a: 3, b:
    // 1}. Ids found only in `before` are not reported.
    const long long grew = n - (was == before.end() ? 0 : was->second);
    if (grew != 0) out[id] = grew;
  }
  return out;
}

namespace {

// The ids each record adds pairs of, by the record's place.
class RowsOf : public ev::AssocWalk::Sink {
 public:
  void row(const std::vector<std::string>& ids, bool, std::uint64_t at) override { add(at, ids); }
  void pair(const ev::AssocCount& c, const ev::AssocWalk::Place& place) override { add(place.at, {c.a, c.b}); }
  void set(const ev::AssocWalk::IdSet& set, std::uint64_t at, long long) override { add(at, set->list()); }
  void partner(const std::string& id, const ev::AssocWalk::IdSet& set, std::uint64_t at, long long) override {
    add(at, set->list());
    add(at, {id});
  }

  std::map<std::uint64_t, std::vector<std::string>> rows;

 private:
  // Several callbacks may name the same place, so the new ids are merged into the row: {b, a}
  // followed by {a, c} leaves {a, b, c}. The sort must come before std::unique, which drops only
  // neighbouring equals.
  void add(std::uint64_t at, const std::vector<std::string>& ids) {
    std::vector<std::string>& row = rows[at];
    row.insert(row.end(), ids.begin(), ids.end());
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
  }
};

}  // namespace

std::vector<std::vector<std::string>> co_use_rows(const std::string& path) {
  const std::optional<ev::AssocTail> all = ev::load_assoc_since(path, 0);
  if (!all) return {};
  ev::AssocWalk walk(ev::jsonl_path(path.substr(0, path.rfind('/'))));
  RowsOf rows;
  for (const ev::AssocRecord& r : all->records) walk.walk(r, rows);
  std::vector<std::vector<std::string>> out;
  // The map is ordered by place, which is what puts the rows in file order.
  for (auto& [at, ids] : rows.rows) out.push_back(std::move(ids));
  return out;
}

}  // namespace tamberlow::recall_daemon::testing
