// A recall_ops::Engine over the project memory directory of a temporary
// project root (by default), for the tools' tests: entries are written
// through the entry store, `_load_all` serves the current entries of that
// log (tagged as the daemon's engine tags them), and every member call is
// counted and its arguments kept. Each engine empties the test process's
// data root (and so the user memory directory) when it is made.
#pragma once

#include "engine/hooks/_recall_ops/recall_ops.h"
#include "engine/testing/testing.h"

#include <map>
#include <string>
#include <vector>

namespace tamberlow::recall_ops::testing {

// A time `days` back from now as the store writes times.
std::string days_ago(double days);

// The lines of a reply's "block".
std::vector<std::string> lines_of(const Json& reply);

class FakeEngine : public Engine {
 public:
  // `root` "" makes a temporary project root.
  explicit FakeEngine(std::string root = "");

  const std::string& root() const { return root_; }
  // The project memory directory of root().
  const std::string& dir() const { return dir_; }
  std::string log_path() const;
  // The user memory directory the store pairs with root().
  std::string user_dir() const;

  // Appends an entry version with `text` and the fields of `extra` (a null
  // value removes the field); returns its id ("id" in `extra` names it).
  std::string add(const std::string& text, const Json& extra = Json::object());
  // The same into another directory's log.
  std::string add_to(const std::string& dir, const std::string& text, const Json& extra = Json::object());
  // Appends any record to the log as it is.
  void append(const Json& record);
  // Appends events to the ledger of dir(), each with a fresh "tid" and the
  // "tool" "Bash" unless it names one.
  void ledger(const std::vector<Json>& events) const;

  // What the members return besides the log's entries. `embedder` is what
  // _ensure_embedder hands out (none by default); _entry_vectors embeds every
  // entry with it and _bulk_sims takes cosines.
  std::string core;
  RelatedIds hops;
  Embedder embedder;
  // The size of each list _entry_vectors and _bulk_sims were given.
  std::vector<std::size_t> vector_lists;
  std::vector<std::size_t> sims_lists;

  // Calls per member name, and the id lists passed to the two recorders.
  std::map<std::string, int> calls;
  std::vector<std::vector<Json>> uses;
  std::vector<std::vector<Json>> injected;

  std::string _reader_ref(const std::string& root, const Json& ws, const Json& agent) override;
  LoadedEntries _load_all(const std::string& root, const std::string& reader_ref) override;
  std::optional<std::string> _resolve_id(const std::string& root, const Json& ws, const Json& entry_id) override;
  std::optional<std::string> _find_dir(const std::string& root, const Json& ws, const std::string& entry_id) override;
  void _record_uses(const LoadedEntries& entries, const std::vector<Json>& injected_ids) override;
  void _record_injected(const std::string& root, const Json& ws, const std::vector<Json>& injected_ids) override;
  RelatedIds _graph_related_ids(const std::string& root, const std::string& reader_ref,
                                const std::string& query) override;
  Embedder _ensure_embedder() override;
  std::shared_ptr<const EntryVectors> _entry_vectors(const Embedder& embedder, const LoadedEntries& entries) override;
  std::unordered_map<std::string, double> _bulk_sims(std::span<const float> qv, const LoadedEntries& entries,
                                                     const EntryVectors& vecs) override;
  void _matcache_drop(const std::string& mem_dir) override;
  std::vector<std::pair<std::string, long long>> _co_use_counts(const std::string& dir, const std::string& id) override;

 private:
  tamberlow::testing::TempDir tmp_;
  std::string root_;
  std::string dir_;
  bool loaded_ = false;
  std::vector<Entry> cache_;
};

}  // namespace tamberlow::recall_ops::testing
